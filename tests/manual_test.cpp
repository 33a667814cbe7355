// The manual page: it renders without a warning, and it names every message
// that the program's sources can print, so the two cannot drift apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string source_dir = CPU_MONITOR_SOURCE_DIR;
// The page as the build configures and installs it.
const std::string manual = CPU_MONITOR_MANUAL;

// Runs `argv`, with no shell in between, and returns what it printed on
// both streams.
std::string output_of(const std::vector<std::string>& argv, int* status) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "<pipe2 failed>";
  std::vector<char*> args;
  for (const std::string& word : argv)
    args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  pid_t pid = -1;
  const bool spawned =
      posix_spawn_file_actions_init(&actions) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out[1], 1) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out[1], 2) == 0 &&
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  (void)posix_spawn_file_actions_destroy(&actions);  // fails only if unused
  // The child holds its own copy; the reading end sees the end of its
  // output only once this one is closed.
  (void)close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t length;
  while ((length = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(length));
  (void)close(out[0]);  // a reading end loses nothing
  if (!spawned) return "<cannot run " + argv[0] + ">";
  if (waitpid(pid, status, 0) != pid) return "<lost " + argv[0] + ">";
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
      R"re((?:\bputs\(|\bprintf\(|\bfprintf\(\s*stderr\s*,|\breport_pipe_one_error\()\s*((?:(?:"(?:[^"\\]|\\.)*"|PRId64)\s*)+))re");
  // A PRId64 between the literals stands for the d of a conversion.
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)"|PRId64)re");
  for (const char* name : {"main.cpp", "pipe_one.cpp", "sensors.cpp"}) {
    const std::string text = read_file(source_dir + "/src/" + name);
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
  int status = -1;
  const std::string said =
      output_of({"groff", "-man", "-ww", "-z", manual}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said, "");
}

TEST(Manual, GivesTheProgramsVersion) {
  // The title line's fourth field, as man shows it at the page's foot.
  const std::string page = read_file(manual);
  const std::size_t title = page.find("\n.TH ");
  ASSERT_NE(title, std::string::npos) << manual << " has no .TH line";
  const std::string line =
      page.substr(title + 1, page.find('\n', title + 1) - title - 1);
  EXPECT_NE(line.find(" \"cpu-monitor " CPU_MONITOR_VERSION "\" "),
            std::string::npos)
      << line;
}

TEST(Manual, NamesEveryMessageTheProgramPrints) {
  int status = -1;
  // One paragraph a line, so that no message is broken across lines.
  const std::string page = output_of(
      {"groff", "-man", "-Tascii", "-rLL=5000n", "-P-cbou", manual}, &status);
  ASSERT_EQ(status, 0) << page;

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
