// The few operating-system services that table building needs, kept in one
// unit so that a port to another system changes only its source:
// os_posix.cpp for POSIX systems, os_windows.cpp for Windows. Every function
// reports a failure by an errno value (0 is success) and never prints.
#ifndef NQ_TABLE_OS_HPP
#define NQ_TABLE_OS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nq::os {

// Sets the process up for a build: a write to a closed pipe and the file
// size limit then arrive as errors of the write that meets them (EPIPE,
// EFBIG) instead of ending the program, and an interrupted build removes its
// temporary table. Returns the command-line words, program name first, in
// UTF-8.
std::vector<std::string> prepare_process(int argc, char **argv);

// Whether standard output is a terminal (a console on Windows).
bool standard_output_is_terminal();

// Writes all of `data` to standard output, retrying short and interrupted
// writes. Line ends are written as the platform's (CR LF on Windows).
int write_standard_output(const void *data, std::size_t size);

// The number text file, open for reading as bytes.
class input_file {
public:
  input_file() = default;
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;
  ~input_file();

  // Opens `name` for reading. ENOENT means that no file of that name
  // exists; a directory gives EISDIR.
  int open(const std::string &name);
  // Reads up to `capacity` bytes: the count read, 0 at the end, or -1 with
  // the errno in `*error`.
  long read(void *buffer, std::size_t capacity, int *error);

private:
  std::intptr_t handle_ = -1;
};

// The value table file. A regular file (or a new one) is written as a
// temporary file beside it, which replaces it only when commit() succeeds,
// so that a failed or interrupted run leaves an existing table as it was and
// no stray file behind. Anything else at the name (a device, a FIFO) is
// written in place.
class table_file {
public:
  table_file() = default;
  table_file(const table_file &) = delete;
  table_file &operator=(const table_file &) = delete;
  ~table_file(); // discards an uncommitted temporary file

  // Refuses what fopen(name, "wb") would refuse, with the same errno.
  int create(const std::string &name);
  int write(const void *data, std::size_t size);
  // Closes the file and puts it in place; nothing is left to undo after it.
  int commit();

private:
  void discard();

  std::intptr_t handle_ = -1;
  bool temporary_ = false;
  std::string temp_path_; // the temporary file, beside the target
  std::string target_;    // the regular file that the temporary one replaces
  // What the table ends with, where the system has them: permission bits,
  // and the owner and group of the table it replaces.
  unsigned mode_ = 0;
  bool keep_owner_ = false;
  unsigned owner_ = 0;
  unsigned group_ = 0;
};

} // namespace nq::os

#endif
