/* The monitor's run as a C programmer would write it with stdio and POSIX,
 * the benchmark's yardstick: the same system calls, checks and lines. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PIPE_ONE "/tmp/pipeOne"
#define RECORD 1024

static int open_fifo(int flags) {
  struct stat status;
  int fd = open(PIPE_ONE, flags | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    /* The error number is set after close, which could overwrite it, so the caller's perror
       reports ENXIO for a node that is not a FIFO. */
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

static int read_value(const char* path, int64_t* value) {
  char line[RECORD];
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    puts("Error opening file");
    return 0;
  }
  if (fgets(line, sizeof line, file) == NULL) {
    puts("Error reading file");
    fclose(file);
    return 0;
  }
  fclose(file);
  *value = strtoll(line, NULL, 10);
  return 1;
}

int main(void) {
  char block[RECORD];
  int64_t raw;
  size_t length = 0;

  mkfifo(PIPE_ONE, 0666);
  /* Opening to read without blocking succeeds even with no writer, and this end must stay open: a
     non-blocking open for writing fails with ENXIO while nobody reads. */
  int reader = open_fifo(O_RDONLY | O_NONBLOCK);
  if (reader < 0) {
    perror("Failed to open pipe one in main");
    return 1;
  }
  if (read_value("/sys/class/thermal/thermal_zone0/temp", &raw)) {
    int64_t degrees = raw / 1000;
    printf("CPU temperature: %" PRId64 " C\n", degrees);
    /* The whole record is sent, so the bytes after the digits are zeroed first; the receiver finds
       the text's end at the first zero. */
    memset(block, 0, sizeof block);
    snprintf(block, sizeof block, "%" PRId64, degrees);
    int writer = open_fifo(O_WRONLY | O_NONBLOCK);
    if (writer < 0) {
      perror("Failed to open pipe one in read_cpu_temp");
    } else {
      if (write(writer, block, sizeof block) < 0) { /* nothing arrives */
      }
      /* The record outlives this close because the reader still holds the pipe open. */
      close(writer);
    }
  }
  if (read_value("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", &raw))
    printf("CPU frequency: %f GHz\n", (double)((float)raw / 1000000.0F));
  memset(block, 0, sizeof block);
  /* An empty pipe gives 0 here, or -1 if another process holds it open for writing; either way
     length stays 0 and the line ends after the colon. */
  ssize_t received = read(reader, block, sizeof block);
  if (received > 0) length = strnlen(block, (size_t)received);
  for (size_t i = 0; i < length; ++i)
    if ((unsigned char)block[i] < 0x20 || (unsigned char)block[i] > 0x7e)
      block[i] = '?';
  printf("value one received: %.*s\n", (int)length, block);
  close(reader);
  /* The flag is read before fclose, which ends the stream's life and may itself fail while
     flushing. */
  int failed = ferror(stdout);
  if (fclose(stdout) != 0 || failed) {
    perror("Failed to write standard output");
    return 1;
  }
  return 0;
}
