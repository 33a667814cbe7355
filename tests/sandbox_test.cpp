// The sandbox command, as a user starts it: from any folder, and ended by a
// signal.
#include "sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace {

const std::string normal_output =
    "CPU temperature: 45 C\n"
    "CPU frequency: 1.800000 GHz\n"
    "value one received: 45\n";

// What the sandbox says when this machine cannot make its namespace.
constexpr const char* unsupported = "cannot make the namespace here";

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // its standard output and error, together
};

// Starts the sandbox command with `arguments` in the folder `folder`.
Spawned spawn_sandbox(const std::string& folder,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> command = sandbox::target_command(sandbox::sandbox_binary());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  Spawned spawned;
  if (pipe2(out, O_CLOEXEC) != 0) return spawned;
  posix_spawn_file_actions_t actions;
  const bool started =
      posix_spawn_file_actions_init(&actions) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out[1], 1) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out[1], 2) == 0 &&
      posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
      posix_spawnp(&spawned.pid, argv[0], &actions, nullptr, argv.data(),
                   environ) == 0;
  (void)posix_spawn_file_actions_destroy(&actions);  // fails only if unused
  (void)close(out[1]);  // the child has its own copy
  if (!started) {
    (void)close(out[0]);
    spawned.pid = -1;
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

// The sandbox folder whose private /tmp the process `pid` sees, by the
// source of its /tmp mount: /tmp/cpu-monitor-sandbox.XXXXXX.
std::string box_of(pid_t pid) {
  const std::string mounts =
      support::read_file("/proc/" + std::to_string(pid) + "/mountinfo");
  const std::string name = "cpu-monitor-sandbox.";
  for (std::size_t start = 0; start < mounts.size();) {
    std::size_t end = mounts.find('\n', start);
    if (end == std::string::npos) end = mounts.size();
    const std::string line = mounts.substr(start, end - start);
    start = end + 1;
    // The fourth field is the mount's source within its file system, the
    // fifth where it is mounted.
    if (line.find(" /tmp ") == std::string::npos) continue;
    const std::size_t at = line.find(name);
    if (at == std::string::npos) continue;
    return "/tmp/" + line.substr(at, name.size() + 6);
  }
  return {};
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

TEST(SandboxCommand, SignalEndsTheCommandAndLeavesNothingBehind) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const Spawned spawned =
        spawn_sandbox("/", {"--", "sh", "-c", "echo $$; exec sleep 31"});
    ASSERT_GE(spawned.pid, 0);
    const std::string first = read_line(spawned.out);
    if (first.find(unsupported) != std::string::npos) {
      (void)close(spawned.out);
      (void)wait_for(spawned.pid, 60);
      GTEST_SKIP() << first;
    }
    const pid_t command = static_cast<pid_t>(std::atoi(first.c_str()));
    ASSERT_GT(command, 0) << first;
    const std::string box = box_of(command);
    ASSERT_NE(box, "") << "no sandbox folder in the mounts of " << command;
    struct stat there {};
    ASSERT_EQ(stat(box.c_str(), &there), 0) << box;

    ASSERT_EQ(kill(spawned.pid, signal_number), 0);
    const int status = wait_for(spawned.pid, 30);
    const bool left_running = kill(command, 0) == 0;
    if (left_running) (void)kill(command, SIGKILL);
    EXPECT_FALSE(left_running) << "the command is still running";
    // Once every writer is gone, the output reaches its end.
    EXPECT_EQ(support::read_all(spawned.out), "");
    (void)close(spawned.out);
    ASSERT_NE(status, -1) << "the sandbox did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << status;
    EXPECT_NE(stat(box.c_str(), &there), 0) << box << " is left behind";
  }
}

}  // namespace
