// cpu-monitor: prints the CPU temperature and frequency once, passing the
// temperature through pipe one on the way, and exits.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pipe_one.hpp"
#include "sensors.hpp"

namespace {

// Closes standard output, which flushes it, and returns 0, or the error
// number when any of the run's lines could not be written.
int close_standard_output() {
  // Lines lost to a full disk or a closed descriptor show only now, as the
  // buffer goes out; when an earlier write failed and nothing was left to
  // write, the reason is gone, and EIO stands for it. The run has one
  // thread, so the error flag is read without a lock.
  const bool failed_before = ferror_unlocked(stdout) != 0;
  if (std::fclose(stdout) != 0) {
    return errno;
  }
  return failed_before ? EIO : 0;
}

}  // namespace

int main() {
  create_pipe_one();
  // The receiving end must be open before anything sends, or the sender's
  // open would find no reader.
  const Pipe_end receiving = open_pipe_one_for_reading();
  if (receiving.fd < 0) {
    report_pipe_one_error("Failed to open pipe one in main", receiving.error);
    return 1;
  }
  read_cpu_temp();
  read_cpu_frequency();
  char block[record_size];
  const std::size_t length = receive_value_one(receiving.fd, block);
  // Anyone may write into the pipe, and its bytes must not forge a line.
  make_printable(block, length);
  std::printf("value one received: %.*s\n", static_cast<int>(length), block);
  (void)close(receiving.fd);
  const int error = close_standard_output();
  if (error != 0) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(error));
    return 1;
  }
  return 0;
}
