/*
 * Each reading goes from the first line of a file through an integer to a converted value and a
 * printed line. A file that gives no line ends its reading early, after a message on standard
 * output. The temperature is also sent on the pipe, whose receiving end the caller must already
 * hold open.
 */
#include "sensors.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

std::int64_t parse_leading_integer(const char* line) {
  // strtoll follows atol's rule and saturates where atol's result would be
  // undefined.
  return static_cast<std::int64_t>(std::strtoll(line, nullptr, 10));
}

std::int64_t celsius_from_millidegrees(std::int64_t millidegrees) {
  // Integer division drops the fraction: 45999 gives 45, and -500 gives 0.
  return millidegrees / 1000;
}

float gigahertz_from_kilohertz(std::int64_t kilohertz) {
  return static_cast<float>(kilohertz) / 1000000.0F;
}

std::optional<std::int64_t> read_sensor_value(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::puts("Error opening file");
    return std::nullopt;
  }
  char line[sensor_line_size];
  // An empty file also gives no line. The outcome is kept so that the file is closed on both
  // paths.
  const bool got_line = std::fgets(line, sizeof line, file) != nullptr;
  (void)std::fclose(file);
  if (!got_line) {
    std::puts("Error reading file");
    return std::nullopt;
  }
  return parse_leading_integer(line);
}

void read_cpu_temp(const char* path, const char* pipe_path) {
  const std::optional<std::int64_t> raw = read_sensor_value(path);
  if (!raw) {
    return;
  }
  const std::int64_t degrees = celsius_from_millidegrees(*raw);
  std::printf("CPU temperature: %" PRId64 " C\n", degrees);
  // The line is already printed by now, so a failed send costs only the pipe's copy.
  const int error = send_value_one(degrees, pipe_path);
  if (error != 0) {
    report_pipe_one_error("Failed to open pipe one in read_cpu_temp", error,
                          pipe_path);
  }
}

void read_cpu_frequency(const char* path) {
  const std::optional<std::int64_t> raw = read_sensor_value(path);
  if (!raw) {
    return;
  }
  std::printf("CPU frequency: %f GHz\n",
              static_cast<double>(gigahertz_from_kilohertz(*raw)));
}
