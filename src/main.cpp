// cpu-monitor: prints the CPU temperature and frequency once, passing the
// temperature through pipe one on the way, and exits.
#include <unistd.h>

#include <cstdio>

#include "pipe_one.hpp"
#include "sensors.hpp"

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
  std::printf("value one received: %.*s\n", static_cast<int>(length), block);
  (void)close(receiving.fd);
  return 0;
}
