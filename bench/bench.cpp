// cpu-monitor-bench: the cost of one run of the monitor beside the cost of
// any process at all (/bin/true) and of reading the two sensor files with
// cat. Meant to run inside cpu-monitor-sandbox, so that the sensor files
// hold staged readings and /tmp is private.
//
//   cpu-monitor-bench [--runs N] [--out DIR] NAME=PATH...
//
// For each command: instructions retired (callgrind), system calls (strace),
// peak resident memory, and the median and minimum wall time over N runs,
// the commands taking turns so that a slow spell of the machine hits them
// all alike. It measures and never judges: its exit status says only
// whether it could measure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sensors.hpp"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  long long instructions = -1;
  long long syscalls = -1;
  long peak_rss_kib = -1;
  std::vector<double> wall_us{};
};

struct Run {
  bool ok = false;
  double wall_us = 0;
};

std::string slurp(const char* path) {
  std::string text;
  if (std::FILE* file = std::fopen(path, "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// The argument vector of `argv` as exec wants it, ended by a null pointer.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& word : argv)
    args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  return args;
}

// Runs `argv` with its output thrown away and measures it.
Run run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args = c_argv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) ==
      0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      clock_gettime(CLOCK_MONOTONIC, &end);
      run.ok = WIFEXITED(status);
      run.wall_us = static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
                    static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Peak resident memory of one run, in KiB, or -1. The kernel's own account
// (ru_maxrss) also counts the forking process, whose memory the child starts
// with; the high-water mark of the program's own address space is read from
// /proc instead, while the program is held at its exit.
long peak_rss_kib(const std::vector<std::string>& argv) {
  std::vector<char*> args = c_argv(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execvp(args[0], args.data());
    _exit(127);
  }
  long peak = -1;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
    return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      const std::string path = "/proc/" + std::to_string(pid) + "/status";
      const std::string text = slurp(path.c_str());
      const std::size_t at = text.find("VmHWM:");
      if (at != std::string::npos)
        peak = std::strtol(text.c_str() + at + 6, nullptr, 10);
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return peak;
}

// Instructions retired in one run, as callgrind counts them; -1 if unknown.
long long count_instructions(const std::vector<std::string>& argv) {
  const char* log = "/tmp/cpu-monitor-bench.callgrind";
  std::vector<std::string> command = {"valgrind", "--tool=callgrind",
                                      "--callgrind-out-file=/dev/null",
                                      std::string("--log-file=") + log};
  command.insert(command.end(), argv.begin(), argv.end());
  if (!run_once(command).ok) return -1;
  const std::string text = slurp(log);
  unlink(log);
  const std::size_t at = text.find("Collected : ");
  return at == std::string::npos
             ? -1
             : std::strtoll(text.c_str() + at + std::strlen("Collected : "),
                            nullptr, 10);
}

// System calls made in one run, as strace -c counts them; -1 if unknown.
long long count_syscalls(const std::vector<std::string>& argv) {
  const char* log = "/tmp/cpu-monitor-bench.strace";
  std::vector<std::string> command = {"strace", "-f", "-c", "-o", log};
  command.insert(command.end(), argv.begin(), argv.end());
  if (!run_once(command).ok) return -1;
  const std::string text = slurp(log);
  unlink(log);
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
  uname(&name);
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

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string out_dir = "build/bench";
  std::vector<Command> commands = {
      {"/bin/true", {"/bin/true"}},
      {"cat (two files)", {"cat", cpu_temp_path, cpu_frequency_path}},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (word == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (word.find('=') != std::string::npos) {
      const std::size_t equals = word.find('=');
      commands.push_back({word.substr(0, equals), {word.substr(equals + 1)}});
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--out DIR] NAME=PATH...\n",
                   argv[0]);
      return 2;
    }
  }

  for (Command& command : commands) {
    if (!run_once(command.argv).ok) {
      std::fprintf(stderr, "%s: cannot run %s\n", argv[0],
                   command.argv[0].c_str());
      return 1;
    }
    command.instructions = count_instructions(command.argv);
    command.syscalls = count_syscalls(command.argv);
    command.peak_rss_kib = peak_rss_kib(command.argv);
  }
  for (int round = 0; round < runs; ++round) {
    for (Command& command : commands) {
      const Run run = run_once(command.argv);
      if (!run.ok) continue;
      command.wall_us.push_back(run.wall_us);
    }
  }

  const Command& base_true = commands[0];
  const Command& base_cat = commands[1];
  const auto figures = [](const Command& c) {
    return std::vector<double>{
        static_cast<double>(c.instructions), static_cast<double>(c.syscalls),
        static_cast<double>(c.peak_rss_kib), median(c.wall_us),
        c.wall_us.empty()
            ? -1.0
            : *std::min_element(c.wall_us.begin(), c.wall_us.end())};
  };
  const char* headings[] = {"instructions", "syscalls", "peak RSS KiB",
                            "median us", "min us"};

  std::string table = "cost of one run on " + machine() + "; " +
                      std::to_string(runs) + " timed runs each, interleaved\n";
  std::string csv = "command,figure,value,ratio_to_true,ratio_to_cat\n";
  char line[512];
  table += "\n";
  std::snprintf(line, sizeof line, "%-22s %-13s %12s %8s %8s\n", "command",
                "figure", "value", "x true", "x cat");
  table += line;
  const std::vector<double> t = figures(base_true);
  const std::vector<double> c = figures(base_cat);
  for (const Command& command : commands) {
    const std::vector<double> mine = figures(command);
    for (std::size_t f = 0; f < mine.size(); ++f) {
      char value[32];
      if (mine[f] < 0) {
        std::snprintf(value, sizeof value, "-");
      } else {
        std::snprintf(value, sizeof value, "%.0f", mine[f]);
      }
      std::snprintf(line, sizeof line, "%-22s %-13s %12s %8s %8s\n",
                    f == 0 ? command.name.c_str() : "", headings[f], value,
                    ratio(mine[f], t[f]).c_str(), ratio(mine[f], c[f]).c_str());
      table += line;
      csv += "\"" + command.name + "\"," + headings[f] + "," + value + "," +
             ratio(mine[f], t[f]) + "," + ratio(mine[f], c[f]) + "\n";
    }
  }
  std::fputs(table.c_str(), stdout);

  const std::string txt_path = out_dir + "/results.txt";
  const std::string csv_path = out_dir + "/results.csv";
  std::FILE* txt = std::fopen(txt_path.c_str(), "w");
  std::FILE* csv_file = std::fopen(csv_path.c_str(), "w");
  if (txt == nullptr || csv_file == nullptr) {
    std::perror(out_dir.c_str());
    return 1;
  }
  std::fputs(table.c_str(), txt);
  std::fputs(csv.c_str(), csv_file);
  std::fclose(txt);
  std::fclose(csv_file);
  std::printf("\nwritten to %s and %s\n", txt_path.c_str(), csv_path.c_str());
  return 0;
}
