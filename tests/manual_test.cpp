// The manual page: it renders without a warning, and it names every message
// that the program's sources can print, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string source_dir = CPU_MONITOR_SOURCE_DIR;
const std::string manual = source_dir + "/doc/cpu-monitor.1";

// Runs a shell command and returns what it printed on both streams.
std::string output_of(const std::string& command, int* status) {
  std::string text;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buffer[4096];
  std::size_t length;
  while ((length = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, length);
  *status = pclose(pipe);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string regex_escape(const std::string& text) {
  static const std::regex metacharacters(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, metacharacters, R"(\$&)");
}

// The format or fixed text of every print call in the program's sources,
// adjacent literals joined, escapes for the newline dropped.
std::vector<std::string> printed_messages() {
  std::vector<std::string> messages;
  const std::regex call(
      R"re((?:\bputs\(|\bprintf\(|\bfprintf\(\s*stderr\s*,|\breport_pipe_one_error\()\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  for (const char* name : {"main.cpp", "pipe_one.cpp", "sensors.cpp"}) {
    const std::string text = read_file(source_dir + "/src/" + name);
    for (std::sregex_iterator it(text.begin(), text.end(), call), end;
         it != end; ++it) {
      std::string message;
      const std::string pieces = (*it)[1];
      for (std::sregex_iterator piece(pieces.begin(), pieces.end(), literal);
           piece != end; ++piece)
        message += (*piece)[1];
      messages.push_back(std::regex_replace(message, std::regex(R"(\\n)"), ""));
    }
  }
  return messages;
}

TEST(Manual, RendersWithoutWarnings) {
  int status = -1;
  const std::string said = output_of("groff -man -ww -z " + manual, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said, "");
}

TEST(Manual, NamesEveryMessageTheProgramPrints) {
  int status = -1;
  // One paragraph a line, so that no message is broken across lines.
  const std::string page =
      output_of("groff -man -Tascii -rLL=5000n -P-cbou " + manual, &status);
  ASSERT_EQ(status, 0) << page;

  const std::vector<std::string> messages = printed_messages();
  // The two sensor messages, three value lines and three pipe reports.
  ASSERT_GE(messages.size(), 8U);
  const std::regex conversion(R"(%(?:l?d|f|s|\.\*s))");
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // Each conversion stands for a word of the page, such as "degrees".
    std::string pattern;
    bool has_words = false;
    std::sregex_token_iterator piece(message.begin(), message.end(), conversion,
                                     -1),
        end;
    for (bool first = true; piece != end; ++piece, first = false) {
      const std::string text = *piece;
      has_words = has_words || std::regex_search(text, std::regex("[A-Za-z]"));
      pattern += (first ? "" : ".*") + regex_escape(text);
    }
    // The bare "%s: %s" of the perror form has no words of its own.
    if (!has_words) continue;
    EXPECT_TRUE(std::regex_search(page, std::regex(pattern)))
        << "not in " << manual << ": " << pattern;
  }
}

}  // namespace
