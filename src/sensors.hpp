// The CPU sensor readings: each takes one integer from a sysfs file,
// converts it for display and prints one line on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pipe_one.hpp"

// Temperature of thermal zone 0, in millidegrees Celsius.
inline constexpr const char* cpu_temp_path =
    "/sys/class/thermal/thermal_zone0/temp";

// Current frequency of CPU 0, in kilohertz.
inline constexpr const char* cpu_frequency_path =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";

// The buffer that holds a sensor file's first line: as long a line as any
// sensor writes, and more.
inline constexpr std::size_t sensor_line_size = 1024;

// Takes the leading integer of `line` as atol does, but saturating at the
// limits of a signed 64-bit integer; 0 when no digits lead the line.
std::int64_t parse_leading_integer(const char* line);

// Whole degrees Celsius for a raw millidegree value, truncated toward zero.
std::int64_t celsius_from_millidegrees(std::int64_t millidegrees);

// Gigahertz for a raw kilohertz value, computed in single precision.
float gigahertz_from_kilohertz(std::int64_t kilohertz);

// Reads the first line of the file at `path` and returns its leading
// integer; prints "Error opening file" or "Error reading file" on standard
// output and returns nothing when the file cannot be opened or read.
std::optional<std::int64_t> read_sensor_value(const char* path);

// Prints the temperature line and sends the whole degrees on pipe one.
void read_cpu_temp(const char* path = cpu_temp_path,
                   const char* pipe_path = pipe_one_path);

// Prints the frequency line.
void read_cpu_frequency(const char* path = cpu_frequency_path);
