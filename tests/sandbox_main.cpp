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
// the monitor is at /tmp/.cpu-monitor-sandbox/cpu-monitor.
//
// The command runs as env(1) would run it: with this process's standard
// streams, in its process group, so in the foreground of a terminal. A
// SIGINT, SIGTERM, SIGHUP or SIGQUIT sent to the sandbox is passed on to the
// command; one from the terminal reaches the command directly. The command
// is the first process but one of a PID namespace of its own, and the
// staged files lie on a file system that exists only in the sandbox's
// namespaces: when the command ends, or the sandbox is killed however it
// is, the command's whole tree ends and the files are gone.
//
// Exit status, as env(1)'s: 125 when the sandbox itself failed (a wrong
// argument too), 126 when the command was found but could not be run, 127
// when it was not found, 128+N when the command was killed by signal N,
// otherwise the command's own. When that signal N was sent to the sandbox,
// the sandbox then dies of it too, which a shell shows as 128+N as well.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sandbox.hpp"

namespace {

constexpr int sandbox_failed = 125;
constexpr int cannot_run = 126;
constexpr int not_found = 127;

volatile sig_atomic_t channel = -1;  // -1 until the command starts
volatile sig_atomic_t received = 0;  // the last signal this process got
volatile sig_atomic_t unsent = 0;    // one that came before the command

// A signal from the terminal has reached the command already: it is in
// this process's group, in the foreground. Any other is passed on.
void on_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  received = signal_number;
  if (info->si_code == SI_KERNEL) return;
  if (channel < 0 || !sandbox::pass_on(channel, signal_number))
    unsent = signal_number;
}

// Dies of `signal_number`, without a core dump of the sandbox's own.
void die_of(int signal_number) {
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);   // at worst a core is written
  (void)signal(signal_number, SIG_DFL);  // valid by design
  sigset_t set;
  (void)sigemptyset(&set);
  (void)sigaddset(&set, signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);  // valid by design
  (void)raise(signal_number);
}

// Reads the arguments into `setup`; false when they make no sense.
bool parse(int argc, char** argv, sandbox::Setup& setup) {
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
      return false;
    }
  }
  for (; i < argc; ++i) setup.command.emplace_back(argv[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard stream that the caller closed is /dev/null for the command.
  // It is opened first, before a descriptor of the sandbox's own could take
  // its number and so reach the command in its place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 &&
        open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      return sandbox_failed;
  }
  // The holder of a box whose namespace util-linux's unshare made.
  if (argc == 3 && std::strcmp(argv[1], "--serve-box") == 0)
    return sandbox::serve_box(
        static_cast<int>(std::strtol(argv[2], nullptr, 10)));

  sandbox::Setup setup;
  if (!parse(argc, argv, setup)) {
    std::fprintf(stderr,
                 "usage: %s [--temp MILLIDEGREES | --no-temp] "
                 "[--frequency KILOHERTZ | --no-frequency] "
                 "[-- COMMAND [ARGUMENT...]]\n"
                 "exit status: 125 if the sandbox failed, 126 if COMMAND "
                 "cannot run, 127 if it is not found, 128+N if it was "
                 "killed by signal N, else COMMAND's own\n",
                 argv[0]);
    return sandbox_failed;
  }

  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO;
  (void)sigemptyset(&action.sa_mask);
  for (const int signal_number : sandbox::passed_on_signals) {
    struct sigaction before {};
    // A signal that the caller ignores, as a shell does for a background
    // job's SIGINT, stays ignored, for the command too, as under env.
    if (sigaction(signal_number, nullptr, &before) == 0 &&
        before.sa_handler != SIG_IGN)
      (void)sigaction(signal_number, &action, nullptr);  // valid by design
  }

  const sandbox::Box box = sandbox::make_box(setup);
  if (!box.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], box.error.c_str());
    sandbox::remove_box(box);
    return sandbox_failed;
  }
  sandbox::Child child = sandbox::start(box, setup, false);
  if (!child.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], child.error.c_str());
    sandbox::remove_box(box);
    if (child.exec_errno == 0) return sandbox_failed;
    return child.exec_errno == ENOENT ? not_found : cannot_run;
  }
  channel = child.channel;
  // A signal that came before the command had started is its too.
  if (unsent != 0) (void)sandbox::pass_on(child.channel, unsent);
  // Waits as long as the command runs: a benchmark may take minutes.
  const sandbox::Result result = sandbox::finish(child, 24 * 60 * 60);
  channel = -1;
  sandbox::remove_box(box);
  if (result.signal != 0) {
    if (result.signal == received) die_of(result.signal);
    return 128 + result.signal;
  }
  return result.exit_status < 0 ? sandbox_failed : result.exit_status;
}
