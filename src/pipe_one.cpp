#include "pipe_one.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The node is in a directory that every user may write to, so it may have
// been planted as a link, a file or a directory. O_NOFOLLOW refuses links,
// and the type is checked on the opened descriptor rather than on the path,
// which someone could swap between the check and the open.
Pipe_end open_fifo(const char* path, int flags) {
  const int fd = open(path, flags | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    return {-1, error == ELOOP ? not_a_fifo : error};
  }
  struct stat status = {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    (void)close(fd);
    return {-1, error};
  }
  if (!S_ISFIFO(status.st_mode)) {
    (void)close(fd);
    return {-1, not_a_fifo};
  }
  return {fd, 0};
}

}  // namespace

void create_pipe_one(const char* path) {
  // The node usually exists from an earlier run; any real problem shows up
  // when the receiving end is opened.
  (void)mkfifo(path, 0666);
}

Pipe_end open_pipe_one_for_reading(const char* path) {
  return open_fifo(path, O_RDONLY | O_NONBLOCK);
}

void format_value_one(std::int64_t value, char (&record)[record_size]) {
  std::memset(record, 0, sizeof record);
  std::snprintf(record, sizeof record, "%" PRId64, value);
}

int send_value_one(std::int64_t value, const char* path) {
  char record[record_size];
  format_value_one(value, record);
  // Non-blocking, so that a pipe that someone else keeps full cannot hold
  // the run forever; the open itself does not wait, because the run already
  // holds the receiving end.
  const Pipe_end sending = open_fifo(path, O_WRONLY | O_NONBLOCK);
  if (sending.fd < 0) {
    return sending.error;
  }
  // A record is within PIPE_BUF, so it goes in whole or not at all; when it
  // does not, the receiver gets nothing, and that is all that comes of it.
  [[maybe_unused]] const ssize_t written =
      write(sending.fd, record, sizeof record);
  (void)close(sending.fd);
  return 0;
}

std::size_t receive_value_one(int fd, char (&block)[record_size]) {
  std::memset(block, 0, sizeof block);
  // A failed or empty read is no error here: it yields the empty text.
  const ssize_t received = read(fd, block, sizeof block);
  return received > 0 ? strnlen(block, static_cast<std::size_t>(received)) : 0;
}

void make_printable(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7e) {
      text[i] = '?';
    }
  }
}

void report_pipe_one_error(const char* what, int error, const char* path) {
  if (error == not_a_fifo) {
    std::fprintf(stderr, "%s: %s is not a FIFO\n", what, path);
  } else {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
  }
}
