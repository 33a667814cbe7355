// The manual page: it renders without a warning, and it names every message
// that the program's sources can print, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support.hpp"

namespace {

const std::string source_dir = harness::source_dir;
// The page as the build configures and installs it.
const std::string manual = harness::manual_path;

// Runs `command`, with no shell in between, to its end.
harness::Result run(const std::vector<std::string>& command) {
  harness::Child child = harness::start_command(command);
  harness::Result result = harness::finish(child);
  if (!child.error.empty()) result.err = child.error;
  return result;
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
      R"re((?:\bputs\(|\bprintf\(|\bfprintf\(\s*stderr\s*,|\breport_pipe_one_error\()\s*)re"
      R"re(((?:(?:"(?:[^"\\]|\\.)*"|PRId64)\s*)+))re");
  // A PRId64 between the literals stands for the d of a conversion.
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)"|PRId64)re");
  for (const char* name : {"main.cpp", "pipe_one.cpp", "sensors.cpp"}) {
    const std::string text = support::read_file(source_dir + "/src/" + name);
    for (std::sregex_iterator it(text.begin(), text.end(), call), end;
         it != end; ++it) {
      std::string message;
      const std::string pieces = (*it)[1];
      for (std::sregex_iterator piece(pieces.begin(), pieces.end(), literal);
           piece != end; ++piece)
        message += (*piece)[1].matched ? (*piece)[1].str() : "d";
      messages.push_back(std::regex_replace(message, std::regex(R"(\\n)"), ""));
    }
  }
  return messages;
}

TEST(Manual, RendersWithoutWarnings) {
  const harness::Result said = run({"groff", "-man", "-ww", "-z", manual});
  EXPECT_EQ(said.exit_status, 0);
  EXPECT_EQ(said.out, "");
  EXPECT_EQ(said.err, "");
}

TEST(Manual, GivesTheProgramsVersion) {
  // The title line's fourth field, as man shows it at the page's foot.
  const std::string page = support::read_file(manual);
  const std::size_t title = page.find("\n.TH ");
  ASSERT_NE(title, std::string::npos) << manual << " has no .TH line";
  const std::string line =
      page.substr(title + 1, page.find('\n', title + 1) - title - 1);
  EXPECT_NE(line.find(" \"cpu-monitor " CPU_MONITOR_VERSION "\" "),
            std::string::npos)
      << line;
}

TEST(Manual, NamesEveryMessageTheProgramPrints) {
  // One paragraph a line, so that no message is broken across lines.
  const harness::Result rendered =
      run({"groff", "-man", "-Tascii", "-rLL=5000n", "-P-cbou", manual});
  ASSERT_EQ(rendered.exit_status, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "");
  const std::string& page = rendered.out;

  const std::vector<std::string> messages = printed_messages();
  // The two sensor messages, three value lines, three pipe reports and the
  // report of lost output.
  ASSERT_GE(messages.size(), 9U);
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
