#include "harness.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sensors.hpp"
#include "support.hpp"

namespace harness {
namespace {

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv(words.size() + 1, nullptr);
  for (std::size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
  return argv;
}

bool stage(const Staged& staged, const std::string& path) {
  switch (staged.node) {
    case Node::text:
      return support::write_file(path, staged.text, 0644);
    case Node::missing:
      return true;
    case Node::directory:
      return mkdir(path.c_str(), 0755) == 0;
    case Node::fifo:
      return mkfifo(path.c_str(), 0666) == 0;
  }
  return false;
}

// A tmpfs two levels above a sensor's real `path` hides the machine's; a
// node not staged stays missing.
void add_sensor(std::vector<std::string>& command, const std::string& from,
                const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  command.insert(command.end(), {"--tmpfs", dir.parent_path(), "--dir", dir,
                                 "--ro-bind-try", from, path});
}

// Closing the master hangs the terminal up, and takes its node under
// /dev/pts, which bwrap would otherwise bind in.
int hung_up_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const int terminal = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  (void)close(master);  // a pseudo-terminal's master loses nothing
  return terminal;
}

// The writing end of a pipe whose reader has gone.
int broken_pipe() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  (void)close(ends[0]);  // never read
  return ends[1];
}

// The command's standard output, or -1 for none.
int output_for(Output out) {
  switch (out) {
    case Output::captured:
      return memfd_create("cpu-monitor-out", MFD_CLOEXEC);
    case Output::full:
      return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case Output::closed:
      return -1;
    case Output::hung_up_terminal:
      return hung_up_terminal();
    case Output::broken_pipe:
      return broken_pipe();
  }
  return -1;
}

// Layers on two file systems: xino tells them apart by the top bits of the
// inode numbers. Only root, with its capabilities, mounts an overlay.
constexpr const char* overlay_tmp =
    "mount -t overlay overlay -o lowerdir=/tmp,upperdir=/dev/shm/upper,"
    "workdir=/dev/shm/work,xino=on /tmp && exec \"$@\"";

std::vector<std::string> bwrap_command(const Box& box, const Setup& setup) {
  std::vector<std::string> command;
  if (setup.unprivileged)
    command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), {"bwrap", "--ro-bind", "/", "/", "--dev",
                                 "/dev", "--unshare-pid", "--proc", "/proc"});
  add_sensor(command, box.temp, cpu_temp_path);
  add_sensor(command, box.frequency, cpu_frequency_path);
  command.insert(
      command.end(),
      {setup.read_only_tmp ? "--ro-bind" : "--bind", box.tmp, "/tmp", "--tmpfs",
       "/run", "--ro-bind", box.root + "/cpu-monitor", monitor_inside});
  if (setup.tmp_inodes_past_32_bits && geteuid() != 0)
    command.insert(command.end(),
                   {"--unshare-user", "--uid", "0", "--gid", "0"});
  if (setup.tmp_inodes_past_32_bits)
    command.insert(
        command.end(),
        {"--cap-add", "ALL", "--tmpfs", "/dev/shm", "--dir", "/dev/shm/upper",
         "--dir", "/dev/shm/work", "--", "sh", "-c", overlay_tmp, "sh"});
  else
    command.push_back("--");
  const std::vector<std::string> run =
      setup.command.empty() ? target_command(monitor_inside) : setup.command;
  command.insert(command.end(), run.begin(), run.end());
  command.insert(command.end(), setup.arguments.begin(), setup.arguments.end());
  return command;
}

}  // namespace

std::string setup_unavailable(const Setup& setup) {
  const char* why = std::getenv("CPU_MONITOR_NO_NAMESPACE");
  if (why != nullptr && *why != '\0') return why;
  if (!setup.unprivileged) return {};
  if (geteuid() != 0) return "running as another user needs root";
  why = std::getenv("CPU_MONITOR_NO_SECOND_USER");
  return why != nullptr ? why : "";
}

Box make_box(const Setup& setup) {
  const std::string root = support::make_scratch();
  Box box{root, root + "/tmp", root + "/temp", root + "/frequency", ""};
  // The modes as given, whatever the umask: the user nobody's runs reach the
  // box too, and a copy of the monitor, wherever the build is.
  const char* given = std::getenv("CPU_MONITOR_BINARY");
  const std::string monitor = support::read_file(
      given != nullptr && *given != '\0' ? given : monitor_path);
  const mode_t umask_before = umask(0);
  const bool made =
      !root.empty() && !monitor.empty() && chmod(root.c_str(), 0755) == 0 &&
      mkdir(box.tmp.c_str(), 01777) == 0 && stage(setup.temp, box.temp) &&
      stage(setup.frequency, box.frequency) &&
      support::write_file(root + "/cpu-monitor", monitor, 0755);
  (void)umask(umask_before);
  if (!made)
    box.error =
        "cannot stage a box in '" + box.root + "': " + std::strerror(errno);
  return box;
}

void remove_box(Box& box) {
  support::remove_scratch(box.root);
  box = Box();
}

Child start(const Box& box, const Setup& setup) {
  return start_command(bwrap_command(box, setup), setup);
}

Child start_command(std::vector<std::string> command, const Setup& setup) {
  Child child;
  const bool captured = setup.out == Output::captured;
  const int out = output_for(setup.out);
  int err[2] = {-1, -1};
  // Each action fails on no memory only, or on a descriptor not made.
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);
  int error = pipe2(err, O_CLOEXEC) == 0 ? 0 : errno;
  if (error == 0)
    error = setup.out == Output::closed
                ? posix_spawn_file_actions_addclose(&actions, 1)
                : posix_spawn_file_actions_adddup2(&actions, out, 1);
  (void)posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The test binary runs one thread: the umask and SIGPIPE's disposition,
  // which the command inherits, are the spawn's alone.
  const mode_t umask_before = umask(setup.umask);
  const sighandler_t sigpipe_before =
      signal(SIGPIPE, setup.sigpipe_ignored ? SIG_IGN : SIG_DFL);
  if (error == 0)
    error = posix_spawnp(&child.pid, command[0].c_str(), &actions, nullptr,
                         argv_of(command).data(), environ);
  (void)signal(SIGPIPE, sigpipe_before);
  (void)umask(umask_before);
  (void)posix_spawn_file_actions_destroy(&actions);
  child.out = captured ? out : -1;
  child.err = err[0];
  for (const int fd : {captured ? -1 : out, err[1]})
    if (fd >= 0) (void)close(fd);  // the command's, never written here
  if (error != 0) {
    child.pid = -1;
    child.error = "cannot start " + command[0] + ": " + std::strerror(error);
    (void)finish(child);  // closes the descriptors
  }
  return child;
}

Result finish(Child& child) {
  Result result;
  // Its end comes once the command, and all that its box ran, are done.
  result.err = support::read_all(child.err);
  int status = 0;
  if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid &&
      WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  if (child.out >= 0 && lseek(child.out, 0, SEEK_SET) == 0)
    result.out = support::read_all(child.out);
  for (const int fd : {child.out, child.err})
    if (fd >= 0) (void)close(fd);  // read to its end
  child.pid = child.out = child.err = -1;
  return result;
}

std::vector<std::string> target_command(const std::string& program) {
  // Set empty on a machine of the target's architecture, such as a board.
  const char* given = std::getenv("CPU_MONITOR_EMULATOR");
  std::istringstream emulator(given != nullptr ? given : CPU_MONITOR_EMULATOR);
  std::vector<std::string> command;
  for (std::string word; emulator >> word;) command.push_back(word);
  command.push_back(program);
  return command;
}

}  // namespace harness

// A native test binary enters its box (scratch-box.sh, whose variables say it
// has run) by itself; a cross build's has threads under qemu-user, which keep
// it out of a user namespace: CTest starts it in the box.
int main(int argc, char** argv) {
#if CPU_MONITOR_SELF_BOX
  if (std::getenv("CPU_MONITOR_NO_NAMESPACE") == nullptr) {
    const std::string source = harness::source_dir;
    std::vector<std::string> words = {
        "sh",   source + "/tests/scratch-box.sh",
        source, harness::build_dir,
        "--",   std::filesystem::read_symlink("/proc/self/exe")};
    words.insert(words.end(), argv + 1, argv + argc);
    execv("/bin/sh", harness::argv_of(words).data());
    std::perror("cannot start the tests' box");
    return 1;
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
