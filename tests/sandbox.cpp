#include "sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = end + 1;
  }
  return true;
}

// Stages what `staged` asks for at the real path `real`: a folder of the
// box is later mounted over the deepest folder of `real` that exists, and
// the rest of the way is made inside it. Returns the host path of the file.
std::string stage(Box& box, const char* name, const char* real,
                  const Staged& staged) {
  std::string target = parent_of(real);
  while (!is_directory(target)) target = parent_of(target);
  const std::string relative =
      std::string(real).substr(target == "/" ? 1 : target.size() + 1);
  const std::string folder = box.root + "/" + name;
  if (mkdir(folder.c_str(), 0755) != 0 || !make_folders(folder, relative)) {
    box.error = system_error("cannot make " + folder);
    return {};
  }
  box.mounts.emplace_back(folder, target);
  const std::string path = folder + "/" + relative;
  bool made = true;
  switch (staged.node) {
    case Node::text:
      made = support::write_file(path, staged.text);
      break;
    case Node::missing:
      break;
    case Node::directory:
      made = mkdir(path.c_str(), 0755) == 0;
      break;
    case Node::fifo:
      made = mkfifo(path.c_str(), 0644) == 0;
      break;
  }
  if (!made) box.error = system_error("cannot stage " + path);
  return path;
}

// Copies the executable at `from` to `to`, executable by everyone.
bool copy_executable(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool copied = out >= 0;
  char buffer[65536];
  ssize_t length;
  while (copied && (length = read(in, buffer, sizeof buffer)) > 0)
    copied = write(out, buffer, static_cast<std::size_t>(length)) == length;
  (void)close(in);  // read-only: nothing can be lost
  if (out >= 0) copied = close(out) == 0 && copied;
  return copied && chmod(to.c_str(), 0755) == 0;
}

// What the child tells its parent when it could not run the command: the
// first byte says whose fault it was, the rest why.
constexpr char unsupported_here = 'U';
constexpr char set_up_failed = 'F';

// In the child: enters a private mount namespace (inside a user namespace
// when not root) and lays the box over the real paths. Returns an empty
// string, or what failed behind one of the two marks above.
std::string enter_namespace(const Box& box, const Setup& setup) {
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
  if (mount(box.tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
    return failed + system_error("cannot mount " + box.tmp + " on /tmp");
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

// The folders of an absolute path, without empty ones.
std::vector<std::string> folders_of(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_in_tmp(const std::string& path) {
  return path == "/tmp" || path.rfind("/tmp/", 0) == 0;
}

}  // namespace

std::string reachable_path(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return path;
  if (!is_in_tmp(real)) return real;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr || !is_in_tmp(here)) return {};
  // Both lie inside /tmp, so the way between them never leaves it.
  const std::vector<std::string> to = folders_of(real);
  const std::vector<std::string> from = folders_of(here);
  std::size_t common = 0;
  while (common < to.size() && common < from.size() &&
         to[common] == from[common])
    ++common;
  std::string relative = ".";
  for (std::size_t i = common; i < from.size(); ++i) relative += "/..";
  for (std::size_t i = common; i < to.size(); ++i) relative += "/" + to[i];
  return relative;
}

std::vector<std::string> monitor_command() {
  std::vector<std::string> command;
  std::string emulator = CPU_MONITOR_EMULATOR;
  for (std::size_t start = 0; start < emulator.size();) {
    std::size_t end = emulator.find(' ', start);
    if (end == std::string::npos) end = emulator.size();
    if (end > start) command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  // An installed copy can be tested in place of the one just built.
  const char* binary = std::getenv("CPU_MONITOR_BINARY");
  const std::string path =
      binary != nullptr && *binary != '\0' ? binary : CPU_MONITOR_PATH;
  const std::string reachable = reachable_path(path);
  // A path that cannot be reached shows as the failure to run it.
  command.push_back(reachable.empty() ? path : reachable);
  return command;
}

Box make_box(const Setup& setup) {
  Box box;
  char root[] = "/tmp/cpu-monitor-sandbox.XXXXXX";
  if (mkdtemp(root) == nullptr) {
    box.error = system_error("mkdtemp");
    return box;
  }
  box.root = root;
  // The folders must be reachable by nobody for the unprivileged runs.
  (void)chmod(root, 0755);
  box.tmp = box.root + "/tmp";
  if (mkdir(box.tmp.c_str(), 0755) != 0 || chmod(box.tmp.c_str(), 01777) != 0) {
    box.error = system_error("cannot make " + box.tmp);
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
    if (setup.unprivileged) {
      // The build folder may be out of nobody's reach (under /root, say),
      // so the user nobody runs a copy in the private /tmp.
      if (!copy_executable(command.back(), box.tmp + "/cpu-monitor")) {
        child.error = system_error("cannot copy " + command.back());
        return child;
      }
      command.back() = "/tmp/cpu-monitor";
    }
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
  child.pid = fork();
  if (child.pid < 0) {
    child.error = system_error("fork");
    return child;
  }
  if (child.pid == 0) {
    (void)setpgid(0, 0);
    const std::string why = enter_namespace(box, setup);
    if (!why.empty()) fail_child(status[1], why.substr(1), why[0]);
    (void)umask(setup.umask);  // the mask before is of no interest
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
