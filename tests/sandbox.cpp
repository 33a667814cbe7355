#include "sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sensors.hpp"
#include "support.hpp"

namespace sandbox {
namespace {

constexpr uid_t nobody = 65534;

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Makes a folder with `mode` exactly, whatever the umask of the caller.
bool make_folder(const std::string& path, mode_t mode = 0755) {
  return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes every folder on the way to `path`, below `root`, which exists.
bool make_folders(const std::string& root, const std::string& relative) {
  std::string path = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t end = relative.find('/', start);
    if (end == std::string::npos) break;
    path += '/';
    path.append(relative, start, end - start);
    if (!make_folder(path) && errno != EEXIST) return false;
    start = end + 1;
  }
  return true;
}

// Stages what `staged` asks for at the real path `real`: a folder of the
// box is later mounted over the deepest folder of `real` that exists, and
// the rest of the way is made inside it. Every mode is set explicitly, so
// that the user nobody can read the staged files under any umask. Returns
// the host path of the file.
std::string stage(Box& box, const char* name, const char* real,
                  const Staged& staged) {
  std::string target = parent_of(real);
  while (!is_directory(target)) target = parent_of(target);
  const std::string relative =
      std::string(real).substr(target == "/" ? 1 : target.size() + 1);
  const std::string folder = box.root + "/" + name;
  if (!make_folder(folder) || !make_folders(folder, relative)) {
    box.error = system_error("cannot make " + folder);
    return {};
  }
  box.mounts.emplace_back(folder, target);
  const std::string path = folder + "/" + relative;
  bool made = true;
  switch (staged.node) {
    case Node::text:
      made = support::write_file(path, staged.text) &&
             chmod(path.c_str(), 0644) == 0;
      break;
    case Node::missing:
      break;
    case Node::directory:
      made = make_folder(path);
      break;
    case Node::fifo:
      made = mkfifo(path.c_str(), 0644) == 0 && chmod(path.c_str(), 0644) == 0;
      break;
  }
  if (!made) box.error = system_error("cannot stage " + path);
  return path;
}

// Copies the executable open at `in` to `to`, executable by everyone.
bool copy_executable(int in, const std::string& to) {
  const int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool copied = out >= 0 && fchmod(out, 0755) == 0;
  char buffer[65536];
  ssize_t length = 0;
  while (copied && (length = read(in, buffer, sizeof buffer)) > 0)
    copied = write(out, buffer, static_cast<std::size_t>(length)) == length;
  if (out >= 0) copied = close(out) == 0 && copied;
  return copied && length == 0;
}

// What the child tells its parent when it could not run the command: the
// first byte says whose fault it was, the rest why.
constexpr char unsupported_here = 'U';
constexpr char set_up_failed = 'F';

// In the child: enters a private mount namespace (inside a user namespace
// when not root), lays the box over the real paths and copies the monitor,
// open at `monitor`, to where commands find it. Returns an empty string, or
// what failed behind one of the two marks above.
std::string enter_namespace(const Box& box, const Setup& setup, int monitor) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const std::string unsupported =
      unsupported_here + std::string("cannot make the namespace here: ");
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0)
      return unsupported + system_error("unshare(CLONE_NEWNS)");
  } else {
    if (setup.unprivileged)
      return unsupported_here +
             std::string("running as another user needs root");
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return unsupported + system_error("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!support::write_file("/proc/self/setgroups", "deny") ||
        !support::write_file("/proc/self/uid_map",
                             "0 " + std::to_string(uid) + " 1") ||
        !support::write_file("/proc/self/gid_map",
                             "0 " + std::to_string(gid) + " 1"))
      return unsupported + system_error("cannot map the user namespace");
  }
  const std::string failed(1, set_up_failed);
  // Nothing mounted here may leak back into the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed + system_error("cannot make / private");
  for (const auto& [folder, target] : box.mounts) {
    if (mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failed + system_error("cannot mount " + folder + " on " + target);
  }
  if (setup.tmp_inodes_past_32_bits) {
    // An overlay whose layers lie on two file systems tells them apart by
    // the top bits of the inode numbers of the lower layer's files.
    const std::string layers = box.root + "/overlay";
    const std::string options = "lowerdir=" + box.tmp + ",upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work,xino=on";
    if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        !make_folder(layers + "/upper", 01777) ||
        !make_folder(layers + "/work") ||
        mount("overlay", "/tmp", "overlay", 0, options.c_str()) != 0)
      return failed + system_error("cannot mount an overlay on /tmp");
  } else if (mount(box.tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    return failed + system_error("cannot mount " + box.tmp + " on /tmp");
  }
  // The copy lies on a file system of its own, which no noexec of /tmp's
  // reaches, and is executable by the user nobody whatever the umask it was
  // built under, wherever it was built.
  if (mount("tmpfs", monitor_folder, "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") != 0 ||
      !copy_executable(monitor, monitor_in_box))
    return failed + system_error("cannot copy " + monitor_binary() + " to " +
                                 monitor_in_box);
  if (setup.read_only_tmp) {
    // A remount must keep the flags that the mount already has locked.
    struct statvfs fs {};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (statvfs("/tmp", &fs) == 0) {
      if ((fs.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
      if ((fs.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
      if ((fs.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    }
    if (mount(nullptr, "/tmp", nullptr, flags, nullptr) != 0)
      return failed + system_error("cannot make /tmp read-only");
  }
  if (setup.unprivileged && (setgroups(0, nullptr) != 0 ||
                             setgid(nobody) != 0 || setuid(nobody) != 0))
    return failed + system_error("cannot become the user nobody");
  return {};
}

// Tells the parent why, behind the mark that says whose fault it was.
[[noreturn]] void fail_child(int status_fd, const std::string& why,
                             char mark = set_up_failed) {
  const std::string said = mark + why;
  // The child exits either way; a parent that missed the words still sees
  // the exit status.
  if (write(status_fd, said.data(), said.size()) < 0) _exit(126);
  _exit(127);
}

// A millisecond clock that a 32-bit target does not overflow.
std::int64_t now_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<std::int64_t>(now.tv_sec) * 1000 +
         static_cast<std::int64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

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

std::vector<std::string> monitor_command() {
  return target_command(monitor_in_box);
}

Box make_box(const Setup& setup) {
  Box box;
  char root[] = "/tmp/cpu-monitor-sandbox.XXXXXX";
  if (mkdtemp(root) == nullptr) {
    box.error = system_error("mkdtemp");
    return box;
  }
  box.root = root;
  box.tmp = box.root + "/tmp";
  // Where the monitor's copy is mounted, as the host sees it: the part of
  // its path below /tmp, in the box's /tmp.
  const std::string monitor_mount_point =
      box.tmp + std::string(monitor_folder).substr(std::strlen("/tmp"));
  // The folders must be reachable by nobody for the unprivileged runs.
  if (chmod(root, 0755) != 0 || !make_folder(box.tmp, 01777) ||
      !make_folder(monitor_mount_point) ||
      !make_folder(box.root + "/overlay")) {
    box.error = system_error("cannot make the folders of " + box.root);
    return box;
  }
  box.temp = stage(box, "temp", cpu_temp_path, setup.temp);
  if (box.error.empty())
    box.frequency =
        stage(box, "frequency", cpu_frequency_path, setup.frequency);
  return box;
}

Child start(const Box& box, const Setup& setup, bool capture) {
  Child child;
  std::vector<std::string> command = setup.command;
  if (command.empty()) {
    command = monitor_command();
    command.insert(command.end(), setup.arguments.begin(),
                   setup.arguments.end());
  }
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int status[2];
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(status, O_CLOEXEC) != 0 ||
      (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
    child.error = system_error("pipe2");
    return child;
  }
  // Buffered output would otherwise be written twice, by both processes; a
  // failure here is the caller's own output's, not the command's.
  (void)std::fflush(nullptr);
  const pid_t parent = getpid();
  child.pid = fork();
  if (child.pid < 0) {
    child.error = system_error("fork");
    return child;
  }
  if (child.pid == 0) {
    (void)setpgid(0, 0);
    const int monitor = open(monitor_binary().c_str(), O_RDONLY | O_CLOEXEC);
    if (monitor < 0)
      fail_child(status[1], system_error("cannot open " + monitor_binary()));
    const std::string why = enter_namespace(box, setup, monitor);
    if (!why.empty()) fail_child(status[1], why.substr(1), why[0]);
    (void)close(monitor);  // read-only: nothing can be lost
    // The command dies with its starter, which may itself be killed; set
    // after the change of user, which would clear it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      fail_child(status[1],
                 system_error("cannot tie the command to its starter"));
    (void)umask(setup.umask);  // the mask before is of no interest
    // A TMPDIR below the real /tmp (as libpam-tmpdir sets) is not in the
    // private one; there, /tmp itself is the place for scratch files.
    if (unsetenv("TMPDIR") != 0)
      fail_child(status[1], system_error("unsetenv"));
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0) fail_child(status[1], "no /dev/null");
    if (capture && (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0))
      fail_child(status[1], system_error("dup2"));
    if (setup.out == Output::full) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0)
        fail_child(status[1], system_error("cannot open /dev/full"));
    } else if (setup.out == Output::closed) {
      (void)close(1);  // it may be closed already; either way it is
    } else if (setup.out == Output::hung_up_terminal) {
      const int master = posix_openpt(O_RDWR | O_NOCTTY);
      const char* name = master < 0 ? nullptr : ptsname(master);
      const int terminal =
          name == nullptr || grantpt(master) != 0 || unlockpt(master) != 0
              ? -1
              : open(name, O_WRONLY | O_NOCTTY);
      // Closing the master hangs the terminal up.
      if (terminal < 0 || dup2(terminal, 1) < 0 || close(master) != 0)
        fail_child(status[1], system_error("cannot open a terminal"));
    }
    // The command gets the three standard streams and nothing else.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != status[1]) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    execvp(argv[0], argv.data());
    fail_child(status[1], system_error(std::string("cannot run ") + argv[0]));
  }
  // The child's ends: only the child writes to them. Closing a pipe's end
  // cannot lose anything that this process wrote.
  (void)close(status[1]);
  if (capture) {
    (void)close(out[1]);
    (void)close(err[1]);
    child.out = out[0];
    child.err = err[0];
  }
  char why[512];
  ssize_t length;
  std::string reason;
  while ((length = read(status[0], why, sizeof why)) > 0)
    reason.append(why, static_cast<std::size_t>(length));
  (void)close(status[0]);
  if (!reason.empty()) {
    child.unsupported = reason[0] == unsupported_here;
    child.error = reason.substr(1);
    // Only the child's exit is wanted: it has said all there is to say.
    [[maybe_unused]] const Result reaped = finish(child, 10);
  }
  return child;
}

Result finish(Child& child, int seconds) {
  Result result;
  const std::int64_t deadline = now_ms() + std::int64_t{seconds} * 1000;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timed_out) {
    const std::int64_t left = deadline - now_ms();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) == 0) {
      result.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t length = read(fds[i].fd, buffer, sizeof buffer);
      if (length > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(length));
      } else {
        (void)close(fds[i].fd);  // a reading end loses nothing
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (!result.timed_out && waitpid(child.pid, &status, WNOHANG) == 0) {
    if (now_ms() >= deadline) {
      result.timed_out = true;
    } else {
      (void)usleep(5000);  // a shorter pause only looks again sooner
    }
  }
  if (result.timed_out) {
    (void)kill(-child.pid, SIGKILL);
    (void)kill(child.pid, SIGKILL);
    (void)waitpid(child.pid, &status, 0);
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) (void)close(fd.fd);
  }
  child.out = child.err = -1;
  if (!result.timed_out && WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  return result;
}

void remove_box(const Box& box) { support::remove_scratch(box.root); }

}  // namespace sandbox
