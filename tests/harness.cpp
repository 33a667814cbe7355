#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sensors.hpp"
#include "support.hpp"

namespace harness {
namespace {

constexpr uid_t nobody = 65534;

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

// Where the command's standard output goes, in the forked child before the
// exec; false when it cannot be set up.
bool redirect_output(Output out) {
  if (out == Output::full) {
    const int full = open("/dev/full", O_WRONLY);
    return full >= 0 && dup2(full, 1) == 1;
  }
  if (out == Output::closed) {
    (void)close(1);  // it may be closed already; either way it is
    return true;
  }
  if (out == Output::hung_up_terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master < 0 ? nullptr : ptsname(master);
    const int terminal =
        name == nullptr || grantpt(master) != 0 || unlockpt(master) != 0
            ? -1
            : open(name, O_WRONLY | O_NOCTTY);
    // Closing the master hangs the terminal up.
    return terminal >= 0 && dup2(terminal, 1) == 1 && close(master) == 0;
  }
  return true;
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

// Runs `command` with standard output and error as pipes, and waits for it.
Result run_captured(const std::vector<std::string>& command) {
  Child child;
  std::vector<std::string> words = command;
  std::vector<char*> argv = support::argv_of(words);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {"", system_error("pipe2"), -1, 0};
  if (pipe2(err, O_CLOEXEC) != 0) {
    Result result{"", system_error("pipe2"), -1, 0};
    (void)close(out[0]);  // neither end was used
    (void)close(out[1]);
    return result;
  }
  child.pid = fork();
  if (child.pid == 0) {
    if (dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2)
      execvp(argv[0], argv.data());
    _exit(127);
  }
  (void)close(out[1]);  // the child's ends, which the parent never writes
  (void)close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return finish(child);
}

}  // namespace

const std::string& namespaces_unavailable() {
  // The least that a run needs of the machine, tried once: a mount and a
  // PID namespace, and a /proc of their own.
  static const std::string reason = [] {
    const Result probe =
        run_captured({"bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                      "--unshare-pid", "--proc", "/proc", "--", "true"});
    // bwrap says why and exits with 1 where it can make no namespace; a
    // missing bwrap (127), or a probe that did not get that far, is no
    // reason to skip: the runs fail, and say why.
    if (probe.exit_status != 1) return std::string();
    return "bwrap can make no namespace here: " + probe.err;
  }();
  return reason;
}

std::string setup_unavailable(const Setup& setup) {
  if (setup.unprivileged && geteuid() != 0)
    return "running as another user needs root";
  return {};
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
  // The machine's files are read-only inside; the command's processes go
  // with it, and it goes with the test.
  std::vector<std::string> command = {
      "bwrap", "--ro-bind",     "/",      "/",     "--dev",
      "/dev",  "--unshare-pid", "--proc", "/proc", "--die-with-parent"};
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
  const bool capture = setup.out == Output::captured;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};  // the child's errno, should it not get to exec
  if ((capture && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    child.error = system_error("pipe2");
    for (const int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) (void)close(fd);  // nothing went through them
    return child;
  }
  const pid_t parent = getpid();
  child.pid = fork();
  int error = child.pid < 0 ? errno : 0;
  if (child.pid == 0) {
    (void)umask(setup.umask);
    const bool ready =
        (capture ? dup2(out[1], 1) == 1 : redirect_output(setup.out)) &&
        dup2(err[1], 2) == 2 &&
        (!setup.unprivileged || (setgroups(0, nullptr) == 0 &&
                                 setgid(nobody) == 0 && setuid(nobody) == 0));
    // The command gets the three standard streams alone, whatever this
    // process inherited, as from a shell. It dies with this process, which
    // bwrap's --die-with-parent only arranges once it runs: the signal is
    // asked for after the change of user, which would clear it, and a
    // parent that died before is seen by the parent's PID.
    if (ready && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0 &&
        prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent)
      execvp(argv[0], argv.data());
    error = errno;
    // All that the child can do; the parent sees the pipe's end otherwise.
    [[maybe_unused]] const ssize_t told =
        write(report[1], &error, sizeof error);
    _exit(127);
  }
  // The child's ends, which this process never writes.
  for (const int fd : {out[1], err[1], report[1]})
    if (fd >= 0) (void)close(fd);
  const bool failed =
      child.pid < 0 || read(report[0], &error, sizeof error) > 0;
  (void)close(report[0]);  // read to its end
  child.out = out[0];
  child.err = err[0];
  if (failed) {
    child.error =
        error == ENOENT
            ? std::string("bwrap is missing: apt-get install bubblewrap")
            : "cannot start bwrap: " + std::string(std::strerror(error));
    const Result ended = finish(child);  // reaps it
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
