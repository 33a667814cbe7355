// The sandbox command, as a user starts it: from any folder, on a terminal,
// ended by a signal or killed; and the sandbox of the tests, killed with
// the test that uses it.
#include "sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

constexpr const char* normal_output =
    "CPU temperature: 45 C\n"
    "CPU frequency: 1.800000 GHz\n"
    "value one received: 45\n";

// What the sandbox says when this machine cannot make its namespace.
constexpr const char* unsupported = "cannot make the namespace here";

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // its standard output and error, together
};

// Starts the sandbox command with `arguments` in the folder `folder`, with
// `environment` in place of this process's, when it is given.
Spawned spawn_sandbox(const std::string& folder,
                      const std::vector<std::string>& arguments,
                      char** environment = environ, bool input_closed = false) {
  std::vector<std::string> command =
      sandbox::target_command(sandbox::sandbox_binary());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = support::argv_of(command);
  int out[2];
  Spawned spawned;
  if (pipe2(out, O_CLOEXEC) != 0) return spawned;
  (void)std::fflush(nullptr);  // or both processes write what is buffered
  const pid_t parent = getpid();
  spawned.pid = fork();
  if (spawned.pid == 0) {
    // A test killed before it has ended the sandbox takes it along.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent ||
        dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 ||
        chdir(folder.c_str()) != 0 || (input_closed && close(0) != 0))
      _exit(125);
    execvpe(argv[0], argv.data(), environment);
    _exit(127);
  }
  (void)close(out[1]);  // the child has its own copy
  if (spawned.pid < 0) {
    (void)close(out[0]);
    return spawned;
  }
  spawned.out = out[0];
  return spawned;
}

// Reads one line of the spawned command's output.
std::string read_line(int fd) {
  std::string line;
  char byte;
  while (read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

// Waits at most `seconds` for the process; its wait status, or -1 when it
// had to be killed.
int wait_for(pid_t pid, int seconds) {
  timespec pause{0, 10000000};
  int status = 0;
  for (int tries = 0; tries < seconds * 100; ++tries) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    (void)nanosleep(&pause, nullptr);  // a shorter pause only looks sooner
  }
  (void)kill(pid, SIGKILL);
  (void)waitpid(pid, &status, 0);
  return -1;
}

// The process's parent and state, from /proc; a state of 0 when it is gone.
std::pair<pid_t, char> parent_and_state(pid_t pid) {
  const std::string stat =
      support::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name, in parentheses, may hold anything; the state and the parent
  // follow its last parenthesis.
  const std::size_t after = stat.rfind(')');
  if (after == std::string::npos || after + 4 >= stat.size()) return {0, 0};
  return {static_cast<pid_t>(support::number_at(stat.c_str() + after + 4)),
          stat[after + 2]};
}

// The process of `tree` whose PID in the innermost of its PID namespaces
// is `inner`, as the machine knows it; 0 when there is none.
pid_t outer_pid_of(const std::vector<pid_t>& tree, pid_t inner) {
  for (const pid_t pid : tree) {
    const std::string status =
        support::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("NSpid:");
    if (at == std::string::npos) continue;
    // The PIDs in each namespace, the machine's first; the next line's
    // name ends the numbers.
    std::vector<long> pids;
    const char* next = status.c_str() + at + 6;
    for (char* end = nullptr;; next = end) {
      const long number = std::strtol(next, &end, 10);
      if (end == next) break;
      pids.push_back(number);
    }
    if (pids.size() >= 2 && pids.back() == inner) return pid;
  }
  return 0;
}

// The process `root` and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {root};
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(support::number_at(entry->d_name));
    if (pid > 0) children.emplace(parent_and_state(pid).first, pid);
  }
  (void)closedir(proc);  // read-only: nothing can be lost
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// A process that has ended holds no namespace and no file, even while its
// parent has yet to reap it.
bool gone(pid_t pid) {
  const char state = parent_and_state(pid).second;
  return state == 0 || state == 'Z';
}

// Waits at most `seconds` for every process of `tree` to end; those left.
std::vector<pid_t> left_of(const std::vector<pid_t>& tree, int seconds) {
  std::vector<pid_t> left = tree;
  timespec pause{0, 10000000};
  for (int tries = 0; tries < seconds * 100 && !left.empty(); ++tries) {
    std::erase_if(left, gone);
    if (!left.empty()) (void)nanosleep(&pause, nullptr);  // looks again
  }
  return left;
}

// The names and commands of processes, for a failure's message.
std::string describe(const std::vector<pid_t>& pids) {
  std::string said;
  for (const pid_t pid : pids) {
    std::string command =
        support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    said += std::to_string(pid) + ": " + command + "\n";
  }
  return said;
}

// A shell command that prints its process's number in its own PID
// namespace, leaves `sleep 47` running below it, and waits: on the signal
// named $0 it prints "caught" and exits with 7.
const char* const waiting_shell =
    "trap 'echo caught; exit 7' $0; sleep 47 & "
    "read -r pid rest </proc/self/stat; echo $pid; wait";
// The same, where the command then becomes `sleep 31`, which the signal
// kills.
const char* const sleeping_shell =
    "sleep 47 & read -r pid rest </proc/self/stat; echo $pid; exec sleep 31";

// No core file of a test's command is wanted, wherever it runs.
void forbid_core_files() {
  const rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
}

TEST(SandboxCommand, RunsTheMonitorFromAnyFolder) {
  const std::string sibling = support::make_scratch();
  ASSERT_NE(sibling, "");
  for (const std::string& folder : {std::string("/"), sibling}) {
    SCOPED_TRACE(folder);
    const Spawned spawned =
        spawn_sandbox(folder, {"--temp", "45300", "--frequency", "1800000"});
    ASSERT_GE(spawned.pid, 0);
    const std::string said = support::read_all(spawned.out);
    (void)close(spawned.out);  // a reading end loses nothing
    const int status = wait_for(spawned.pid, 60);
    if (said.find(unsupported) != std::string::npos) {
      support::remove_scratch(sibling);
      GTEST_SKIP() << said;
    }
    EXPECT_EQ(said, normal_output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  support::remove_scratch(sibling);
}

TEST(SandboxCommand, CommandSeesItsOwnProcessesAndStreams) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool input_closed;
    const char* said;
  } cases[] = {
      // As the benchmark reads the peak memory of what it starts: a PID
      // the command knows names that process in /proc, not another of the
      // machine's. Before its exec the child's command line is the shell's,
      // which names sleep too; another process of the machine's is not
      // likely to.
      {"a child in /proc",
       {"--", "sh", "-c",
        "sleep 30 & grep -q sleep /proc/$!/cmdline && echo found; kill $!"},
       false,
       "found\n"},
      // Not a descriptor of the sandbox's own that took the free number.
      {"a closed standard input",
       {"--", "readlink", "/proc/self/fd/0"},
       true,
       "/dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Spawned spawned =
        spawn_sandbox("/", c.arguments, environ, c.input_closed);
    ASSERT_GE(spawned.pid, 0);
    const std::string said = support::read_all(spawned.out);
    (void)close(spawned.out);  // a reading end loses nothing
    const int status = wait_for(spawned.pid, 60);
    if (said.find(unsupported) != std::string::npos) GTEST_SKIP() << said;
    EXPECT_EQ(said, c.said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(SandboxCommand, SignalEndsTheCommandsTreeAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(forbid_core_files());
  // A signal sent to the sandbox alone reaches the command: one that
  // catches it exits with its own status, which the sandbox gives; one that
  // dies of it has the sandbox then die of it too. SIGKILL ends the sandbox
  // at once. Either way what the command left running ends with it.
  const struct {
    const char* name;
    int number;
    bool caught;
  } cases[] = {{"TERM", SIGTERM, true}, {"TERM", SIGTERM, false},
               {"INT", SIGINT, true},   {"INT", SIGINT, false},
               {"HUP", SIGHUP, true},   {"HUP", SIGHUP, false},
               {"QUIT", SIGQUIT, true}, {"QUIT", SIGQUIT, false},
               {"KILL", SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.caught ? ", caught" : ""));
    const bool caught = c.caught;
    const Spawned spawned = spawn_sandbox(
        "/",
        {"--", "sh", "-c", caught ? waiting_shell : sleeping_shell, c.name});
    ASSERT_GE(spawned.pid, 0);
    const std::string first = read_line(spawned.out);
    if (first.find(unsupported) != std::string::npos) {
      (void)close(spawned.out);
      (void)wait_for(spawned.pid, 60);
      GTEST_SKIP() << first;
    }
    // It says its PID in its own namespace; the test needs the machine's.
    const pid_t command =
        outer_pid_of(tree_of(spawned.pid),
                     static_cast<pid_t>(support::number_at(first.c_str())));
    ASSERT_GT(command, 0) << first;
    // The box is there, as the command sees it.
    EXPECT_EQ(support::read_file("/proc/" + std::to_string(command) +
                                 "/root/sys/class/thermal/thermal_zone0/temp"),
              "45300\n");
    const std::vector<pid_t> tree = tree_of(spawned.pid);
    std::vector<pid_t> sleeps;
    for (const pid_t pid : tree) {
      if (support::read_file("/proc/" + std::to_string(pid) + "/cmdline") ==
          std::string("sleep\0"
                      "47\0",
                      9))
        sleeps.push_back(pid);
    }
    ASSERT_EQ(sleeps.size(), 1U) << describe(tree);

    ASSERT_EQ(kill(spawned.pid, c.number), 0);
    const int status = wait_for(spawned.pid, 30);
    // Nothing of the run is left: no process, and so no namespace that
    // holds the box's file system.
    const std::vector<pid_t> left = left_of(tree, 10);
    EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
    for (const pid_t pid : left) (void)kill(pid, SIGKILL);
    // Once every writer is gone, the output reaches its end. An emulated
    // sandbox's emulator tells of the signal it died of.
    std::string said = support::read_all(spawned.out);
    said = said.substr(0, said.find("qemu: uncaught target signal"));
    EXPECT_EQ(said, caught ? "caught\n" : "");
    (void)close(spawned.out);
    ASSERT_NE(status, -1) << "the sandbox did not end";
    if (caught) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.number)
          << status;
    }
  }
}

TEST(SandboxCommand, ExitStatusTellsWhatEnded) {
  ASSERT_NO_FATAL_FAILURE(forbid_core_files());
  const std::string no_monitor = "CPU_MONITOR_BINARY=/nonexistent/cpu-monitor";
  std::vector<char*> environment;
  // In place of one that is set already, as on a board.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "CPU_MONITOR_BINARY=", 19) != 0)
      environment.push_back(*variable);
  }
  environment.push_back(const_cast<char*>(no_monitor.c_str()));
  environment.push_back(nullptr);
  // As env(1) and timeout(1) give them.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool without_monitor;
    int exit_status;
    const char* said;  // a part of what it prints
  } cases[] = {
      {"the command's own status", {"--", "sh", "-c", "exit 3"}, false, 3, ""},
      {"the command's own 125", {"--", "sh", "-c", "exit 125"}, false, 125, ""},
      {"a command that is not found",
       {"--", "/nonexistent/command"},
       false,
       127,
       "cannot run /nonexistent/command: No such file or directory"},
      {"a command that cannot run",
       {"--", "/"},
       false,
       126,
       "cannot run /: Permission denied"},
      {"a command killed by SIGSEGV",
       {"--", "sh", "-c", "kill -SEGV $$"},
       false,
       128 + SIGSEGV,
       ""},
      {"a command killed by a SIGTERM of its own",
       {"--", "sh", "-c", "kill -TERM $$"},
       false,
       128 + SIGTERM,
       ""},
      {"a wrong argument", {"--temp"}, false, 125, "usage: "},
      {"a sandbox that cannot start the monitor",
       {},
       true,
       125,
       "cannot open /nonexistent/cpu-monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Spawned spawned = spawn_sandbox(
        "/", c.arguments, c.without_monitor ? environment.data() : environ);
    ASSERT_GE(spawned.pid, 0);
    const std::string said = support::read_all(spawned.out);
    (void)close(spawned.out);  // a reading end loses nothing
    const int status = wait_for(spawned.pid, 60);
    if (said.find(unsupported) != std::string::npos) GTEST_SKIP() << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << said;
  }
}

// The context switches of every thread of `pids`.
long switches_of(const std::vector<pid_t>& pids) {
  long switches = 0;
  for (const pid_t pid : pids) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) continue;
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const std::string status =
          support::read_file(tasks + "/" + entry->d_name + "/status");
      for (const char* key :
           {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const std::size_t at = status.find(key);
        if (at != std::string::npos)
          switches +=
              support::number_at(status.c_str() + at + std::strlen(key));
      }
    }
    (void)closedir(folder);  // read-only: nothing can be lost
  }
  return switches;
}

TEST(SandboxCommand, WaitsForTheCommandWithoutLookingAgainAndAgain) {
  // A sandbox that looked every few milliseconds would wake hundreds of
  // times in two seconds; one that blocks wakes only for what happens.
  const Spawned spawned =
      spawn_sandbox("/", {"--", "sh", "-c", "echo started; exec sleep 3"});
  ASSERT_GE(spawned.pid, 0);
  const std::string first = read_line(spawned.out);
  if (first.find(unsupported) != std::string::npos) {
    (void)close(spawned.out);
    (void)wait_for(spawned.pid, 60);
    GTEST_SKIP() << first;
  }
  ASSERT_EQ(first, "started");
  const timespec settle{0, 300000000};
  (void)nanosleep(&settle, nullptr);  // the end of the start
  const std::vector<pid_t> tree = tree_of(spawned.pid);
  const long before = switches_of(tree);
  const timespec watch{2, 0};
  (void)nanosleep(&watch, nullptr);  // the time watched
  const long woken = switches_of(tree) - before;
  EXPECT_EQ(support::read_all(spawned.out), "");
  (void)close(spawned.out);
  const int status = wait_for(spawned.pid, 30);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(woken, 40) << "the sandbox's " << tree.size()
                       << " processes woke that often in two seconds";
}

// Reads from the terminal's master until `wanted` has come, for at most
// `seconds`; what came.
std::string read_terminal(int master, const std::string& wanted, int seconds) {
  std::string text;
  pollfd ready{master, POLLIN, 0};
  while (text.find(wanted) == std::string::npos &&
         poll(&ready, 1, seconds * 1000) > 0) {
    char buffer[256];
    const ssize_t length = read(master, buffer, sizeof buffer);
    if (length <= 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  return text;
}

// A shell of its own, in the process just forked: a session on
// `terminal`, with `argv` as its foreground job, whose stops and end it
// reports on `report`.
[[noreturn]] void act_as_shell(const std::string& terminal,
                               std::vector<char*>& argv, int report) {
  // A test killed before its end takes its shell along.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(1);
  // Writes from a background job stop it, as after `stty tostop`.
  const int tty = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR);
  termios modes{};
  if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0 || tcgetattr(tty, &modes) != 0)
    _exit(1);
  modes.c_lflag |= TOSTOP | ISIG;
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(tty, TCSANOW, &modes) != 0) _exit(1);
  (void)signal(SIGTTOU, SIG_IGN);  // a shell's, to hand the terminal over
  const pid_t job = fork();
  if (job == 0) {
    if (setpgid(0, 0) != 0 || tcsetpgrp(tty, getpid()) != 0 ||
        dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0)
      _exit(1);
    (void)signal(SIGTTOU, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  (void)setpgid(job, job);  // fails only if the job has done it itself
  int status = 0;
  while (waitpid(job, &status, WUNTRACED) == job) {
    const std::string said = WIFSTOPPED(status)
                                 ? "stopped\n"
                                 : "ended " + std::to_string(status) + "\n";
    if (write(report, said.data(), said.size()) < 0) _exit(1);
    if (!WIFSTOPPED(status)) _exit(0);
  }
  _exit(1);
}

TEST(SandboxCommand, CommandIsInTheForegroundOfTheTerminal) {
  // A shell of its own: a session on a new terminal, with the sandbox as
  // its foreground job, whose stops and end it reports.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::vector<std::string> command =
      sandbox::target_command(sandbox::sandbox_binary());
  for (const char* word :
       {"--", "sh", "-c",
        "read -r pid rest </proc/self/stat; echo $pid; read -r line; "
        "echo \"got $line\""})
    command.emplace_back(word);
  std::vector<char*> argv = support::argv_of(command);
  (void)std::fflush(nullptr);  // or both processes write what is buffered
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) act_as_shell(terminal, argv, report[1]);
  (void)close(report[1]);
  // The command writes to the terminal under tostop: only a foreground job
  // may.
  const std::string first = read_terminal(master, "\n", 60);
  if (first.find(unsupported) != std::string::npos) {
    (void)kill(shell, SIGKILL);
    (void)waitpid(shell, nullptr, 0);
    GTEST_SKIP() << first;
  }
  // It says its PID in its own namespace; the test needs the machine's.
  const pid_t command_pid = outer_pid_of(
      tree_of(shell), static_cast<pid_t>(support::number_at(first.c_str())));
  EXPECT_GT(command_pid, 0) << "the command could not write: " << first;
  if (command_pid > 0) {
    // Ctrl-Z stops the command with the sandbox.
    ASSERT_EQ(write(master, "\x1a", 1), 1);
    pollfd stopped{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&stopped, 1, 30000), 1) << "Ctrl-Z stopped no job";
    EXPECT_EQ(read_line(report[0]), "stopped");
    // The terminal stops the whole job at once, but on one core the command
    // may not have run since to take its stop: it gets a while to do so.
    char state = parent_and_state(command_pid).second;
    for (int tries = 0; state != 'T' && tries < 500; ++tries) {
      (void)usleep(10000);
      state = parent_and_state(command_pid).second;
    }
    EXPECT_EQ(state, 'T') << "the command is not stopped";
    // As `fg` does: the job goes on, reading from the terminal.
    EXPECT_EQ(kill(-getpgid(command_pid), SIGCONT), 0);
    ASSERT_EQ(write(master, "on\n", 3), 3);
    EXPECT_NE(read_terminal(master, "got on", 30).find("got on"),
              std::string::npos);
    EXPECT_EQ(read_line(report[0]), "ended 0");
  }
  // Done with, or stuck: the shell and its job go.
  for (const pid_t pid : tree_of(shell)) (void)kill(pid, SIGKILL);
  (void)waitpid(shell, nullptr, 0);
  (void)close(report[0]);
  (void)close(master);
}

TEST(SandboxLibrary, KilledStarterLeavesNothingBehind) {
  // A test that ctest's timeout kills: a copy of this process, with a run
  // of the box's under way.
  int said[2];
  ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
  (void)std::fflush(nullptr);  // or both processes write what is buffered
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // Killed here, or with this test if it is killed first.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(1);
    sandbox::Setup setup;
    setup.command = {"sh", "-c", waiting_shell, "TERM"};
    const sandbox::Box box = sandbox::make_box(setup);
    sandbox::Child child = sandbox::start(box, setup, true);
    // A scratch folder of the test's, as the unit tests make them.
    const std::string scratch = support::make_scratch();
    const std::string line =
        (child.error.empty() ? read_line(child.out) : child.error) + "\n" +
        scratch + "\n";
    if (write(said[1], line.data(), line.size()) < 0) _exit(1);
    (void)pause();  // until killed
    _exit(1);
  }
  (void)close(said[1]);
  const std::string first = read_line(said[0]);
  const std::string scratch = read_line(said[0]);
  (void)close(said[0]);
  const std::vector<pid_t> tree = tree_of(starter);
  // Found while it runs: what the command said is its PID in its own
  // namespace.
  const pid_t command =
      outer_pid_of(tree, static_cast<pid_t>(support::number_at(first.c_str())));
  (void)kill(starter, SIGKILL);
  (void)waitpid(starter, nullptr, 0);
  if (first.find(unsupported) != std::string::npos) GTEST_SKIP() << first;
  ASSERT_GT(command, 0) << "the command, " << first << ", is not in the run:\n"
                        << describe(tree);
  EXPECT_GE(tree.size(), 6U) << "not the whole run:\n" << describe(tree);
  const std::vector<pid_t> left = left_of(tree, 10);
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  for (const pid_t pid : left) (void)kill(pid, SIGKILL);
  ASSERT_NE(scratch, "");
  struct stat there {};
  EXPECT_NE(stat(scratch.c_str(), &there), 0) << scratch << " is left behind";
  support::remove_scratch(scratch);  // when it is, for the next run
}

}  // namespace
