// cpu-monitor-sandbox: runs the monitor, or any command, against staged
// sensor readings and a private /tmp, for machines that have no sensors.
//
//   cpu-monitor-sandbox [--temp MILLIDEGREES | --no-temp]
//                       [--frequency KILOHERTZ | --no-frequency]
//                       [-- COMMAND [ARGUMENT...]]
//
// Without a command it runs the monitor ($CPU_MONITOR_BINARY, or the one
// built; under $CPU_MONITOR_EMULATOR, when set, in place of the build's).
// The command starts in the current folder. Inside, /tmp is the private
// one, so a file under the real /tmp is reached by a path relative to the
// current folder, which the command keeps, and not by its absolute path;
// the monitor is at /tmp/.cpu-monitor-sandbox/cpu-monitor. A SIGINT,
// SIGTERM, SIGHUP or SIGQUIT is passed on to the command, and the sandbox
// removes its files before it dies of the same signal.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.hpp"

namespace {

volatile sig_atomic_t command_group = 0;  // 0 until the command starts
volatile sig_atomic_t received = 0;

void pass_on(int signal_number) {
  received = signal_number;
  if (command_group > 0) (void)kill(-command_group, signal_number);
}

constexpr int passed_on[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

int main(int argc, char** argv) {
  sandbox::Setup setup;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "--no-temp") {
      setup.temp = {sandbox::Node::missing, {}};
    } else if (word == "--no-frequency") {
      setup.frequency = {sandbox::Node::missing, {}};
    } else if ((word == "--temp" || word == "--frequency") && i + 1 < argc) {
      sandbox::Staged& staged = word == "--temp" ? setup.temp : setup.frequency;
      staged = {sandbox::Node::text, std::string(argv[++i]) + "\n"};
    } else {
      std::fprintf(stderr,
                   "usage: %s [--temp MILLIDEGREES | --no-temp] "
                   "[--frequency KILOHERTZ | --no-frequency] "
                   "[-- COMMAND [ARGUMENT...]]\n",
                   argv[0]);
      return 2;
    }
  }
  for (; i < argc; ++i) setup.command.emplace_back(argv[i]);

  struct sigaction action {};
  action.sa_handler = pass_on;
  (void)sigemptyset(&action.sa_mask);
  for (const int signal_number : passed_on)
    (void)sigaction(signal_number, &action, nullptr);  // valid by design

  const sandbox::Box box = sandbox::make_box(setup);
  if (!box.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], box.error.c_str());
    sandbox::remove_box(box);
    return 125;
  }
  sandbox::Child child = sandbox::start(box, setup, false);
  if (!child.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], child.error.c_str());
    sandbox::remove_box(box);
    return 125;
  }
  command_group = child.pid;
  // A signal that came before the command had started is its too.
  if (received != 0) (void)kill(-child.pid, received);
  // Waits as long as the command runs: a benchmark may take minutes.
  const sandbox::Result result = sandbox::finish(child, 24 * 60 * 60);
  sandbox::remove_box(box);
  if (received != 0) {
    (void)signal(received, SIG_DFL);  // valid by design
    (void)raise(received);
  }
  return result.exit_status < 0 ? 125 : result.exit_status;
}
