// Runs a command, by default the built monitor, in a private mount namespace
// where the sensor files hold staged contents and /tmp is a private folder,
// so that the monitor can be run at its real fixed paths on any machine.
#pragma once

#include <signal.h>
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

// A staged tree on a file system that exists only in a mount namespace
// that its holder, a process of this one's, keeps; it goes with the holder,
// which dies with this process however it ends, so nothing of it is left on
// the machine. The paths reach it from outside, through the holder.
struct Box {
  std::string root;       // the box's own file system
  std::string tmp;        // appears as /tmp inside
  std::string temp;       // appears at the temperature file's path
  std::string frequency;  // appears at the frequency file's path
  std::string error;      // why the tree could not be made; empty on success
  // Whether `error` is that this machine cannot make the namespace: a
  // reason to skip a test rather than to fail it.
  bool unsupported = false;
  // Staged folders, as the holder sees them, and the real folders they are
  // mounted over inside.
  std::vector<std::pair<std::string, std::string>> mounts;
  pid_t holder = -1;  // the process that keeps the box's namespace
  int socket = -1;    // to the holder, which starts the runs
};

// A started command.
struct Child {
  int channel = -1;   // to the run: its news, and the signals passed on
  int out = -1;       // its standard output, when captured
  int err = -1;       // its standard error, when captured
  std::string error;  // why it could not be started; empty on success
  // Whether `error` is that this machine cannot make the namespace (or the
  // run needs root): a reason to skip a test rather than to fail it.
  bool unsupported = false;
  // When the command itself could not be run: why, as an errno (ENOENT
  // when it was not found); 0 otherwise.
  int exec_errno = 0;
};

// What a finished command did.
struct Result {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that killed it, if one did
  bool timed_out = false;
};

// Makes the staged tree for `setup`, with its holder; `box.error` says why
// it failed.
Box make_box(const Setup& setup);

// Starts the command of `setup` in a namespace of its own over `box`, as
// the first process but one of a PID namespace of its own, so that the
// whole of its tree ends with it; with `capture`, its standard output and
// error are pipes read by finish, otherwise it has this process's three
// standard streams. It stays in this process's process group, in the
// foreground where this process is. `child.error` tells why it could not be
// started, and `child.unsupported` whether the machine is what stopped it.
Child start(const Box& box, const Setup& setup, bool capture);

// Passes `signal_number` on to the run whose channel is `channel`; safe in
// a signal handler. Tells whether it was sent.
bool pass_on(int channel, int signal_number);

// The signals that the sandbox command passes on to its command.
inline constexpr int passed_on_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Collects the child's output and waits for it to exit, for at most
// `seconds`; past that its whole tree is killed and the result marked
// timed out.
Result finish(Child& child, int seconds);

// Ends the holder, and with it the box and whatever still runs in it.
void remove_box(const Box& box);

// The holder's side, on `socket`, in a mount namespace of its own made
// already: mounts the box's file system and starts the runs asked for,
// until the other end closes. For the sandbox command's --serve-box, by
// which a namespace made by util-linux's unshare gets its holder where this
// process cannot make one (a process with threads, as under an emulator).
int serve_box(int socket);

// Where the monitor is inside the namespace: a copy of the binary, made
// on a file system of the namespace's own, executable by every user, so
// that neither the folder the binary was built in, nor its mode, nor a
// /tmp mounted noexec keeps a command from running it.
inline constexpr const char* monitor_folder = "/tmp/.cpu-monitor-sandbox";
inline constexpr const char* monitor_in_box =
    "/tmp/.cpu-monitor-sandbox/cpu-monitor";

// The binary that is copied there: $CPU_MONITOR_BINARY, or the one built.
std::string monitor_binary();

// Where the tests' scratch folders go: a box's file system, which goes with
// this process however it ends, or /tmp where the machine cannot make one;
// empty when the box could not be made for another reason.
std::string scratch_root();

// The sandbox command: $CPU_MONITOR_SANDBOX, where the tests run away from
// their build (on a board), or the one built.
std::string sandbox_binary();

// The command line that runs `program`, a binary of the target: the
// emulator of a cross build ($CPU_MONITOR_EMULATOR when it is set, even
// empty), then `program`.
std::vector<std::string> target_command(const std::string& program);

// The monitor's command line inside the namespace.
std::vector<std::string> monitor_command();

}  // namespace sandbox
