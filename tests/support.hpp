// The unit tests' helpers: scratch folders, files, and what a call prints and
// leaves open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

namespace support {

// A fresh folder in $TMPDIR or /tmp (the box's own, which goes with it), or "".
inline std::string make_scratch() {
  std::string path =
      std::filesystem::temp_directory_path() / "cpu-monitor-test.XXXXXX";
  return mkdtemp(path.data()) == nullptr ? std::string() : path;
}

inline void remove_scratch(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Whether all of `text` went to the file at `path`, made with `mode` if new.
inline bool write_file(const std::string& path, const std::string& text,
                       mode_t mode = 0644) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool whole =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && whole;
}

// Reads `fd` to its end, or to its first error.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t length = 0;
  while ((length = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(length));
  return text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The descriptors open in this process, each with what it points to; -1
// alone when they cannot be listed.
using Descriptors = std::map<int, std::string>;

inline Descriptors open_descriptors() {
  DIR* const listing = opendir("/proc/self/fd");
  if (listing == nullptr) return {{-1, ""}};
  Descriptors open;
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const char* const name = entry->d_name;
    const char* const end = name + std::strlen(name);
    int fd = -1;
    if (std::from_chars(name, end, fd).ptr != end || fd == own)
      continue;  // the folder's . and .., and the listing's own
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(
        std::filesystem::path("/proc/self/fd") / name, error);
    open[fd] = error ? error.message() : target.string();
  }
  (void)closedir(listing);  // read to its end
  return open;
}

// Each descriptor opened and not closed since `before`, and each closed that
// was open then, a line each with its number and what it points to; empty
// when the same descriptors are open.
inline std::string descriptors_changed_since(const Descriptors& before) {
  const Descriptors after = open_descriptors();
  if (before.contains(-1) || after.contains(-1))
    return "cannot list /proc/self/fd\n";
  std::string changes;
  for (const auto& [fd, target] : after) {
    const auto was = before.find(fd);
    if (was == before.end())
      changes += "left open: " + std::to_string(fd) + " -> " + target + "\n";
    else if (was->second != target)
      changes += "reopened: " + std::to_string(fd) + " -> " + target +
                 ", was " + was->second + "\n";
  }
  for (const auto& [fd, target] : before)
    if (!after.contains(fd))
      changes += "closed: " + std::to_string(fd) + " -> " + target + "\n";
  return changes;
}

// What a call of the program's code printed on each stream, stdio's buffers
// included, and what it did to the descriptors (descriptors_changed_since).
struct Effects {
  std::string out;
  std::string err;
  std::string descriptors;
  bool operator==(const Effects&) const = default;
};

// The effects of a call that printed `out` and `err` and left the
// descriptors as they were.
inline Effects printed(std::string out, std::string err = "") {
  return {std::move(out), std::move(err), ""};
}

inline std::ostream& operator<<(std::ostream& stream, const Effects& effects) {
  return stream << "{out: " << testing::PrintToString(effects.out)
                << ", err: " << testing::PrintToString(effects.err)
                << ", descriptors: "
                << testing::PrintToString(effects.descriptors) << "}";
}

// What `call` writes to `fd`, stdio's buffers included. A memfd goes with the
// process: GoogleTest's capture makes a file in /tmp, whatever TMPDIR says,
// which a test killed outside its box would leave in the machine's.
template <typename Call>
std::string capture(int fd, Call call) {
  std::fflush(nullptr);
  const int file = memfd_create("cpu-monitor-capture", MFD_CLOEXEC);
  const int saved = dup(fd);
  if (dup2(file, fd) == fd) call();
  std::fflush(nullptr);
  const bool restored = dup2(saved, fd) == fd;
  std::string text = restored && lseek(file, 0, SEEK_SET) == 0
                         ? read_all(file)
                         : "<capture failed>";
  (void)close(saved);
  (void)close(file);
  return text;
}

// The descriptors are listed outside the captures, whose own come and go
// with them.
template <typename Call>
Effects effects_of(Call call) {
  const Descriptors before = open_descriptors();
  Effects effects;
  effects.err = capture(2, [&] { effects.out = capture(1, call); });
  effects.descriptors = descriptors_changed_since(before);
  return effects;
}

}  // namespace support
