// Runs a command, by default the built monitor, in a private mount namespace
// where the sensor files hold staged contents and /tmp is a private folder,
// so that the monitor can be run at its real fixed paths on any machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace sandbox {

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

// A staged tree on the host, seen from outside the namespace.
struct Box {
  std::string root;       // removed by remove_box
  std::string tmp;        // appears as /tmp inside
  std::string temp;       // appears at the temperature file's path
  std::string frequency;  // appears at the frequency file's path
  std::string error;      // why the tree could not be made; empty on success
  // Staged folders and the real folders they are mounted over inside.
  std::vector<std::pair<std::string, std::string>> mounts;
};

// A started command.
struct Child {
  pid_t pid = -1;
  int out = -1;       // its standard output, when captured
  int err = -1;       // its standard error, when captured
  std::string error;  // why it could not be started; empty on success
  // Whether `error` is that this machine cannot make the namespace (or the
  // run needs root): a reason to skip a test rather than to fail it.
  bool unsupported = false;
};

// What a finished command did.
struct Result {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when it did not exit normally
  bool timed_out = false;
};

// Makes the staged tree for `setup`; `box.error` says why it failed.
Box make_box(const Setup& setup);

// Starts the command of `setup` inside a namespace over `box`; with
// `capture`, its standard output and error are pipes read by finish,
// otherwise they are this process's. `child.error` tells why it could not be
// started, and `child.unsupported` whether the machine is what stopped it.
Child start(const Box& box, const Setup& setup, bool capture);

// Collects the child's output and waits for it to exit, for at most
// `seconds`; past that it is killed and the result marked timed out.
Result finish(Child& child, int seconds);

// Removes the staged tree, whatever the command left in it.
void remove_box(const Box& box);

// Where the monitor is inside the namespace: a copy of the binary, made
// on a file system of the namespace's own, executable by every user, so
// that neither the folder the binary was built in, nor its mode, nor a
// /tmp mounted noexec keeps a command from running it.
inline constexpr const char* monitor_folder = "/tmp/.cpu-monitor-sandbox";
inline constexpr const char* monitor_in_box =
    "/tmp/.cpu-monitor-sandbox/cpu-monitor";

// The binary that is copied there: $CPU_MONITOR_BINARY, or the one built.
std::string monitor_binary();

// The command line that runs `program`, a binary of the target: the
// emulator of a cross build ($CPU_MONITOR_EMULATOR when it is set, even
// empty), then `program`.
std::vector<std::string> target_command(const std::string& program);

// The monitor's command line inside the namespace.
std::vector<std::string> monitor_command();

}  // namespace sandbox
