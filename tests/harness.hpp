// Runs a command, by default the built monitor, in bubblewrap, where the
// sensor files hold staged contents and /tmp is a folder of the test's own,
// so that the monitor runs at its real fixed paths on any machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Where the command's standard output goes: the capture, /dev/full, nowhere
// (closed), or a terminal that has hung up, on which every write fails.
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
  // /tmp an overlay over the box's folder, where a node that is already
  // there has an inode number that does not fit in 32 bits.
  bool tmp_inodes_past_32_bits = false;
  mode_t umask = 022;
  bool unprivileged = false;  // run the command as the user nobody
  Output out = Output::captured;
  // The command; empty means the monitor (through the emulator for a
  // cross build), followed by `arguments`.
  std::vector<std::string> command;
  std::vector<std::string> arguments;
};

// The staged files of one setup, in a scratch folder: `tmp` appears as /tmp
// inside, `temp` and `frequency` at the sensor files' paths.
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
  int out = -1;       // its standard output, when captured
  int err = -1;       // its standard error
  std::string error;  // why it could not be started; empty on success
};

// What a finished command did.
struct Result {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that killed it, if one did
};

// Why `setup` cannot run here, a reason to skip: the tests' box found that
// bwrap can make no namespace (a plain chroot, a container that forbids
// them), for this user or, for a run as the user nobody, for that user; or
// the run as nobody is asked for by a user other than root. Empty where it
// can run; a missing bwrap fails the test binary instead.
std::string setup_unavailable(const Setup& setup);

// Makes the box for `setup` in a fresh scratch folder.
Box make_box(const Setup& setup);

// Removes the box's scratch folder.
void remove_box(Box& box);

// bwrap's command line for a run of `setup` over `box`.
std::vector<std::string> bwrap_command(const Box& box, const Setup& setup);

// Starts the run of `setup` over `box` with the three standard streams
// alone; its standard error, and its standard output when captured, are
// pipes that finish reads. It ends with the test binary's box.
Child start(const Box& box, const Setup& setup);

// Reads the child's output to its end and waits for it to exit.
Result finish(Child& child);

// The binary that the runs start: $CPU_MONITOR_BINARY, or the one built.
std::string monitor_binary();

// The command line that runs `program`, a binary of the target: the
// emulator of a cross build ($CPU_MONITOR_EMULATOR when it is set, even
// empty), then `program`.
std::vector<std::string> target_command(const std::string& program);

// Where a box's copy of the monitor appears inside.
inline constexpr const char* monitor_inside = "/run/cpu-monitor";

}  // namespace harness
