#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sensors.hpp"
#include "support.hpp"

namespace harness {
namespace {

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::string parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// Makes `path` with `mode` exactly, whatever the umask.
bool make_folder(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// Stages `staged` at `path` in the box; tells whether it could.
bool stage(const Staged& staged, const std::string& path) {
  switch (staged.node) {
    case Node::text:
      return support::write_file(path, staged.text, 0644) &&
             chmod(path.c_str(), 0644) == 0;
    case Node::directory:
      return make_folder(path, 0755);
    case Node::fifo:
      return mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0;
    case Node::missing:
      return true;
  }
  return false;
}

// Copies the file at `from` to `to`, executable by every user.
bool copy_program(const std::string& from, const std::string& to) {
  const std::string bytes = support::read_file(from);
  return !bytes.empty() && support::write_file(to, bytes, 0755) &&
         chmod(to.c_str(), 0755) == 0;
}

// The arguments that put a staged sensor node at its real `path`: a tmpfs
// over the folder that holds it, so that nothing of the machine's shows.
void add_sensor(std::vector<std::string>& command, const std::string& top,
                const Staged& staged, const std::string& from,
                const std::string& path) {
  command.insert(command.end(), {"--tmpfs", top, "--dir", parent_of(path)});
  if (staged.node != Node::missing)
    command.insert(command.end(), {"--ro-bind", from, path});
}

// A terminal that has hung up, or -1: closing its master hangs it up, and
// takes its node under /dev/pts, which bwrap would otherwise bind in.
int hung_up_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = master < 0 ? nullptr : ptsname(master);
  const int terminal =
      name == nullptr || grantpt(master) != 0 || unlockpt(master) != 0
          ? -1
          : open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (master >= 0 && close(master) != 0 && terminal >= 0) {
    (void)close(terminal);  // it never hung up
    return -1;
  }
  return terminal;
}

// Sends the command's standard output where `out` says: `captured` or a
// terminal is `fd`.
bool add_output(posix_spawn_file_actions_t& actions, Output out, int fd) {
  switch (out) {
    case Output::full:
      return posix_spawn_file_actions_addopen(&actions, 1, "/dev/full",
                                              O_WRONLY, 0) == 0;
    case Output::closed:
      return posix_spawn_file_actions_addclose(&actions, 1) == 0;
    case Output::captured:
    case Output::hung_up_terminal:
      return fd >= 0 && posix_spawn_file_actions_adddup2(&actions, fd, 1) == 0;
  }
  return false;
}

// Appends what one read of `fd` gives to `text`; false at its end.
bool read_some(int fd, std::string& text) {
  char buffer[4096];
  const ssize_t length = read(fd, buffer, sizeof buffer);
  if (length <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(length));
  return true;
}

// The shell step that puts /tmp on an overlay before the command runs.
constexpr const char* overlay_tmp =
    "mount -t overlay overlay -o lowerdir=/tmp,upperdir=/dev/shm/upper,"
    "workdir=/dev/shm/work,xino=on /tmp && exec \"$@\"";

}  // namespace

std::string setup_unavailable(const Setup& setup) {
  // What the box's probe found, for this user and for the user nobody.
  const char* why = std::getenv("CPU_MONITOR_NO_NAMESPACE");
  if (why != nullptr && *why != '\0') return why;
  if (!setup.unprivileged) return {};
  if (geteuid() != 0) return "running as another user needs root";
  why = std::getenv("CPU_MONITOR_NO_SECOND_USER");
  return why != nullptr ? why : "";
}

Box make_box(const Setup& setup) {
  Box box;
  box.root = support::make_scratch();
  if (box.root.empty()) {
    box.error = system_error("cannot make a scratch folder");
    return box;
  }
  box.tmp = box.root + "/tmp";
  box.temp = box.root + "/temp";
  box.frequency = box.root + "/frequency";
  // The user nobody's runs reach the box too. A copy of the monitor in it
  // runs wherever the build is, whoever may read that.
  if (chmod(box.root.c_str(), 0755) != 0 || !make_folder(box.tmp, 01777) ||
      !stage(setup.temp, box.temp) || !stage(setup.frequency, box.frequency) ||
      !copy_program(monitor_binary(), box.root + "/cpu-monitor")) {
    box.error = system_error("cannot stage the box in " + box.root);
  }
  return box;
}

void remove_box(Box& box) {
  support::remove_scratch(box.root);
  box = Box();
}

std::vector<std::string> bwrap_command(const Box& box, const Setup& setup) {
  // The machine's files are read-only inside. The run as nobody drops to
  // that user first, which needs root.
  std::vector<std::string> command;
  if (setup.unprivileged)
    command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), {"bwrap", "--ro-bind", "/", "/", "--dev",
                                 "/dev", "--unshare-pid", "--proc", "/proc"});
  add_sensor(command, "/sys/class/thermal", setup.temp, box.temp,
             cpu_temp_path);
  add_sensor(command, "/sys/devices/system/cpu/cpu0", setup.frequency,
             box.frequency, cpu_frequency_path);
  command.insert(command.end(), {setup.read_only_tmp ? "--ro-bind" : "--bind",
                                 box.tmp, "/tmp"});
  command.insert(command.end(), {"--tmpfs", "/run", "--ro-bind",
                                 box.root + "/cpu-monitor", monitor_inside});
  if (setup.tmp_inodes_past_32_bits) {
    // An overlay whose layers lie on two file systems tells them apart by
    // the top bits of the inode numbers of the lower layer's files.
    // util-linux's mount wants root, and the overlay its capabilities: a
    // user is root in a namespace of its own.
    if (geteuid() != 0)
      command.insert(command.end(),
                     {"--unshare-user", "--uid", "0", "--gid", "0"});
    command.insert(command.end(),
                   {"--cap-add", "ALL", "--tmpfs", "/dev/shm", "--perms",
                    "01777", "--dir", "/dev/shm/upper", "--dir",
                    "/dev/shm/work", "--", "sh", "-c", overlay_tmp, "sh"});
  } else {
    command.push_back("--");
  }
  if (setup.command.empty()) {
    const std::vector<std::string> monitor = target_command(monitor_inside);
    command.insert(command.end(), monitor.begin(), monitor.end());
    command.insert(command.end(), setup.arguments.begin(),
                   setup.arguments.end());
  } else {
    command.insert(command.end(), setup.command.begin(), setup.command.end());
  }
  return command;
}

Child start(const Box& box, const Setup& setup) {
  Child child;
  std::vector<std::string> words = bwrap_command(box, setup);
  std::vector<char*> argv = support::argv_of(words);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Where the pipe or the terminal cannot be made, out[1] stays -1, which
  // add_output refuses.
  if (setup.out == Output::captured && pipe2(out, O_CLOEXEC) != 0)
    out[0] = out[1] = -1;
  if (setup.out == Output::hung_up_terminal) out[1] = hung_up_terminal();
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);  // fails on no memory only
  const bool ready =
      add_output(actions, setup.out, out[1]) && pipe2(err, O_CLOEXEC) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, err[1], 2) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  int error = ready ? 0 : errno;
  // The umask is this process's own for the moment of the spawn: the test
  // binary runs one thread.
  const mode_t umask_before = umask(setup.umask);
  if (ready)
    error = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(),
                         environ);
  (void)umask(umask_before);
  (void)posix_spawn_file_actions_destroy(&actions);
  // The command's ends, which this process never writes.
  for (const int fd : {out[1], err[1]})
    if (fd >= 0) (void)close(fd);
  child.out = out[0];
  child.err = err[0];
  if (error != 0) {
    child.pid = -1;
    child.error = "cannot start " + words[0] + ": " + std::strerror(error);
    const Result ended = finish(child);  // closes the pipes
    (void)ended;
  }
  return child;
}

Result finish(Child& child) {
  Result result;
  // Both streams are read as they come, so that neither fills and holds
  // the command up.
  pollfd streams[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (poll(streams, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd >= 0 && streams[i].revents != 0 &&
          !read_some(streams[i].fd, *texts[i])) {
        (void)close(streams[i].fd);  // read to its end
        streams[i].fd = -1;
      }
    }
  }
  child.out = child.err = -1;
  if (child.pid > 0) {
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    child.pid = -1;
  }
  return result;
}

std::string monitor_binary() {
  // An installed copy can be tested in place of the one just built.
  const char* binary = std::getenv("CPU_MONITOR_BINARY");
  return binary != nullptr && *binary != '\0' ? binary : CPU_MONITOR_PATH;
}

std::vector<std::string> target_command(const std::string& program) {
  // A cross build's binaries run on a machine of their own architecture,
  // such as a board, with the variable set empty.
  const char* given = std::getenv("CPU_MONITOR_EMULATOR");
  const std::string emulator = given != nullptr ? given : CPU_MONITOR_EMULATOR;
  std::vector<std::string> command;
  for (std::size_t start = 0; start < emulator.size();) {
    std::size_t end = emulator.find(' ', start);
    if (end == std::string::npos) end = emulator.size();
    if (end > start) command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  command.push_back(program);
  return command;
}

}  // namespace harness

// A native test binary puts itself in its box (tests/scratch-box.sh),
// however it was started, by CTest or by hand; CTest starts a cross build's
// through it, since one under its emulator has threads, which keep it out of
// a user namespace. The box says it has run by the variable it sets.
int main(int argc, char** argv) {
#if CPU_MONITOR_SELF_BOX
  if (std::getenv("CPU_MONITOR_NO_NAMESPACE") == nullptr) {
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) != nullptr) {
      const std::string source = CPU_MONITOR_SOURCE_DIR;
      std::vector<std::string> words = {
          "sh",   source + "/tests/scratch-box.sh",
          source, CPU_MONITOR_BUILD_DIR,
          "--",   self};
      words.insert(words.end(), argv + 1, argv + argc);
      execv("/bin/sh", support::argv_of(words).data());
    }
    std::perror("cannot start the tests' box");
    return 1;
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
