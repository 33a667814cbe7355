#include "pipe_one.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "support.hpp"

namespace {

// The error with which the next fstat call fails, or 0.
int fstat_error = 0;

}  // namespace

// This binary's own fstat comes before the C library's at link time, for the
// program's code too: a case can then make the check of an opened node fail,
// which no node on a sound file system does.
extern "C" int fstat(int fd, struct stat* status) noexcept {
  if (fstat_error != 0) {
    errno = std::exchange(fstat_error, 0);
    return -1;
  }
  return fstatat(fd, "", status, AT_EMPTY_PATH);
}

namespace {

// A call that would wait here waits forever, as nothing else runs: the
// test then fails by CTest's timeout, not by a clock of its own.
class PipeOneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::make_scratch();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/pipeOne";
  }
  void TearDown() override {
    if (reader_ >= 0) {
      (void)close(reader_);  // a reading end loses nothing
      // The receiving end's open took that one descriptor, and no other.
      EXPECT_EQ(support::descriptors_changed_since(before_loopback_), "");
    }
    support::remove_scratch(dir_);
  }
  // Creates the node and opens its receiving end, as the run does.
  void open_loopback() {
    create_pipe_one(path_.c_str());
    before_loopback_ = support::open_descriptors();
    const Pipe_end end = open_pipe_one_for_reading(path_.c_str());
    ASSERT_GE(end.fd, 0) << std::strerror(end.error);
    reader_ = end.fd;
  }
  // Opens the receiving end where the node is known not to serve.
  Pipe_end open_refused() const {
    Pipe_end end{};
    EXPECT_EQ(support::effects_of(
                  [&] { end = open_pipe_one_for_reading(path_.c_str()); }),
              support::Effects{});
    return end;
  }
  // Sends as the run does: quietly, and closing the sending end again.
  int send(std::int64_t value) const {
    int error = 0;
    EXPECT_EQ(support::effects_of(
                  [&] { error = send_value_one(value, path_.c_str()); }),
              support::Effects{});
    return error;
  }
  // Writes raw bytes into the pipe, as another process could.
  void write_foreign(const std::string& bytes) {
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
  }

  std::string dir_;
  std::string path_;
  int reader_ = -1;
  support::Descriptors before_loopback_;
};

TEST_F(PipeOneTest, RecordIsDecimalTextPaddedWithZeroBytes) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {45, "45"},
      {-3, "-3"},
      {0, "0"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  open_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(send(c.value), 0);
    // What travels on the pipe: exactly one record, nothing more.
    const std::string wire = support::read_all(reader_);
    ASSERT_EQ(wire.size(), record_size);
    const std::size_t n = std::strlen(c.text);
    EXPECT_EQ(wire.substr(0, n), c.text);
    EXPECT_EQ(wire.substr(n), std::string(record_size - n, '\0'));

    char record[record_size];
    std::memset(record, 'x', sizeof record);
    format_value_one(c.value, record);
    EXPECT_EQ(std::string(record, sizeof record), wire);
  }
}

TEST_F(PipeOneTest, ReceiveYieldsTheTextSent) {
  open_loopback();
  ASSERT_EQ(send(45), 0);
  char block[record_size];
  const std::size_t length = receive_value_one(reader_, block);
  EXPECT_EQ(std::string(block, length), "45");
}

TEST_F(PipeOneTest, ReceiveOnEmptyPipeIsEmptyAndImmediate) {
  open_loopback();
  char block[record_size];
  // The fill makes the last check meaningful: the block must be cleared even though nothing
  // arrived.
  std::memset(block, 'x', sizeof block);
  // A writer holds the pipe open, so that a read that waited would wait
  // for good rather than find the end of the file.
  const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(receive_value_one(reader_, block), 0U);
  EXPECT_EQ(close(writer), 0);
  EXPECT_EQ(std::string(block, sizeof block), std::string(record_size, '\0'));
}

TEST_F(PipeOneTest, ReceiveOnClosedDescriptorIsEmpty) {
  char block[record_size];
  std::memset(block, 'x', sizeof block);
  EXPECT_EQ(receive_value_one(-1, block), 0U);
}

TEST_F(PipeOneTest, ReceiveOfBytesWithoutZeroYieldsAllOfThem) {
  open_loopback();
  const std::string foreign(record_size, 'A');
  write_foreign(foreign);
  ASSERT_EQ(send(45), 0);
  char block[record_size];
  const std::size_t length = receive_value_one(reader_, block);
  EXPECT_EQ(std::string(block, length), foreign);
}

TEST_F(PipeOneTest, ShortForeignWriteRunsIntoTheRecord) {
  open_loopback();
  write_foreign("12");
  ASSERT_EQ(send(45), 0);
  char block[record_size];
  const std::size_t length = receive_value_one(reader_, block);
  EXPECT_EQ(std::string(block, length), "1245");
}

TEST_F(PipeOneTest, CreateMakesFifoUnderUmaskAndKeepsAnExistingNode) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const mode_t saved = umask(c.umask);
    create_pipe_one(path_.c_str());
    (void)umask(saved);  // the mask before, which was the test's own
    struct stat first = {};
    ASSERT_EQ(lstat(path_.c_str(), &first), 0);
    EXPECT_TRUE(S_ISFIFO(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, c.mode);

    EXPECT_EQ(support::effects_of([&] { create_pipe_one(path_.c_str()); }),
              support::Effects{});
    struct stat second = {};
    ASSERT_EQ(lstat(path_.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

TEST_F(PipeOneTest, EndsRefuseNodesThatAreNotFifos) {
  const std::string victim = dir_ + "/victim";
  const std::string contents = "someone else's data\n";
  const struct {
    const char* name;
    // Tells whether the node could be planted.
    bool (*plant)(const std::string& path, const std::string& victim);
    int read_error;
  } cases[] = {
      {"missing", [](const std::string&, const std::string&) { return true; },
       ENOENT},
      {"regular file",
       [](const std::string& path, const std::string&) {
         return support::write_file(path, "", 0666);
       },
       not_a_fifo},
      {"directory",
       [](const std::string& path, const std::string&) {
         return mkdir(path.c_str(), 0777) == 0;
       },
       not_a_fifo},
      {"link to a file",
       [](const std::string& path, const std::string& target) {
         return symlink(target.c_str(), path.c_str()) == 0;
       },
       not_a_fifo},
      {"link to a FIFO",
       [](const std::string& path, const std::string& target) {
         const std::string fifo = target + ".fifo";
         return mkfifo(fifo.c_str(), 0666) == 0 &&
                symlink(fifo.c_str(), path.c_str()) == 0;
       },
       not_a_fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::remove_scratch(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_TRUE(support::write_file(victim, contents, 0600));
    ASSERT_TRUE(c.plant(path_, victim));
    struct stat before = {};
    const bool planted = lstat(path_.c_str(), &before) == 0;

    const Pipe_end end = open_refused();
    EXPECT_EQ(end.fd, -1);
    EXPECT_EQ(end.error, c.read_error);
    // The sending end must not write into it either, and must not wait.
    EXPECT_NE(send(45), 0);
    EXPECT_EQ(support::read_file(victim), contents);
    struct stat after = {};
    EXPECT_EQ(lstat(path_.c_str(), &after) == 0, planted);
    if (planted) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
    }
  }
}

TEST_F(PipeOneTest, EndsPassOnWhyTheNodeCouldNotBeChecked) {
  const struct {
    const char* end;
    int (*open)(const char* path);  // the error, or 0 when the end opened
  } cases[] = {
      {"receiving",
       [](const char* path) {
         const Pipe_end end = open_pipe_one_for_reading(path);
         return end.fd == -1 ? end.error : 0;
       }},
      {"sending", [](const char* path) { return send_value_one(45, path); }},
  };
  open_loopback();  // for the sending end, which needs a reader
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    int error = 0;
    EXPECT_EQ(support::effects_of([&] {
                fstat_error = EIO;
                error = c.open(path_.c_str());
              }),
              support::Effects{});
    EXPECT_EQ(fstat_error, 0) << "the end did not check the node";
    EXPECT_EQ(error, EIO);
  }
  EXPECT_EQ(support::read_all(reader_), "");
}

TEST_F(PipeOneTest, SendWithoutReaderFailsAtOnce) {
  create_pipe_one(path_.c_str());
  EXPECT_EQ(send(45), ENXIO);
}

TEST_F(PipeOneTest, SendIntoAPipeKeptFullDoesNotWait) {
  open_loopback();
  const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string filler(4096, 'f');
  std::size_t held = 0;
  ssize_t length;
  while ((length = write(writer, filler.data(), filler.size())) > 0)
    held += static_cast<std::size_t>(length);
  ASSERT_EQ(errno, EAGAIN);

  EXPECT_EQ(send(45), 0);
  // The record found no room, and none of it went in.
  EXPECT_EQ(support::read_all(reader_).size(), held);
  EXPECT_EQ(close(writer), 0);
}

TEST(MakePrintable, ReplacesEveryByteOutsidePrintableAsciiOneForOne) {
  // The texts are std::string so that a case can contain a zero byte, given with an explicit
  // length. Replacement goes by byte, not by character: the pair 0xc3 0xa9, one letter in UTF-8,
  // becomes two question marks, and the length never changes.
  const struct {
    const char* name;
    std::string text;
    std::string printed;
  } cases[] = {
      {"record text", "-45", "-45"},
      {"printable ASCII from space to tilde", " !09AZaz~", " !09AZaz~"},
      {"newline and carriage return", "1\n2\r3", "1?2?3"},
      {"other control bytes", std::string("\x01\t\x1f\0", 4), "????"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2J", "?]0;title??[2J"},
      {"DEL", "\x7f", "?"},
      {"bytes from 0x80 up", "\x80\xa0\xc3\xa9\xff", "?????"},
      {"a record's worth", std::string(record_size, '\n'),
       std::string(record_size, '?')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    make_printable(text.data(), text.size());
    EXPECT_EQ(text, c.printed);
  }
}

TEST(MakePrintable, LeavesBytesPastTheLengthAlone) {
  char text[] = "\n\n";
  // Only the first of the two newlines is within the length, so the second must survive.
  make_printable(text, 1);
  EXPECT_STREQ(text, "?\n");
}

TEST(ReportPipeOneError, WritesInThePerrorForm) {
  EXPECT_EQ(
      support::effects_of([] { report_pipe_one_error("Failed here", ENOENT); }),
      support::printed("", "Failed here: No such file or directory\n"));
  EXPECT_EQ(support::effects_of(
                [] { report_pipe_one_error("Failed here", not_a_fifo); }),
            support::printed("", "Failed here: /tmp/pipeOne is not a FIFO\n"));
  EXPECT_EQ(support::effects_of([] {
              report_pipe_one_error("Failed here", not_a_fifo, "/run/other");
            }),
            support::printed("", "Failed here: /run/other is not a FIFO\n"));
}

}  // namespace
