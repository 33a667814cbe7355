/*
 * Checks the path of a reading from sensor file to console and pipe: the parsing and unit
 * conversions first, as pure functions, then the functions that read a real file. The file-based
 * tests share a fixture that makes a scratch folder and names a sensor file and a pipe in it,
 * creating neither. A test that expects sent data calls open_loopback first, so this process holds
 * the reading end while read_cpu_temp sends. Results are compared as support::Effects, so stray
 * output on either stream or a descriptor left open fails a test along with a wrong value.
 */
#include "sensors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "support.hpp"

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

// Leading blanks and one sign are accepted, then digits up to the first other character: "0x1A"
// stops at the x and gives 0, "1.8" gives 1. Text without digits there, such as "- 5" or "--5",
// gives 0, and numbers beyond 64 bits clamp to max64 or min64 instead of wrapping.
TEST(ParseLeadingInteger, FollowsTheLeadingIntegerRule) {
  const struct {
    const char* line;
    std::int64_t value;
  } cases[] = {
      {"45300\n", 45300},
      {"   45300\n", 45300},
      {"\t 7", 7},
      {"+12\n", 12},
      {"-12\n", -12},
      {"12abc\n", 12},
      {"1.8\n", 1},
      {"0x1A\n", 0},
      {"abc\n", 0},
      {"\n", 0},
      {"", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"--5", 0},
      {"007", 7},
      {"9223372036854775807\n", max64},
      {"9223372036854775808\n", max64},
      {"99999999999999999999999999\n", max64},
      {"-9223372036854775808\n", min64},
      {"-9223372036854775809\n", min64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_leading_integer(c.line), c.value);
  }
}

// Truncation and flooring differ only below zero: -1999 must give -1, where flooring would give
// -2, and -999 must give 0.
TEST(CelsiusFromMillidegrees, TruncatesTowardZero) {
  const struct {
    std::int64_t raw;
    std::int64_t degrees;
  } cases[] = {
      {45300, 45},
      {45999, 45},
      {1000, 1},
      {999, 0},
      {0, 0},
      {-1, 0},
      {-999, 0},
      {-1000, -1},
      {-1999, -1},
      {-45300, -45},
      {max64, max64 / 1000},
      {min64, -9223372036854775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(celsius_from_millidegrees(c.raw), c.degrees);
  }
}

// A float has 24 bits of precision, so 16777217 (2^24 + 1) becomes 16777216 before the division
// and prints as 16.777216; a double would print 16.777217.
TEST(GigahertzFromKilohertz, IsComputedInSinglePrecision) {
  // The last four print differently when divided in double precision.
  const struct {
    std::int64_t raw;
    const char* printed;
  } cases[] = {
      {1800000, "1.800000"},
      {600000, "0.600000"},
      {0, "0.000000"},
      {-1800000, "-1.800000"},
      {16777217, "16.777216"},
      {123456789, "123.456795"},
      {9999999999, "10000.000000"},
      {max64, "9223372013568.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%f",
                  static_cast<double>(gigahertz_from_kilohertz(c.raw)));
    EXPECT_STREQ(printed, c.printed);
  }
}

class SensorFileTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
  void SetUp() override {
    dir_ = support::make_scratch();
    ASSERT_FALSE(dir_.empty());
    sensor_ = dir_ + "/sensor";
    pipe_ = dir_ + "/pipeOne";
  }
  void TearDown() override {
    // The reading end is closed before the comparison, or it would itself be listed as left open.
    // Tests that never opened the loopback skip both.
    if (reader_ >= 0) {
      (void)close(reader_);  // a reading end loses nothing
      // The receiving end's open took that one descriptor, and no other.
      EXPECT_EQ(support::descriptors_changed_since(before_loopback_), "");
    }
    support::remove_scratch(dir_);
  }
  // Replaces the earlier content, since write_file truncates, so one case's text can't run into
  // the next.
  void write_sensor(const std::string& text) {
    ASSERT_TRUE(support::write_file(sensor_, text));
  }
  void open_loopback() {
    create_pipe_one(pipe_.c_str());
    // Taken after the FIFO is made and before it is opened, so the comparison in TearDown covers
    // just what the opening and the test left behind.
    before_loopback_ = support::open_descriptors();
    reader_ = open_pipe_one_for_reading(pipe_.c_str()).fd;
    ASSERT_GE(reader_, 0);
  }
  std::string received() {
    char block[record_size];
    // The returned count sets the string's length, so the block needs no terminator and a count of
    // 0 gives "".
    return std::string(block, receive_value_one(reader_, block));
  }
  // The temperature read from the sensor file and sent on the pipe.
  support::Effects read_temp() const {
    return support::effects_of(
        [&] { read_cpu_temp(sensor_.c_str(), pipe_.c_str()); });
  }

  std::string dir_;
  std::string sensor_;
  std::string pipe_;
  // -1 means that no loopback is open.
  int reader_ = -1;
  support::Descriptors before_loopback_;
};

TEST_F(SensorFileTest, ReadSensorValueTakesTheFirstLineOnly) {
  // In "\n5\n" the first line is blank, so the result is 0; parsing the whole text would skip the
  // newline as a blank and find 5. With sensor_line_size - 1 spaces the buffer is full before the
  // 7. The long number still has far more than 19 digits after the cut, so it clamps to max64.
  const struct {
    const char* name;
    std::string text;
    std::int64_t value;
  } cases[] = {
      {"plain", "45300\n", 45300},
      {"no newline", "1800000", 1800000},
      {"second line ignored", "\n5\n", 0},
      {"digit just inside the buffer", std::string(1022, ' ') + "7\n", 7},
      {"digit beyond the buffer",
       std::string(sensor_line_size - 1, ' ') + "7\n", 0},
      {"long number cut at the buffer", "1" + std::string(1100, '0'), max64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_sensor(c.text);
    std::optional<std::int64_t> value;
    EXPECT_EQ(support::effects_of(
                  [&] { value = read_sensor_value(sensor_.c_str()); }),
              support::Effects{});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
  }
}

TEST_F(SensorFileTest, ReadSensorValueReportsWhatItCannotRead) {
  // A directory can be opened for reading but not read, so it gives the reading error, not the
  // opening one.
  const struct {
    const char* name;
    bool (*make)(const std::string& path);  // tells whether it was made
    const char* message;
  } cases[] = {
      {"missing", [](const std::string&) { return true; },
       "Error opening file\n"},
      {"empty",
       [](const std::string& path) { return support::write_file(path, ""); },
       "Error reading file\n"},
      {"directory",
       [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; },
       "Error reading file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    ASSERT_TRUE(c.make(path));
    // Starts with a value, so the final check proves that the call itself returned an empty
    // optional.
    std::optional<std::int64_t> value = 1;
    EXPECT_EQ(
        support::effects_of([&] { value = read_sensor_value(path.c_str()); }),
        support::printed(c.message));
    EXPECT_FALSE(value.has_value());
  }
}

TEST_F(SensorFileTest, TempPrintsWholeDegreesAndSendsThem) {
  const struct {
    const char* text;
    const char* degrees;
  } cases[] = {
      {"45300\n", "45"}, {"  45300\n", "45"}, {"999\n", "0"},
      {"-999\n", "0"},   {"-1\n", "0"},       {"-1500\n", "-1"},
      {"abc\n", "0"},    {"105000\n", "105"},
  };
  open_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_sensor(c.text);
    EXPECT_EQ(read_temp(), support::printed(std::string("CPU temperature: ") +
                                            c.degrees + " C\n"));
    // The pipe carries the bare number, without the unit or a newline. Reading it in each round
    // also empties the pipe for the next case.
    EXPECT_EQ(received(), c.degrees);
  }
}

TEST_F(SensorFileTest, TempThatCannotBeReadSendsNothing) {
  open_loopback();
  EXPECT_EQ(read_temp(), support::printed("Error opening file\n"));
  write_sensor("");
  EXPECT_EQ(read_temp(), support::printed("Error reading file\n"));
  // One read after both failed calls covers them together, as anything either had sent would still
  // be waiting in the pipe.
  EXPECT_EQ(received(), "");
}

TEST_F(SensorFileTest, TempReportsASendingEndThatCannotOpen) {
  // With no open_loopback, nothing exists at pipe_. The temperature is still expected on stdout,
  // so a failed send must not suppress the reading.
  write_sensor("45300\n");
  EXPECT_EQ(read_temp(),
            support::printed("CPU temperature: 45 C\n",
                             "Failed to open pipe one in read_cpu_temp: "
                             "No such file or directory\n"));
  // The message names the node that was refused, wherever it is.
  ASSERT_TRUE(support::write_file(pipe_, ""));
  EXPECT_EQ(read_temp(),
            support::printed("CPU temperature: 45 C\n",
                             "Failed to open pipe one in read_cpu_temp: " +
                                 pipe_ + " is not a FIFO\n"));
}

TEST_F(SensorFileTest, FrequencyPrintsGigahertz) {
  // Text without a number counts as 0 and is printed, while an empty file is a reading error and
  // prints no frequency.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"1800000\n", "CPU frequency: 1.800000 GHz\n"},
      {"600000\n", "CPU frequency: 0.600000 GHz\n"},
      {"16777217\n", "CPU frequency: 16.777216 GHz\n"},
      {"none\n", "CPU frequency: 0.000000 GHz\n"},
      {"", "Error reading file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_sensor(c.text);
    EXPECT_EQ(support::effects_of([&] { read_cpu_frequency(sensor_.c_str()); }),
              support::printed(c.line));
  }
  // The loop leaves the sensor file in place, so it must go before the opening error can occur.
  ASSERT_EQ(unlink(sensor_.c_str()), 0);
  EXPECT_EQ(support::effects_of([&] { read_cpu_frequency(sensor_.c_str()); }),
            support::printed("Error opening file\n"));
}

}  // namespace
