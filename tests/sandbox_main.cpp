// cpu-monitor-sandbox: runs the monitor, or any command, against staged
// sensor readings and a private /tmp, for machines that have no sensors.
//
//   cpu-monitor-sandbox [--temp MILLIDEGREES | --no-temp]
//                       [--frequency KILOHERTZ | --no-frequency]
//                       [-- COMMAND [ARGUMENT...]]
//
// The command starts in the current folder. Inside, /tmp is the private
// one, so a file under the real /tmp is reached by a path relative to the
// current folder, which the command keeps, and not by its absolute path.
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.hpp"

int main(int argc, char** argv) {
  sandbox::Setup setup;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "--no-temp") {
      setup.temp = {sandbox::Node::missing, {}};
    } else if (word == "--no-frequency") {
      setup.frequency = {sandbox::Node::missing, {}};
    } else if ((word == "--temp" || word == "--frequency") && i + 1 < argc) {
      sandbox::Staged& staged = word == "--temp" ? setup.temp : setup.frequency;
      staged = {sandbox::Node::text, std::string(argv[++i]) + "\n"};
    } else {
      std::fprintf(stderr,
                   "usage: %s [--temp MILLIDEGREES | --no-temp] "
                   "[--frequency KILOHERTZ | --no-frequency] "
                   "[-- COMMAND [ARGUMENT...]]\n",
                   argv[0]);
      return 2;
    }
  }
  for (; i < argc; ++i) setup.command.emplace_back(argv[i]);

  const sandbox::Box box = sandbox::make_box(setup);
  if (!box.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], box.error.c_str());
    sandbox::remove_box(box);
    return 125;
  }
  sandbox::Child child = sandbox::start(box, setup, false);
  if (!child.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], child.error.c_str());
    sandbox::remove_box(box);
    return 125;
  }
  // Waits as long as the command runs: a benchmark may take minutes.
  const sandbox::Result result = sandbox::finish(child, 24 * 60 * 60);
  sandbox::remove_box(box);
  return result.exit_status < 0 ? 125 : result.exit_status;
}
