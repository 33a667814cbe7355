// Runs a command, by default the built monitor, in bubblewrap, with staged
// files at the real sensor paths and a /tmp of the test's own; or a tool of
// the tests' as it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Where the command's standard output goes; a hung-up terminal fails writes,
// and a write into a broken pipe, whose reader has gone, raises SIGPIPE.
enum class Output : unsigned char {
  captured,
  full,
  closed,
  hung_up_terminal,
  broken_pipe
};
// What stands at a staged sensor path; `text` is a text node's contents.
enum class Node : unsigned char { text, missing, directory, fifo };
struct Staged {
  Node node = Node::text;
  std::string text;
};

struct Setup {
  Staged temp{Node::text, "45300\n"};
  Staged frequency{Node::text, "1800000\n"};
  bool read_only_tmp = false;
  bool tmp_inodes_past_32_bits = false;  // /tmp an overlay, with xino
  mode_t umask = 022;
  bool unprivileged = false;  // run as the user nobody
  Output out = Output::captured;
  // As a parent may leave it; else it has its default action, as in a shell.
  bool sigpipe_ignored = false;
  // Empty: the monitor, under a cross build's emulator.
  std::vector<std::string> command;
  std::vector<std::string> arguments;  // after the command
};

// A setup's staged files (`tmp` is /tmp inside), or why they are not.
struct Box {
  std::string root, tmp, temp, frequency, error;
};

// A started command: `out` holds its standard output when captured, `err`
// is a pipe from its standard error, `error` why it did not start.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string error;
};

struct Result {
  std::string out, err;
  int exit_status = -1;  // -1 when it did not exit normally
};

// Why `setup` cannot run here (what the tests' box found), or empty.
std::string setup_unavailable(const Setup& setup);
// Makes the box for `setup` in a fresh scratch folder; remove_box removes it.
Box make_box(const Setup& setup);
void remove_box(Box& box);
// Starts the run of `setup` over `box`, which dies with the tests' box;
// finish reads its output to the end and waits for it.
Child start(const Box& box, const Setup& setup);
// Starts `command` as start does, but outside any box: a tool that reads the
// sources, say. Of `setup`, only the output, umask and SIGPIPE count.
Child start_command(std::vector<std::string> command, const Setup& setup = {});
Result finish(Child& child);

// `program`, a binary of the target, under a cross build's emulator
// ($CPU_MONITOR_EMULATOR when set, even empty).
std::vector<std::string> target_command(const std::string& program);
// Where a box's copy of the monitor appears inside.
inline constexpr const char* monitor_inside = "/run/cpu-monitor";

// The build's monitor, sources, build folder and configured manual page, which
// tests/CMakeLists.txt writes into the build's places-CONFIG.cpp.
extern const char monitor_path[];
extern const char source_dir[];
extern const char build_dir[];
extern const char manual_path[];

}  // namespace harness
