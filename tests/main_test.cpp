// The built monitor, run at its real fixed paths in bubblewrap, with staged
// sensor files and a /tmp of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support.hpp"

namespace {

using harness::Node;

const std::string normal_output =
    "CPU temperature: 45 C\n"
    "CPU frequency: 1.800000 GHz\n"
    "value one received: 45\n";

class MonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { harness::remove_box(box_); }

  // Stages `setup` in a fresh box, unless the machine cannot run it, which
  // is a reason to skip; a box that cannot be made fails the test.
  void stage(const harness::Setup& setup) {
    harness::remove_box(box_);
    setup_ = setup;
    skip_reason_ = harness::setup_unavailable(setup);
    if (!skip_reason_.empty()) return;
    box_ = harness::make_box(setup_);
    ASSERT_EQ(box_.error, "");
  }
  // Starts the staged box; a failure to start is the test's failure.
  harness::Child start() {
    if (skip_reason_.empty()) skip_reason_ = harness::setup_unavailable(setup_);
    if (!skip_reason_.empty()) return {};
    harness::Child child = harness::start(box_, setup_);
    if (!child.error.empty())
      start_error_ = "cannot start the monitor in bwrap: " + child.error;
    return child;
  }
  // Runs the staged box to its end.
  harness::Result run() {
    harness::Child child = start();
    if (child.pid < 0 || !child.error.empty()) return {};
    return harness::finish(child);
  }
  std::string node_path() const { return box_.tmp + "/pipeOne"; }
  // The run left a FIFO behind at the node's path.
  void expect_fifo_left() const {
    struct stat node = {};
    ASSERT_EQ(lstat(node_path().c_str(), &node), 0);
    EXPECT_TRUE(S_ISFIFO(node.st_mode));
  }
  // Starts the staged run, one of whose sensor files is the FIFO `fifo`, and
  // returns a descriptor that holds that FIFO open for reading and writing,
  // or -1, once the run has opened it. The run's read of that sensor then
  // waits for what the test writes.
  int start_holding(harness::Child& child, const std::string& fifo) {
    const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    const bool watching = held >= 0 && watch >= 0 &&
                          inotify_add_watch(watch, fifo.c_str(), IN_OPEN) >= 0;
    if (watching) child = start();
    // The run's open shows on the watch; its end, or anything it says
    // before, on its standard error.
    pollfd events[2] = {{watch, POLLIN, 0}, {child.err, POLLIN, 0}};
    const bool opened = watching && child.error.empty() &&
                        poll(events, 2, -1) > 0 &&
                        (events[0].revents & POLLIN) != 0;
    if (watch >= 0) (void)close(watch);  // a watch loses nothing
    if (opened) return held;
    if (held >= 0) (void)close(held);  // nothing was written to it
    // A run that ended, or spoke, before it opened the FIFO says why.
    if (child.pid > 0) {
      const harness::Result ended = harness::finish(child);
      start_error_ =
          "the run did not open " + fifo + ": " + ended.out + ended.err;
    }
    return -1;
  }
  // Lets the run's read of a held FIFO go on with `text`.
  static void write_and_close(int held, const std::string& text) {
    EXPECT_EQ(write(held, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    EXPECT_EQ(close(held), 0);
  }
  // A run that printed `out`, nothing on standard error, and exited with 0.
  static void expect_success(const harness::Result& result,
                             const std::string& out) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }

  harness::Setup setup_;
  harness::Box box_;
  std::string skip_reason_;
  std::string start_error_;
};

#define SKIP_OR_FAIL_UNSTARTED()                           \
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_; \
  ASSERT_EQ(start_error_, "")

#define RUN_OR_SKIP(result)             \
  const harness::Result result = run(); \
  SKIP_OR_FAIL_UNSTARTED()

TEST_F(MonitorTest, NormalRunPrintsThreeLinesAndLeavesTheFifo) {
  stage({});
  RUN_OR_SKIP(result);
  expect_success(result, normal_output);
  expect_fifo_left();
}

TEST_F(MonitorTest, SensorFailuresPrintTheirMessageInPlace) {
  // A text of nullptr stands for the node alone, with no contents.
  const struct {
    const char* name;
    Node temp;
    const char* temp_text;
    Node frequency;
    const char* frequency_text;
    const char* out;
  } cases[] = {
      {"temp missing", Node::missing, nullptr, Node::text, "1800000\n",
       "Error opening file\nCPU frequency: 1.800000 GHz\n"
       "value one received: \n"},
      {"temp empty", Node::text, "", Node::text, "1800000\n",
       "Error reading file\nCPU frequency: 1.800000 GHz\n"
       "value one received: \n"},
      {"temp a directory", Node::directory, nullptr, Node::text, "1800000\n",
       "Error reading file\nCPU frequency: 1.800000 GHz\n"
       "value one received: \n"},
      {"temp not a number", Node::text, "hot\n", Node::text, "1800000\n",
       "CPU temperature: 0 C\nCPU frequency: 1.800000 GHz\n"
       "value one received: 0\n"},
      {"temp negative", Node::text, "-999\n", Node::text, "1800000\n",
       "CPU temperature: 0 C\nCPU frequency: 1.800000 GHz\n"
       "value one received: 0\n"},
      {"frequency missing", Node::text, "45300\n", Node::missing, nullptr,
       "CPU temperature: 45 C\nError opening file\nvalue one received: 45\n"},
      {"frequency empty", Node::text, "45300\n", Node::text, "",
       "CPU temperature: 45 C\nError reading file\nvalue one received: 45\n"},
      {"frequency a directory", Node::text, "45300\n", Node::directory, nullptr,
       "CPU temperature: 45 C\nError reading file\nvalue one received: 45\n"},
      {"both missing", Node::missing, nullptr, Node::missing, nullptr,
       "Error opening file\nError opening file\nvalue one received: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Setup setup;
    setup.temp = {c.temp, c.temp_text != nullptr ? c.temp_text : ""};
    setup.frequency = {c.frequency,
                       c.frequency_text != nullptr ? c.frequency_text : ""};
    stage(setup);
    RUN_OR_SKIP(result);
    expect_success(result, c.out);
  }
}

TEST_F(MonitorTest, ReadOnlyEmptyTmpEndsTheRunWithStatusOne) {
  harness::Setup setup;
  setup.read_only_tmp = true;
  stage(setup);
  RUN_OR_SKIP(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Failed to open pipe one in main: No such file or directory\n");
  EXPECT_EQ(result.exit_status, 1);
}

TEST_F(MonitorTest, PlantedNodeThatIsNotAFifoIsRefusedAndKept) {
  const std::string contents = "not for the monitor\n";
  const struct {
    const char* name;
    // Tells whether the node could be planted.
    bool (*plant)(const std::string& node, const std::string& victim);
  } cases[] = {
      {"regular file",
       [](const std::string& node, const std::string&) {
         return support::write_file(node, "x", 0666);
       }},
      {"directory",
       [](const std::string& node, const std::string&) {
         return mkdir(node.c_str(), 0777) == 0;
       }},
      {"link to another file",
       [](const std::string& node, const std::string& victim) {
         return symlink(victim.c_str(), node.c_str()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage({});
    SKIP_OR_FAIL_UNSTARTED();
    // The link's target is outside the private /tmp and holds a secret.
    const std::string victim = box_.root + "/victim";
    ASSERT_TRUE(support::write_file(victim, contents, 0600));
    ASSERT_TRUE(c.plant(node_path(), victim));
    struct stat before = {};
    ASSERT_EQ(lstat(node_path().c_str(), &before), 0);

    RUN_OR_SKIP(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Failed to open pipe one in main: /tmp/pipeOne is not a FIFO\n");
    EXPECT_EQ(result.exit_status, 1);
    struct stat after = {};
    ASSERT_EQ(lstat(node_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(support::read_file(victim), contents);
  }
}

TEST_F(MonitorTest, AnotherUsersRunDependsOnWhoMadeTheNode) {
  // The node is made by a run of root's under its umask, or by an
  // administrator with mkfifo -m 0666; then the user nobody runs.
  const struct {
    const char* name;
    mode_t root_umask;  // 0 for the administrator's node
    const char* out;
    const char* err;
    int exit_status;
  } cases[] = {
      {"root's run under umask 022", 022,
       "CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\n"
       "value one received: \n",
       "Failed to open pipe one in read_cpu_temp: Permission denied\n", 0},
      {"root's run under umask 077", 077, "",
       "Failed to open pipe one in main: Permission denied\n", 1},
      {"made shared by an administrator", 0, normal_output.c_str(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Setup setup;
    setup.umask = c.root_umask;
    stage(setup);
    SKIP_OR_FAIL_UNSTARTED();
    if (c.root_umask != 0) {
      RUN_OR_SKIP(first);
      expect_success(first, normal_output);
    } else {
      ASSERT_EQ(mkfifo(node_path().c_str(), 0666), 0);
      ASSERT_EQ(chmod(node_path().c_str(), 0666), 0);
    }
    setup_.unprivileged = true;
    setup_.umask = 022;
    RUN_OR_SKIP(result);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, c.exit_status);
  }
}

TEST_F(MonitorTest, LostOutputIsReportedWithStatusOne) {
  const struct {
    const char* name;
    harness::Output out;
    bool sigpipe_ignored;
    const char* err;
  } cases[] = {
      {"standard output on /dev/full", harness::Output::full, false,
       "Failed to write standard output: No space left on device\n"},
      {"standard output closed", harness::Output::closed, false,
       "Failed to write standard output: Bad file descriptor\n"},
      // Line by line, each write fails as it is made, and the last flush
      // finds nothing left to write.
      {"a terminal that has hung up", harness::Output::hung_up_terminal, false,
       "Failed to write standard output: Input/output error\n"},
      // Where the signal does not end the run, the write fails instead.
      {"a pipe whose reader has gone, SIGPIPE ignored",
       harness::Output::broken_pipe, true,
       "Failed to write standard output: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Setup setup;
    setup.out = c.out;
    setup.sigpipe_ignored = c.sigpipe_ignored;
    stage(setup);
    RUN_OR_SKIP(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, 1);
    // The run itself went as usual: it left its node behind.
    expect_fifo_left();
  }
}

TEST_F(MonitorTest, PipeWhoseReaderHasGoneEndsTheRunBySigpipe) {
  // The run handles no signal: its one write, as standard output closes,
  // raises SIGPIPE, whose default action ends it at once and without a
  // word. bwrap passes a command's death by a signal on as a shell shows it,
  // as the exit status 128 + the signal's number: 141.
  harness::Setup setup;
  setup.out = harness::Output::broken_pipe;
  stage(setup);
  RUN_OR_SKIP(result);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 128 + SIGPIPE);
  expect_fifo_left();
}

TEST_F(MonitorTest, ForeignReaderTakesTheRecordBeforeTheRun) {
  // Another process that reads pipe one may take the record first: the run
  // then receives nothing and still ends as usual. A FIFO in place of the
  // frequency file holds the run after it has sent, while the record waits
  // in the pipe for the first reader.
  harness::Setup setup;
  setup.frequency = {Node::fifo, ""};
  stage(setup);
  SKIP_OR_FAIL_UNSTARTED();
  ASSERT_EQ(mkfifo(node_path().c_str(), 0666), 0);
  const int reader =
      open(node_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  harness::Child child;
  const int frequency = start_holding(child, box_.frequency);
  if (frequency < 0) (void)close(reader);  // the run never sent
  SKIP_OR_FAIL_UNSTARTED();
  ASSERT_GE(frequency, 0);
  // The whole record, and nothing more: the run has closed its sending end.
  EXPECT_EQ(support::read_all(reader), "45" + std::string(1022, '\0'));
  EXPECT_EQ(close(reader), 0);
  write_and_close(frequency, "1800000\n");
  const harness::Result result = harness::finish(child);
  expect_success(result,
                 "CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\n"
                 "value one received: \n");
}

TEST_F(MonitorTest, SecondRunReusesTheNode) {
  stage({});
  struct stat first = {};
  {
    RUN_OR_SKIP(result);
    EXPECT_EQ(result.out, normal_output);
    ASSERT_EQ(lstat(node_path().c_str(), &first), 0);
  }
  RUN_OR_SKIP(result);
  expect_success(result, normal_output);
  struct stat second = {};
  ASSERT_EQ(lstat(node_path().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST_F(MonitorTest, NodeWithAnInodeNumberPast32BitsServesAsUsual) {
  // As on XFS past 1 TiB, on NFS, or on an overlay with xino: a 32-bit
  // build without 64-bit inode numbers fails to fstat such a node.
  harness::Setup setup;
  setup.tmp_inodes_past_32_bits = true;
  stage(setup);
  SKIP_OR_FAIL_UNSTARTED();
  ASSERT_EQ(mkfifo(node_path().c_str(), 0666), 0);
  setup_.command = {"stat", "-c", "%i", "/tmp/pipeOne"};
  {
    RUN_OR_SKIP(inode);
    ASSERT_EQ(inode.exit_status, 0) << inode.err;
    EXPECT_GT(std::strtoull(inode.out.c_str(), nullptr, 10), 0xffffffffULL)
        << inode.out;
  }
  setup_.command.clear();
  RUN_OR_SKIP(result);
  expect_success(result, normal_output);
}

TEST_F(MonitorTest, NodeModeFollowsTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    harness::Setup setup;
    setup.umask = c.umask;
    stage(setup);
    RUN_OR_SKIP(result);
    EXPECT_EQ(result.out, normal_output);
    struct stat node = {};
    ASSERT_EQ(lstat(node_path().c_str(), &node), 0);
    EXPECT_EQ(node.st_mode & 07777, c.mode);
  }
}

TEST_F(MonitorTest, ArgumentsChangeNothing) {
  harness::Setup setup;
  setup.arguments = {"--help", "-v", "/tmp/elsewhere", ""};
  stage(setup);
  RUN_OR_SKIP(result);
  expect_success(result, normal_output);
}

TEST_F(MonitorTest, RunLeavesNoErrorLeakOrDescriptorBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a binary built with AddressSanitizer";
#endif
  std::vector<std::string> command =
      harness::target_command(harness::monitor_inside);
  if (command.size() != 1)
    GTEST_SKIP() << "valgrind needs a native binary, not one under "
                 << command[0];
  // A package build on an architecture that valgrind does not support has
  // none; CI's runs, where it is installed, do not let this case skip.
  if (system("valgrind --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "valgrind is not installed: apt-get install valgrind";
  harness::Setup setup;
#if CPU_MONITOR_STATIC_BUILD
  // Memcheck cannot replace the allocator of a static binary and trips over
  // the C library's own start-up, so a static build is checked for its
  // descriptors only; its memory is the same code's as the dynamic build's.
  setup.command = {"valgrind", "--tool=none", "--track-fds=yes", "--log-fd=2",
                   command[0]};
  const char* summary = "";
#else
  setup.command = {
      "valgrind",          "--error-exitcode=99",
      "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
      "--track-fds=yes",   "--log-fd=2",
      command[0]};
  const char* summary = "ERROR SUMMARY: 0 errors";
#endif
  stage(setup);
  RUN_OR_SKIP(result);
  // The log goes to standard error. The run closes standard output itself,
  // to learn whether its lines were written, so standard input and error
  // are all that may be open at its exit.
  const std::string& log = result.err;
  EXPECT_EQ(result.out, normal_output);
  EXPECT_EQ(result.exit_status, 0) << log;
  EXPECT_NE(log.find(summary), std::string::npos) << log;
  EXPECT_NE(log.find("FILE DESCRIPTORS: 2 open (2 std) at exit."),
            std::string::npos)
      << log;
}

// A FIFO in place of the temperature file holds the run inside its reading,
// after it has opened the receiving end and before it sends, while another
// process writes into pipe one.
class ForeignWriterTest : public MonitorTest {
 protected:
  // Starts the run and returns a descriptor that holds the temperature FIFO
  // open for reading and writing, or -1, once the run has opened the FIFO,
  // which it does after it has opened the receiving end and before it
  // sends. Its read then waits for what `release` writes.
  int start_and_hold(harness::Child& child) {
    harness::Setup setup;
    setup.temp = {Node::fifo, ""};
    stage(setup);
    if (!skip_reason_.empty()) return -1;
    return start_holding(child, box_.temp);
  }
  // The write end of pipe one, opened as another process would open it.
  int open_foreign_writer() const {
    return open(node_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  static std::string output_receiving(const std::string& received) {
    return "CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\n"
           "value one received: " +
           received + "\n";
  }
  // Lets the reading go on with a temperature of 45.3 degrees.
  static void release(int temp) { write_and_close(temp, "45300\n"); }
};

TEST_F(ForeignWriterTest, ForeignBytesComeFirstInTheReceive) {
  const struct {
    const char* name;
    std::string foreign;
    std::string received;
  } cases[] = {
      {"short write", "12", "1245"},
      {"a record's worth without a zero byte", std::string(1024, 'A'),
       std::string(1024, 'A')},
      // A forged line and terminal escapes become harmless text on the one
      // line, and the record still follows them.
      {"a forged line and terminal escapes",
       "\n[forged line]\n\x1b]0;pwned\x07\x1b[2J\x80\xff",
       "?[forged line]??]0;pwned??[2J??45"},
      {"a record's worth of control bytes", std::string(1024, '\r'),
       std::string(1024, '?')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Child child;
    const int temp = start_and_hold(child);
    SKIP_OR_FAIL_UNSTARTED();
    ASSERT_GE(temp, 0);
    const int writer = open_foreign_writer();
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, c.foreign.data(), c.foreign.size()),
              static_cast<ssize_t>(c.foreign.size()));
    ASSERT_EQ(close(writer), 0);
    release(temp);
    const harness::Result result = harness::finish(child);
    expect_success(result, output_receiving(c.received));
  }
}

TEST_F(ForeignWriterTest, PipeKeptFullDoesNotHangTheRun) {
  harness::Child child;
  const int temp = start_and_hold(child);
  SKIP_OR_FAIL_UNSTARTED();
  ASSERT_GE(temp, 0);
  const int writer = open_foreign_writer();
  ASSERT_GE(writer, 0);
  const std::string filler(4096, 'f');
  while (write(writer, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  release(temp);
  // The writer stays open and the pipe stays full until the run is over.
  const harness::Result result = harness::finish(child);
  EXPECT_EQ(close(writer), 0);
  expect_success(result, output_receiving(std::string(1024, 'f')));
}

}  // namespace
