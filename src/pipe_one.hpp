// Pipe one: the named pipe through which the temperature reading hands its
// value to the run, and value one, the fixed-size record that travels on it.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the node lives; it is shared by every user of the machine.
inline constexpr const char* pipe_one_path = "/tmp/pipeOne";

// Size of value one on the pipe, and of the block that receives it.
inline constexpr std::size_t record_size = 1024;

// Error value that stands for "the node at the path is not a FIFO"; system
// error numbers are all positive, so it cannot be mistaken for one of them.
inline constexpr int not_a_fifo = -1;

// One end of pipe one: a descriptor, or -1 with the reason in `error`.
struct Pipe_end {
  int fd;
  int error;
};

// Creates the FIFO node with mode 0666 less the umask; any failure, usually
// that the node is left over from an earlier run, is ignored.
void create_pipe_one(const char* path = pipe_one_path);

// Opens the receiving end, read-only and non-blocking; fails with
// not_a_fifo when the node is anything but a FIFO (a symbolic link included).
Pipe_end open_pipe_one_for_reading(const char* path = pipe_one_path);

// Fills `record` with value one for `value`: its decimal text, then zero
// bytes to the end of the record.
void format_value_one(std::int64_t value, char (&record)[record_size]);

// Sends `value` as one record of record_size bytes; returns 0, or the error
// number (or not_a_fifo) when the sending end cannot be opened. A failed or
// short write is not reported.
int send_value_one(std::int64_t value, const char* path = pipe_one_path);

// Reads once, without waiting, into `block` (cleared first) and returns the
// length of the text received: the bytes up to the first zero byte, or all
// of them when none is zero; 0 when nothing could be read.
std::size_t receive_value_one(int fd, char (&block)[record_size]);

// Replaces each of the first `length` bytes of `text` that is not printable
// ASCII (0x20 to 0x7e) with '?', one for one, so that bytes another process
// wrote into the pipe can neither add a line nor reach a terminal as a
// control sequence.
void make_printable(char* text, std::size_t length);

// Writes "what: reason" and a newline to standard error, in the form that
// perror uses, for an error returned by the operations above on `path`.
void report_pipe_one_error(const char* what, int error,
                           const char* path = pipe_one_path);
