// cpu-monitor-bench: the cost of one run of the monitor beside the cost of
// the same run written in plain C, of any process at all (/bin/true) and of
// reading the two sensor files with cat. Meant to run under
// tests/run-staged.sh, so that the sensor files hold staged readings and
// /tmp is private.
//
//   cpu-monitor-bench [--runs N] [--out DIR]
//                     [--emulator "QEMU ARGUMENT..."] NAME=PATH...
//
// Each NAME=PATH runs under the emulator given last before it (none after
// --emulator ""). A native command is measured for instructions retired
// (callgrind), system calls (strace), peak resident memory, and the median
// and minimum wall time over N runs, the commands taking turns so that a
// slow spell of the machine hits them all alike. A command under qemu-user
// is measured for the guest's instructions (one a translation block, its
// execution logged) and system calls (its -strace log) only: time and
// memory under an emulator say nothing of the target. A command whose name
// starts with "cpu-monitor" is set beside the one whose name is "plain C"
// followed by the same rest. Every command runs with one fixed environment,
// printed with the results. It measures and never judges: its exit status
// says only whether it could measure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sensors.hpp"

namespace {

// What every measured command gets for its environment, whatever the
// caller's: a locale changes what cat and the C library do at start-up.
const char* const fixed_environment[] = {"LC_ALL=C", "PATH=/usr/bin:/bin",
                                         nullptr};

struct Command {
  std::string name;
  std::vector<std::string> emulator;  // empty for a native command
  std::vector<std::string> argv;
  std::int64_t instructions = -1;
  std::int64_t syscalls = -1;
  std::int64_t peak_rss_kib = -1;
  std::vector<double> wall_us{};
};

struct Run {
  bool ok = false;
  double wall_us = 0;
};

std::string slurp(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      text.append(buffer, n);
    (void)std::fclose(file);  // read-only: nothing can be lost
  }
  return text;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The argument vector of `argv` as exec wants it, ended by a null pointer.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& word : argv)
    args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  return args;
}

// The emulator with `options` for itself, then the command.
std::vector<std::string> emulated(const Command& command,
                                  const std::vector<std::string>& options) {
  std::vector<std::string> argv = {command.emulator[0]};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), command.emulator.begin() + 1, command.emulator.end());
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  return argv;
}

double microseconds_between(const timespec& start, const timespec& end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
}

// Runs `argv` with its output thrown away and measures it.
Run run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args = c_argv(argv);
  posix_spawn_file_actions_t actions;
  Run run;
  if (posix_spawn_file_actions_init(&actions) != 0) return run;
  const bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null",
                                                      O_RDONLY, 0) == 0 &&
                     posix_spawn_file_actions_addopen(&actions, 1, "/dev/null",
                                                      O_WRONLY, 0) == 0 &&
                     posix_spawn_file_actions_addopen(&actions, 2, "/dev/null",
                                                      O_WRONLY, 0) == 0;
  timespec start{};
  timespec end{};
  (void)clock_gettime(CLOCK_MONOTONIC, &start);  // cannot fail for this clock
  pid_t pid = 0;
  if (ready && posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                            const_cast<char* const*>(fixed_environment)) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) {
      (void)clock_gettime(CLOCK_MONOTONIC, &end);
      run.ok = WIFEXITED(status);
      run.wall_us = microseconds_between(start, end);
    }
  }
  (void)posix_spawn_file_actions_destroy(&actions);  // fails only if unused
  return run;
}

// Peak resident memory of one run, in KiB, or -1. The kernel's own account
// (ru_maxrss) also counts the forking process, whose memory the child starts
// with; the high-water mark of the program's own address space is read from
// /proc instead, while the program is held at its exit.
std::int64_t peak_rss_kib(const std::vector<std::string>& argv) {
  std::vector<char*> args = c_argv(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
        dup2(null, 2) < 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 ||
        raise(SIGSTOP) != 0)
      _exit(126);
    execvpe(args[0], args.data(), const_cast<char* const*>(fixed_environment));
    _exit(127);
  }
  std::int64_t peak = -1;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
    return -1;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) !=
          0 ||
      ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) {
    (void)kill(pid, SIGKILL);  // it goes either way; the figure is lost
    (void)waitpid(pid, &status, 0);
    return -1;
  }
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      const std::string text =
          slurp("/proc/" + std::to_string(pid) + "/status");
      const std::size_t at = text.find("VmHWM:");
      if (at != std::string::npos)
        peak = std::strtoll(text.c_str() + at + 6, nullptr, 10);
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      deliver = WSTOPSIG(status);
    }
    // A child that is gone already ends the loop at the next wait.
    (void)ptrace(PTRACE_CONT, pid, nullptr,
                 reinterpret_cast<void*>(static_cast<std::intptr_t>(deliver)));
  }
  return peak;
}

// Runs `argv`, which writes its log to `log`, and hands the log's text to
// `count`; -1 when either fails.
template <typename Count>
std::int64_t count_in_log(const std::vector<std::string>& argv, const char* log,
                          Count count) {
  if (!run_once(argv).ok) return -1;
  const std::string text = slurp(log);
  (void)unlink(log);  // the private /tmp goes with the run anyway
  return text.empty() ? -1 : count(text);
}

std::int64_t number_after(const std::string& text, const char* label) {
  const std::size_t at = text.find(label);
  return at == std::string::npos
             ? -1
             : std::strtoll(text.c_str() + at + std::strlen(label), nullptr,
                            10);
}

// The lines of `text` for which `is_one` holds.
std::int64_t count_lines(const std::string& text, bool (*is_one)(const char*)) {
  std::int64_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (is_one(text.c_str() + at)) ++lines;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// qemu's -d exec: a line for each translation block it runs.
bool is_block_line(const char* line) {
  return std::strncmp(line, "Trace ", 6) == 0;
}

// qemu's -strace: the process number, a space, the call's name and "(".
bool is_call_line(const char* line) {
  const char* name = line + std::strspn(line, "0123456789");
  if (name == line || *name != ' ') return false;
  ++name;
  const std::size_t length =
      std::strspn(name, "abcdefghijklmnopqrstuvwxyz0123456789_");
  return length > 0 && name[length] == '(';
}

// Instructions retired in one run; -1 if unknown.
std::int64_t count_instructions(const Command& command) {
  const char* log = "/tmp/cpu-monitor-bench.instructions";
  if (!command.emulator.empty()) {
    // One guest instruction a block, and every block's execution logged.
    return count_in_log(
        emulated(command, {"-singlestep", "-d", "exec,nochain", "-D", log}),
        log, [](const std::string& text) {
          return count_lines(text, is_block_line);
        });
  }
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=/dev/null",
                                   std::string("--log-file=") + log};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  return count_in_log(argv, log, [](const std::string& text) {
    return number_after(text, "Collected : ");
  });
}

// System calls made in one run; -1 if unknown.
std::int64_t count_syscalls(const Command& command) {
  const char* log = "/tmp/cpu-monitor-bench.syscalls";
  if (!command.emulator.empty()) {
    // A line a call: the process number, the call's name and its arguments.
    return count_in_log(emulated(command, {"-strace", "-D", log}), log,
                        [](const std::string& text) {
                          return count_lines(text, is_call_line);
                        });
  }
  std::vector<std::string> argv = {"strace", "-f", "-c", "-o", log};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  return count_in_log(argv, log, [](const std::string& text) -> std::int64_t {
    // The last line: "100.00 seconds usecs/call calls [errors] total".
    const std::size_t at = text.rfind("100.00");
    if (at == std::string::npos) return -1;
    char seconds[32];
    long long per_call = 0;
    long long calls = -1;
    return std::sscanf(text.c_str() + at, "100.00 %31s %lld %lld", seconds,
                       &per_call, &calls) == 3
               ? calls
               : -1;
  });
}

template <typename T>
T median(std::vector<T> values) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ratio(double value, double base) {
  if (value < 0 || base <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value / base);
  return text;
}

std::string machine() {
  utsname name{};
  if (uname(&name) != 0) return "unknown machine";
  std::string model = "unknown processor";
  const std::string cpuinfo = slurp("/proc/cpuinfo");
  for (const char* key : {"model name", "Model", "CPU part"}) {
    const std::size_t at = cpuinfo.find(key);
    if (at == std::string::npos) continue;
    const std::size_t colon = cpuinfo.find(':', at);
    const std::size_t end = cpuinfo.find('\n', at);
    if (colon != std::string::npos && colon < end) {
      model = cpuinfo.substr(colon + 2, end - colon - 2);
      break;
    }
  }
  return std::string(name.machine) + ", " + model + ", " +
         std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
         name.release;
}

// The figures of a command in the table's order; -1 where there is none.
std::vector<double> figures(const Command& c) {
  return {static_cast<double>(c.instructions), static_cast<double>(c.syscalls),
          static_cast<double>(c.peak_rss_kib),
          c.wall_us.empty() ? -1.0 : median(c.wall_us),
          c.wall_us.empty()
              ? -1.0
              : *std::min_element(c.wall_us.begin(), c.wall_us.end())};
}

// The plain C command that `command` is set beside, or null.
const Command* yardstick_of(const Command& command,
                            const std::vector<Command>& commands) {
  const std::string monitor = "cpu-monitor";
  if (command.name.rfind(monitor, 0) != 0) return nullptr;
  const std::string wanted = "plain C" + command.name.substr(monitor.size());
  for (const Command& other : commands) {
    if (other.name == wanted) return &other;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string out_dir = "build/bench";
  std::vector<Command> commands = {
      {"/bin/true", {}, {"/bin/true"}},
      {"cat (two files)", {}, {"cat", cpu_temp_path, cpu_frequency_path}},
  };
  std::vector<std::string> emulator;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const std::size_t equals = word.find('=');
    if (word == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (word == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (word == "--emulator" && i + 1 < argc) {
      emulator = words_of(argv[++i]);
    } else if (equals != std::string::npos && equals > 0) {
      commands.push_back(
          {word.substr(0, equals), emulator, {word.substr(equals + 1)}});
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--out DIR] "
                   "[--emulator \"QEMU ARGUMENT...\"] NAME=PATH...\n",
                   argv[0]);
      return 2;
    }
  }

  for (Command& command : commands) {
    const std::vector<std::string> whole =
        command.emulator.empty() ? command.argv : emulated(command, {});
    if (!run_once(whole).ok) {
      std::fprintf(stderr, "%s: cannot run %s\n", argv[0],
                   command.argv[0].c_str());
      return 1;
    }
    command.instructions = count_instructions(command);
    command.syscalls = count_syscalls(command);
    if (command.emulator.empty())
      command.peak_rss_kib = peak_rss_kib(command.argv);
  }
  for (int round = 0; round < runs; ++round) {
    for (Command& command : commands) {
      if (!command.emulator.empty()) continue;
      const Run run = run_once(command.argv);
      if (run.ok) command.wall_us.push_back(run.wall_us);
    }
  }

  const char* headings[] = {"instructions", "syscalls", "peak RSS KiB",
                            "median us", "min us"};
  std::string table = "cost of one run on " + machine() + "; " +
                      std::to_string(runs) +
                      " timed runs of each native command, interleaved\n"
                      "every command's environment:";
  for (const char* const* entry = fixed_environment; *entry != nullptr; ++entry)
    table += std::string(" ") + *entry;
  table += "\n";
  std::string csv =
      "command,figure,value,ratio_to_true,ratio_to_cat,ratio_to_plain_c\n";
  char line[512];
  std::snprintf(line, sizeof line, "\n%-24s %-13s %12s %8s %8s %8s\n",
                "command", "figure", "value", "x true", "x cat", "x C");
  table += line;
  const std::vector<double> t = figures(commands[0]);
  const std::vector<double> c = figures(commands[1]);
  for (const Command& command : commands) {
    const std::vector<double> mine = figures(command);
    const Command* yardstick = yardstick_of(command, commands);
    const std::vector<double> y = yardstick != nullptr
                                      ? figures(*yardstick)
                                      : std::vector<double>(mine.size(), -1.0);
    // Under an emulator only the same target's plain C compares.
    const bool native = command.emulator.empty();
    for (std::size_t f = 0; f < mine.size(); ++f) {
      char value[32];
      if (mine[f] < 0) {
        std::snprintf(value, sizeof value, "-");
      } else {
        std::snprintf(value, sizeof value, "%.0f", mine[f]);
      }
      const std::string to_true = native ? ratio(mine[f], t[f]) : "-";
      const std::string to_cat = native ? ratio(mine[f], c[f]) : "-";
      const std::string to_c = ratio(mine[f], y[f]);
      std::snprintf(line, sizeof line, "%-24s %-13s %12s %8s %8s %8s\n",
                    f == 0 ? command.name.c_str() : "", headings[f], value,
                    to_true.c_str(), to_cat.c_str(), to_c.c_str());
      table += line;
      csv += "\"" + command.name + "\"," + headings[f] + "," + value + "," +
             to_true + "," + to_cat + "," + to_c + "\n";
    }
  }
  std::fputs(table.c_str(), stdout);

  const std::string txt_path = out_dir + "/results.txt";
  const std::string csv_path = out_dir + "/results.csv";
  std::FILE* txt = std::fopen(txt_path.c_str(), "w");
  std::FILE* csv_file = std::fopen(csv_path.c_str(), "w");
  const bool written = txt != nullptr && csv_file != nullptr &&
                       std::fputs(table.c_str(), txt) >= 0 &&
                       std::fputs(csv.c_str(), csv_file) >= 0;
  const bool closed = (txt == nullptr || std::fclose(txt) == 0) &&
                      (csv_file == nullptr || std::fclose(csv_file) == 0);
  if (!written || !closed) {
    std::perror(out_dir.c_str());
    return 1;
  }
  std::printf("\nwritten to %s and %s\n", txt_path.c_str(), csv_path.c_str());
  return 0;
}
