// Runs a command, by default the built monitor, in bubblewrap, where the
// sensor files hold staged contents and /tmp is a folder of the test's own,
// so that the monitor runs at its real fixed paths on any machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Where the command's standard output goes; a hung-up terminal fails writes.
enum class Output { captured, full, closed, hung_up_terminal };

// What stands at a staged sensor path.
enum class Node { text, missing, directory, fifo };

struct Staged {
  Node node = Node::text;
  std::string text;  // the contents, for Node::text
};

struct Setup {
  Staged temp{Node::text, "45300\n"};
  Staged frequency{Node::text, "1800000\n"};
  bool read_only_tmp = false;  // /tmp mounted read-only inside
  // /tmp an overlay, where a node has an inode number past 32 bits.
  bool tmp_inodes_past_32_bits = false;
  mode_t umask = 022;
  bool unprivileged = false;  // run the command as the user nobody
  Output out = Output::captured;
  // The command; empty: the monitor, under a cross build's emulator.
  std::vector<std::string> command;
  std::vector<std::string> arguments;  // after the command
};

// A setup's staged files: `tmp` is /tmp inside, `temp` the temperature file.
struct Box {
  std::string root;
  std::string tmp;
  std::string temp;
  std::string frequency;
  std::string error;  // why the box could not be made; empty on success
};

// A started command.
struct Child {
  pid_t pid = -1;
  int out = -1;       // a file that holds its standard output, when captured
  int err = -1;       // a pipe from its standard error
  std::string error;  // why it could not be started; empty on success
};

// What a finished command did.
struct Result {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when it did not exit normally
};

// Why `setup` cannot run here (what the tests' box found), or empty.
std::string setup_unavailable(const Setup& setup);
// Makes the box for `setup` in a fresh scratch folder.
Box make_box(const Setup& setup);
// Removes the box's scratch folder.
void remove_box(Box& box);
// Starts the run of `setup` over `box`, which ends with the test's box.
Child start(const Box& box, const Setup& setup);
// Reads the child's output to its end and waits for it to exit.
Result finish(Child& child);

// `program`, a binary of the target, under a cross build's emulator
// ($CPU_MONITOR_EMULATOR when set, even empty).
std::vector<std::string> target_command(const std::string& program);
// Where a box's copy of the monitor appears inside.
inline constexpr const char* monitor_inside = "/run/cpu-monitor";

}  // namespace harness
