// The unit tests' helpers: scratch folders, files, and what a call prints.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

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

// What `call` writes to `fd`, stdio's buffers included; a memfd leaves nothing.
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

}  // namespace support
