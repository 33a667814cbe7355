// Small helpers shared by the unit tests: a scratch folder and the capture
// of what a call writes to a standard stream.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace support {

// A fresh folder in $TMPDIR or /tmp, or an empty string when none can be
// made. CTest runs each test binary with a /tmp of its own (scratch-box.sh),
// which goes with it, so that a test killed before it removes the folder
// leaves nothing behind; where none can be made, TMPDIR is the build
// folder, which `make clean` empties.
inline std::string make_scratch() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
      "/cpu-monitor-test.XXXXXX";
  return mkdtemp(path.data()) == nullptr ? std::string() : path;
}

inline void remove_scratch(const std::string& path) {
  if (path.empty()) return;
  (void)nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) {
        return remove(entry);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Writes `text` to the file at `path`, created with `mode` if need be;
// tells whether all of it was written.
inline bool write_file(const std::string& path, const std::string& text,
                       mode_t mode = 0644) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool whole =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && whole;
}

// The argument vector of `words`, for exec: pointers into them, then a null.
inline std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads `fd` to its end, or to its first error.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(length));
  return text;
}

inline std::string read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = read_all(fd);
  (void)close(fd);  // read-only: nothing can be lost
  return text;
}

// Runs `call` with descriptor `fd` (1 or 2) sent to a file, and returns
// what was written there, stdio buffers included.
// The file is one of memory, with no name, which nothing outlives.
template <typename Call>
std::string capture(int fd, Call call) {
  std::fflush(nullptr);
  const int file = memfd_create("cpu-monitor-capture", MFD_CLOEXEC);
  if (file < 0) return "<capture failed>";
  const int saved = dup(fd);
  if (saved < 0 || dup2(file, fd) < 0) {
    (void)close(file);  // nothing was written to it
    return "<capture failed>";
  }
  call();
  std::fflush(nullptr);
  const bool restored = dup2(saved, fd) >= 0;
  std::string text = restored && lseek(file, 0, SEEK_SET) == 0
                         ? read_all(file)
                         : "<capture failed>";
  // What was written has been read; the descriptors are done with.
  (void)close(saved);
  (void)close(file);
  return text;
}

}  // namespace support
