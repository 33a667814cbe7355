#include "sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
  // The holder sees the box's file system at /tmp.
  box.mounts.emplace_back(std::string("/tmp/") + name, target);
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
  return folder + "/" + relative;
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

// The news of a holder and of a run, each one message on a socket: a mark,
// then words. The holder is ready; the command has started; it ended with
// a wait status; it could not be run (an errno, then why); the set-up
// failed; this machine cannot make the namespace (or the run needs root).
constexpr char holder_ready = 'R';
constexpr char command_started = 'S';
constexpr char command_ended = 'W';
constexpr char cannot_run = 'E';
constexpr char set_up_failed = 'F';
constexpr char unsupported_here = 'U';

constexpr const char* cannot_make = "cannot make the namespace here: ";

// Sends one message; a reader that has gone needs none.
void tell(int socket, char mark, const std::string& words = {}) {
  const std::string said = mark + words;
  (void)send(socket, said.data(), said.size(), MSG_NOSIGNAL);
}

// Receives one message; empty at the end of the stream or on an error.
std::string hear(int socket) {
  char buffer[4096];
  ssize_t length;
  do {
    length = recv(socket, buffer, sizeof buffer, 0);
  } while (length < 0 && errno == EINTR);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length))
                    : std::string();
}

// Dies with the process that is the parent now: a SIGKILL when it ends,
// however it ends.
bool die_with_parent(pid_t parent) {
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

// The descriptors that go with a run, in the order they are sent.
enum Passed {
  channel_fd,
  in_fd,
  out_fd,
  err_fd,
  folder_fd,
  monitor_fd,
  passed
};

// What the holder needs to start a run, as words split by zero bytes: the
// options, the mounts, then the command.
struct Request {
  bool read_only_tmp = false;
  bool tmp_inodes_past_32_bits = false;
  bool unprivileged = false;
  mode_t umask = 022;
  Output out = Output::captured;
  // The signals ignored and blocked where the run was asked for, which the
  // command gets as under env(1).
  std::uint64_t ignored = 0;
  std::uint64_t blocked = 0;
  std::vector<std::pair<std::string, std::string>> mounts;
  std::vector<std::string> command;
};

std::string encode(const Request& request) {
  std::vector<std::string> words = {
      std::to_string(static_cast<int>(request.read_only_tmp)),
      std::to_string(static_cast<int>(request.tmp_inodes_past_32_bits)),
      std::to_string(static_cast<int>(request.unprivileged)),
      std::to_string(request.umask),
      std::to_string(static_cast<int>(request.out)),
      std::to_string(request.ignored),
      std::to_string(request.blocked),
      std::to_string(request.mounts.size())};
  for (const auto& [folder, target] : request.mounts) {
    words.push_back(folder);
    words.push_back(target);
  }
  words.insert(words.end(), request.command.begin(), request.command.end());
  std::string said;
  for (const std::string& word : words) said += word + '\0';
  return said;
}

// Reads what encode wrote; false when the words do not fit.
bool decode(const std::string& said, Request& request) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < said.size();) {
    const std::size_t end = said.find('\0', start);
    if (end == std::string::npos) return false;
    words.push_back(said.substr(start, end - start));
    start = end + 1;
  }
  constexpr std::size_t options = 8;
  if (words.size() < options) return false;
  const auto number = [&](std::size_t i) {
    return std::strtoull(words[i].c_str(), nullptr, 10);
  };
  request.read_only_tmp = number(0) != 0;
  request.tmp_inodes_past_32_bits = number(1) != 0;
  request.unprivileged = number(2) != 0;
  request.umask = static_cast<mode_t>(number(3));
  request.out = static_cast<Output>(number(4));
  request.ignored = number(5);
  request.blocked = number(6);
  const auto mounts = static_cast<std::size_t>(number(7));
  if (words.size() < options + 2 * mounts + 1) return false;
  for (std::size_t i = 0; i < mounts; ++i)
    request.mounts.emplace_back(words[options + 2 * i],
                                words[options + 2 * i + 1]);
  request.command.assign(
      words.begin() + static_cast<std::ptrdiff_t>(options + 2 * mounts),
      words.end());
  return true;
}

// In a run's first process, in its new mount namespace: lays the box over
// the real paths and copies the monitor, open at `monitor`, to where
// commands find it. The box's file system is at /tmp, as the holder sees
// it. Returns what failed, or an empty string.
std::string lay_out(const Request& request, int monitor) {
  for (const auto& [folder, target] : request.mounts) {
    if (mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return system_error(std::string("cannot mount ")
                              .append(folder)
                              .append(" on ")
                              .append(target));
  }
  if (request.tmp_inodes_past_32_bits) {
    // An overlay whose layers lie on two file systems tells them apart by
    // the top bits of the inode numbers of the lower layer's files.
    const std::string options =
        "lowerdir=/tmp/tmp,upperdir=/tmp/overlay/upper,"
        "workdir=/tmp/overlay/work,xino=on";
    if (mount("tmpfs", "/tmp/overlay", "tmpfs", 0, "mode=0755") != 0 ||
        !make_folder("/tmp/overlay/upper", 01777) ||
        !make_folder("/tmp/overlay/work") ||
        mount("overlay", "/tmp", "overlay", 0, options.c_str()) != 0)
      return system_error("cannot mount an overlay on /tmp");
  } else if (mount("/tmp/tmp", "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    return system_error("cannot mount the box's tmp on /tmp");
  }
  // The copy lies on a file system of its own, which no noexec of /tmp's
  // reaches, and is executable by the user nobody whatever the umask it was
  // built under, wherever it was built.
  if (mount("tmpfs", monitor_folder, "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") != 0 ||
      !copy_executable(monitor, monitor_in_box))
    return system_error(std::string("cannot copy the monitor to ") +
                        monitor_in_box);
  if (request.read_only_tmp) {
    // A remount must keep the flags that the mount already has locked.
    struct statvfs fs {};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (statvfs("/tmp", &fs) == 0) {
      if ((fs.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
      if ((fs.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
      if ((fs.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    }
    if (mount(nullptr, "/tmp", nullptr, flags, nullptr) != 0)
      return system_error("cannot make /tmp read-only");
  }
  return {};
}

// Says why on `report`, and ends the command's process.
[[noreturn]] void fail_command(int report, char mark, const std::string& why) {
  const std::string said = mark + why;
  // A lost report loses nothing: the exit status says it too.
  [[maybe_unused]] const ssize_t written =
      write(report, said.data(), said.size());
  _exit(126);
}

// Sends the command's standard output where `out` says, for a captured
// run: /dev/full, nowhere, or a terminal that has hung up.
void redirect_output(Output out, int report) {
  if (out == Output::full) {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0)
      fail_command(report, set_up_failed,
                   system_error("cannot open /dev/full"));
  } else if (out == Output::closed) {
    (void)close(1);  // it may be closed already; either way it is
  } else if (out == Output::hung_up_terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master < 0 ? nullptr : ptsname(master);
    const int terminal =
        name == nullptr || grantpt(master) != 0 || unlockpt(master) != 0
            ? -1
            : open(name, O_WRONLY | O_NOCTTY);
    // Closing the master hangs the terminal up.
    if (terminal < 0 || dup2(terminal, 1) < 0 || close(master) != 0)
      fail_command(report, set_up_failed,
                   system_error("cannot open a terminal"));
  }
}

// Gives the command the signals' dispositions and mask that the run's
// caller had, as env(1) would.
void restore_signals(const Request& request) {
  sigset_t blocked;
  (void)sigemptyset(&blocked);
  for (int signal_number = 1; signal_number < 64; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    const std::uint64_t bit = std::uint64_t{1} << signal_number;
    // Some numbers are the C library's own; those stay as they are.
    (void)signal(signal_number,
                 (request.ignored & bit) != 0 ? SIG_IGN : SIG_DFL);
    if ((request.blocked & bit) != 0) (void)sigaddset(&blocked, signal_number);
  }
  (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);  // valid by design
}

// The command's process, forked by the run's first process: its streams,
// user, umask and signals, then the command. What went wrong goes to
// `report`, which closes when the command starts.
[[noreturn]] void exec_command(const Request& request, const int* fds,
                               int report) {
  const auto fail = [report](char mark, const std::string& why) {
    fail_command(report, mark, why);
  };
  // A folder reached through the caller's namespace: relative paths go on
  // to mean what they meant to the caller, /tmp below it included.
  if (fchdir(fds[folder_fd]) != 0)
    fail(set_up_failed, system_error("cannot enter the current folder"));
  if (request.unprivileged && (setgroups(0, nullptr) != 0 ||
                               setgid(nobody) != 0 || setuid(nobody) != 0))
    fail(set_up_failed, system_error("cannot become the user nobody"));
  (void)umask(request.umask);  // the mask before is of no interest
  // A TMPDIR below the real /tmp (as libpam-tmpdir sets) is not in the
  // private one; there, /tmp itself is the place for scratch files.
  if (unsetenv("TMPDIR") != 0) fail(set_up_failed, system_error("unsetenv"));
  if (dup2(fds[in_fd], 0) < 0 || dup2(fds[out_fd], 1) < 0 ||
      dup2(fds[err_fd], 2) < 0)
    fail(set_up_failed, system_error("dup2"));
  redirect_output(request.out, report);
  // The command gets the three standard streams and nothing else.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != report) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  restore_signals(request);
  std::vector<std::string> command = request.command;
  std::vector<char*> argv = support::argv_of(command);
  execvp(argv[0], argv.data());
  const int why = errno;
  fail_command(report, cannot_run,
               std::to_string(why) + ":" +
                   system_error("cannot run " + request.command[0]));
}

// The command's process in the first process of the run's PID namespace.
volatile sig_atomic_t command_pid = 0;

// In that first process: a signal passed on by the run's starter goes on to
// the command. One from the terminal does not: the command, in the same
// foreground process group, has had it already.
void pass_to_command(int signal_number, siginfo_t* info, void* /*context*/) {
  if (info->si_code != SI_KERNEL && command_pid > 0)
    (void)kill(command_pid, signal_number);
}

// The first process of the run's PID namespace, whose end ends every
// process in it: starts the command and waits for it, reaping whatever the
// command leaves to it, and reports to `channel`.
[[noreturn]] void init_run(const Request& request, const int* fds,
                           int starter_alive) {
  const int channel = fds[channel_fd];
  // The starter may have died before this process was tied to it.
  pollfd alive{starter_alive, POLLIN, 0};
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&alive, 1, 0) != 0)
    _exit(1);
  (void)close(starter_alive);  // read-only: nothing can be lost
  // The namespace's own /proc, in which the command finds itself and its
  // children by the PIDs it knows them by, as the benchmark does. Where a
  // container masks parts of the machine's /proc, none may be mounted, and
  // the command makes do with the machine's.
  (void)mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr);
  struct sigaction action {};
  action.sa_sigaction = pass_to_command;
  action.sa_flags = SA_SIGINFO;
  (void)sigemptyset(&action.sa_mask);
  for (const int signal_number : passed_on_signals)
    (void)sigaction(signal_number, &action, nullptr);  // valid by design
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    tell(channel, set_up_failed, system_error("pipe2"));
    _exit(1);
  }
  const pid_t command = fork();
  if (command < 0) {
    tell(channel, set_up_failed, system_error("fork"));
    _exit(1);
  }
  if (command == 0) {
    (void)close(report[0]);  // the parent's end
    (void)close(channel);
    exec_command(request, fds, report[1]);
  }
  command_pid = command;
  // Only the command writes to these now; closing them loses nothing.
  (void)close(report[1]);
  for (int i = in_fd; i < passed; ++i) (void)close(fds[i]);
  const std::string why = support::read_all(report[0]);
  int status = 0;
  if (!why.empty()) {
    (void)waitpid(command, &status, 0);
    tell(channel, why[0], why.substr(1));
    _exit(0);
  }
  tell(channel, command_started);
  pid_t ended;
  do {
    ended = waitpid(-1, &status, 0);  // orphans of the command come here too
  } while (ended != command && (ended > 0 || errno == EINTR));
  tell(channel, command_ended, std::to_string(status));
  // Whatever the command left running ends with this process.
  _exit(0);
}

// A run, forked by the holder: enters a mount namespace and a PID
// namespace of its own, lays the box out, starts their first process and
// passes on to it the signals that come on the channel. When the channel
// closes (the run is over, or its starter is gone), the run's whole tree is
// killed.
[[noreturn]] void run(pid_t holder, const Request& request, const int* fds) {
  const int channel = fds[channel_fd];
  if (!die_with_parent(holder)) _exit(1);
  (void)signal(SIGCHLD, SIG_DFL);  // the holder's own is to reap nothing
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    tell(channel, unsupported_here,
         cannot_make + system_error("unshare(CLONE_NEWNS | CLONE_NEWPID)"));
    _exit(1);
  }
  const std::string why = lay_out(request, fds[monitor_fd]);
  if (!why.empty()) {
    tell(channel, set_up_failed, why);
    _exit(1);
  }
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    tell(channel, set_up_failed, system_error("pipe2"));
    _exit(1);
  }
  const pid_t first = fork();
  if (first < 0) {
    tell(channel, set_up_failed, system_error("fork"));
    _exit(1);
  }
  if (first == 0) {
    (void)close(alive[1]);  // this process's end is the other
    init_run(request, fds, alive[0]);
  }
  (void)close(alive[0]);
  for (int i = in_fd; i < passed; ++i) (void)close(fds[i]);
  char signal_number = 0;
  ssize_t length;
  while ((length = read(channel, &signal_number, 1)) != 0) {
    if (length == 1) {
      (void)kill(first, signal_number);
    } else if (errno != EINTR) {
      break;
    }
  }
  (void)kill(first, SIGKILL);
  (void)waitpid(first, nullptr, 0);
  _exit(0);
}

// Receives one request and its descriptors; false at the end of the stream.
bool receive(int socket, std::string& said, int* fds) {
  char buffer[65536];
  iovec part{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * passed)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t length;
  do {
    length = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  said.assign(buffer, static_cast<std::size_t>(length));
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int) * passed))
    return false;
  std::memcpy(fds, CMSG_DATA(header), sizeof(int) * passed);
  return true;
}

// Sends a request and its descriptors.
bool send_request(int socket, const std::string& said, const int* fds) {
  iovec part{const_cast<char*>(said.data()), said.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * passed)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * passed);
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * passed);
  return sendmsg(socket, &message, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(said.size());
}

// In the holder's process, just forked: enters a mount namespace, inside a
// user namespace when not root, and serves. Where this process cannot make
// the user namespace because it has threads (an emulator's), util-linux's
// unshare makes both and starts the sandbox command inside, to serve.
[[noreturn]] void hold(int socket) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      tell(socket, unsupported_here,
           cannot_make + system_error("unshare(CLONE_NEWNS)"));
      _exit(1);
    }
  } else if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (!support::write_file("/proc/self/setgroups", "deny") ||
        !support::write_file("/proc/self/uid_map",
                             "0 " + std::to_string(uid) + " 1") ||
        !support::write_file("/proc/self/gid_map",
                             "0 " + std::to_string(gid) + " 1")) {
      tell(socket, unsupported_here,
           cannot_make + system_error("cannot map the user namespace"));
      _exit(1);
    }
  } else if (errno == EINVAL) {
    const std::string sandbox = sandbox_binary();
    if (access(sandbox.c_str(), X_OK) != 0) {
      tell(socket, set_up_failed,
           system_error("cannot run " + sandbox +
                        ", which holds the box in a namespace that "
                        "util-linux's unshare makes"));
      _exit(1);
    }
    std::vector<std::string> command = {"unshare", "--user", "--map-root-user",
                                        "--mount", "--"};
    const std::vector<std::string> target = target_command(sandbox);
    command.insert(command.end(), target.begin(), target.end());
    command.insert(command.end(), {"--serve-box", std::to_string(socket)});
    std::vector<char*> argv = support::argv_of(command);
    if (fcntl(socket, F_SETFD, 0) == 0) execvp(argv[0], argv.data());
    tell(socket, unsupported_here,
         cannot_make +
             system_error("a process with threads cannot make a user "
                          "namespace, and util-linux's unshare cannot run"));
    _exit(1);
  } else {
    tell(socket, unsupported_here,
         cannot_make + system_error("unshare(CLONE_NEWUSER | CLONE_NEWNS)"));
    _exit(1);
  }
  _exit(serve_box(socket));
}

// A millisecond clock that a 32-bit target does not overflow.
std::int64_t now_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<std::int64_t>(now.tv_sec) * 1000 +
         static_cast<std::int64_t>(now.tv_nsec) / 1000000;
}

// The signals ignored in this process, and those it blocks, as bits.
void signals_here(Request& request) {
  sigset_t blocked;
  (void)sigprocmask(SIG_BLOCK, nullptr, &blocked);  // only reads
  for (int signal_number = 1; signal_number < 64; ++signal_number) {
    struct sigaction action {};
    const std::uint64_t bit = std::uint64_t{1} << signal_number;
    if (sigaction(signal_number, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN)
      request.ignored |= bit;
    if (sigismember(&blocked, signal_number) == 1) request.blocked |= bit;
  }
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

std::string sandbox_binary() {
  const char* given = std::getenv("CPU_MONITOR_SANDBOX");
  return given != nullptr && *given != '\0' ? given : CPU_MONITOR_SANDBOX_PATH;
}

std::string scratch_root() {
  // Made once for each process, and held until it ends: a process forked
  // from one that has a box makes its own, and leaves the other's alone.
  static Box box;
  static pid_t owner = 0;
  if (owner != getpid()) {
    if (box.socket >= 0) (void)close(box.socket);  // the other's, unused
    box = make_box({});
    owner = getpid();
  }
  if (box.error.empty()) return box.root;
  return box.unsupported ? "/tmp" : "";
}

int serve_box(int socket) {
  // A signal for the command is passed on by the run's starter; the
  // terminal's reach the command itself. The runs are reaped as they end.
  for (const int signal_number : passed_on_signals)
    (void)signal(signal_number, SIG_IGN);  // valid by design
  (void)signal(SIGCHLD, SIG_IGN);
  // Nothing mounted here may leak back into the machine's namespace; the
  // box's file system is the only one of its kind, and goes with the last
  // process of the namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    tell(socket, set_up_failed, system_error("cannot make / private"));
    return 1;
  }
  if (mount("cpu-monitor-box", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") != 0) {
    tell(socket, set_up_failed, system_error("cannot mount the box on /tmp"));
    return 1;
  }
  const pid_t holder = getpid();
  tell(socket, holder_ready);
  std::string said;
  int fds[passed];
  while (receive(socket, said, fds)) {
    Request request;
    if (!decode(said, request)) {
      tell(fds[channel_fd], set_up_failed, "the request makes no sense");
    } else if (fork() == 0) {
      (void)close(socket);  // the holder's
      run(holder, request, fds);
    }
    // The run has its own copies, or there is no run.
    for (const int fd : fds) (void)close(fd);
  }
  return 0;
}

Box make_box(const Setup& setup) {
  Box box;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    box.error = system_error("socketpair");
    return box;
  }
  // Buffered output would otherwise be written twice, by both processes; a
  // failure here is the caller's own output's, not the holder's.
  (void)std::fflush(nullptr);
  const pid_t parent = getpid();
  box.holder = fork();
  if (box.holder < 0) {
    box.error = system_error("fork");
    (void)close(ends[0]);
    (void)close(ends[1]);
    return box;
  }
  if (box.holder == 0) {
    (void)close(ends[0]);  // the caller's end
    if (!die_with_parent(parent)) _exit(1);
    hold(ends[1]);
  }
  (void)close(ends[1]);  // the holder's end
  box.socket = ends[0];
  const std::string news = hear(box.socket);
  if (news.empty() || news[0] != holder_ready) {
    if (news.empty()) {
      // util-linux's unshare said why, on standard error, and exits with 1.
      int status = 0;
      (void)waitpid(box.holder, &status, 0);
      box.holder = -1;
      box.unsupported = WIFEXITED(status) && WEXITSTATUS(status) == 1;
      box.error = box.unsupported
                      ? std::string(cannot_make) + "util-linux's unshare failed"
                      : "the box's holder ended with wait status " +
                            std::to_string(status);
    } else {
      box.unsupported = news[0] == unsupported_here;
      box.error = news.substr(1);
    }
    return box;
  }
  // The holder's /tmp is the box's file system.
  box.root = "/proc/" + std::to_string(box.holder) + "/root/tmp";
  box.tmp = box.root + "/tmp";
  // Where the monitor's copy is mounted: the part of its path below /tmp,
  // in the box's /tmp.
  const std::string monitor_mount_point =
      box.tmp + std::string(monitor_folder).substr(std::strlen("/tmp"));
  // The folders must be reachable by nobody for the unprivileged runs.
  if (!make_folder(box.tmp, 01777) || !make_folder(monitor_mount_point) ||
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

namespace {

// What the holder is asked for, for `setup` over `box`.
Request request_for(const Box& box, const Setup& setup) {
  Request request;
  request.read_only_tmp = setup.read_only_tmp;
  request.tmp_inodes_past_32_bits = setup.tmp_inodes_past_32_bits;
  request.unprivileged = setup.unprivileged;
  request.umask = setup.umask;
  request.out = setup.out;
  request.mounts = box.mounts;
  request.command = setup.command;
  if (request.command.empty()) {
    request.command = monitor_command();
    request.command.insert(request.command.end(), setup.arguments.begin(),
                           setup.arguments.end());
  }
  signals_here(request);
  return request;
}

// Whether a run of `setup` can be asked for over `box`; if not, `child`
// says why.
bool may_start(const Box& box, const Setup& setup, Child& child) {
  if (!box.error.empty()) {
    child.error = box.error;
    child.unsupported = box.unsupported;
  } else if (setup.unprivileged && geteuid() != 0) {
    child.error = "running as another user needs root";
    child.unsupported = true;
  }
  return child.error.empty();
}

// The run's first news: that the command started, or why it did not.
void take_start_news(const std::string& news, Child& child) {
  if (news.empty()) {
    child.error = "the run ended before its command started";
    return;
  }
  if (news[0] == command_started) return;
  child.unsupported = news[0] == unsupported_here;
  std::string why = news.substr(1);
  if (news[0] == cannot_run) {
    child.exec_errno = static_cast<int>(support::number_at(why.c_str()));
    why = why.substr(why.find(':') + 1);
  }
  child.error = why;
}

}  // namespace

Child start(const Box& box, const Setup& setup, bool capture) {
  Child child;
  if (!may_start(box, setup, child)) return child;
  const Request request = request_for(box, setup);

  int channel[2];
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int fds[passed];
  const auto open_stream = [](int fd, int flags) {
    // A stream that this process has closed is /dev/null for the command.
    return fcntl(fd, F_GETFD) >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3)
                                   : open("/dev/null", flags | O_CLOEXEC);
  };
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    child.error = system_error("socketpair");
    return child;
  }
  if (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) {
    child.error = system_error("pipe2");
    return child;
  }
  fds[channel_fd] = channel[1];
  fds[in_fd] = capture ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                       : open_stream(0, O_RDONLY);
  fds[out_fd] = capture ? out[1] : open_stream(1, O_WRONLY);
  fds[err_fd] = capture ? err[1] : open_stream(2, O_WRONLY);
  fds[folder_fd] = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  fds[monitor_fd] = open(monitor_binary().c_str(), O_RDONLY | O_CLOEXEC);
  bool sent = false;
  if (fds[monitor_fd] < 0) {
    child.error = system_error("cannot open " + monitor_binary());
  } else if (fds[in_fd] < 0 || fds[out_fd] < 0 || fds[err_fd] < 0 ||
             fds[folder_fd] < 0) {
    child.error = system_error("cannot open the command's streams and folder");
  } else if (!send_request(box.socket, encode(request), fds)) {
    child.error = system_error("cannot ask the box's holder for a run");
  } else {
    sent = true;
  }
  // The run has its own copies; closing this process's loses nothing.
  for (const int fd : fds) {
    if (fd >= 0) (void)close(fd);
  }
  child.channel = channel[0];
  child.out = out[0];
  child.err = err[0];
  if (sent) take_start_news(hear(child.channel), child);
  if (!child.error.empty()) {
    for (int* fd : {&child.channel, &child.out, &child.err}) {
      if (*fd >= 0) (void)close(*fd);  // reading ends lose nothing
      *fd = -1;
    }
  }
  return child;
}

bool pass_on(int channel, int signal_number) {
  const char byte = static_cast<char>(signal_number);
  return send(channel, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

namespace {

// Reads what is there of a captured stream into `sink`; at its end, or on
// an error, closes it.
void drain(pollfd& stream, std::string& sink) {
  if (stream.fd < 0 || stream.revents == 0) return;
  char buffer[4096];
  const ssize_t length = read(stream.fd, buffer, sizeof buffer);
  if (length > 0) {
    sink.append(buffer, static_cast<std::size_t>(length));
  } else if (length == 0 || errno != EINTR) {
    (void)close(stream.fd);  // a reading end loses nothing
    stream.fd = -1;
  }
}

// Takes the run's news from its channel: the wait status it ended with
// goes to `status`, and the channel closes after it, or at its end.
void hear_end(pollfd& channel, int& status) {
  if (channel.fd < 0 || channel.revents == 0) return;
  const std::string news = hear(channel.fd);
  if (!news.empty() && news[0] == command_ended)
    status = static_cast<int>(support::number_at(news.c_str() + 1));
  if (news.empty() || news[0] == command_ended) {
    (void)close(channel.fd);
    channel.fd = -1;
  }
}

}  // namespace

Result finish(Child& child, int seconds) {
  Result result;
  const std::int64_t deadline = now_ms() + std::int64_t{seconds} * 1000;
  pollfd fds[3] = {{child.out, POLLIN, 0},
                   {child.err, POLLIN, 0},
                   {child.channel, POLLIN, 0}};
  int status = -1;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    const std::int64_t left = deadline - now_ms();
    const int ready = left <= 0 ? 0 : poll(fds, 3, static_cast<int>(left));
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    if (ready < 0 && errno != EINTR) break;  // EINTR: a signal passed on
    if (ready < 0) continue;
    drain(fds[0], result.out);
    drain(fds[1], result.err);
    hear_end(fds[2], status);
  }
  // Closing the channel kills whatever of the run is left.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) (void)close(fd.fd);
  }
  child.channel = child.out = child.err = -1;
  if (!result.timed_out && status >= 0) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

void remove_box(const Box& box) {
  if (box.socket >= 0) (void)close(box.socket);  // nothing is left to say
  if (box.holder > 0) {
    (void)kill(box.holder, SIGKILL);
    (void)waitpid(box.holder, nullptr, 0);
  }
}

}  // namespace sandbox
