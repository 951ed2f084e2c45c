// The few operating-system services that table building needs, kept in one
// unit per system so that nothing else calls the system: os_posix.cpp for
// POSIX systems, os_windows.cpp for Windows, os_dos.cpp for MS-DOS. A port
// adds its unit here and the build's choice of it, and whatever else its
// platform needs at build time (a toolchain file, buffer sizes, a runtime,
// as DOS has in src/os/dos). Every function reports a failure by an error code
// of the system (0 is success) and never prints. This header holds nothing
// of any one system, and needs nothing that a freestanding build lacks.
#ifndef NQ_OS_OS_HPP
#define NQ_OS_OS_HPP

#include <cstddef>
#include <cstdint>

namespace nq::os {

// An error as the system reports it: an errno value on POSIX, a Win32 error
// code on Windows, a DOS error code on DOS, which a unit may mark with flags
// of its own above the code's range for its reason() to read. 0 is success.
using error = int;

// The error of an allocation that found no memory.
extern const error out_of_memory;

// Whether `e` says that no file of the name exists.
bool not_found(error e);

// The system's own words for `e`, with no period or line end after them.
// The text stays valid until the next call.
const char *reason(error e);

// The command-line words, program name first, as the build reads them.
struct arguments {
  int count;
  const char *const *words;
};

// Sets the process up for a build: a write to a closed pipe and the file
// size limit then arrive as errors of the write that meets them instead of
// ending the program. An interrupted build removes its temporary table all
// the same: Windows and DOS take Ctrl-C here, POSIX takes the signals only
// once a temporary table has a name. Returns the command-line words, in
// UTF-8 where the system has a choice.
arguments prepare_process(int argc, char **argv);

// Whether standard output is a terminal (a console on Windows and DOS).
bool standard_output_is_terminal();

// Writes all of `data` to standard output, retrying short and interrupted
// writes. Line ends are written as the platform's (CR LF on Windows and
// DOS).
error write_standard_output(const void *data, std::size_t size);

// The number text file, open for reading as bytes.
class input_file {
public:
  input_file() = default;
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;
  ~input_file();

  // Opens `name` for reading; not_found() tells whether no file of that
  // name exists. A directory is refused.
  error open(const char *name);
  // Reads up to `capacity` bytes: the count read, 0 at the end, or -1 with
  // the error in `*e`.
  long read(void *buffer, std::size_t capacity, error *e);

private:
  // The system's handle of the file, and whatever else its unit keeps of it
  // in the bits that the handle leaves.
  std::intptr_t handle_ = -1;
};

// The value table file. A regular file (or a new one) is written as a
// temporary file beside it, which replaces it only when commit() succeeds,
// so that a failed or interrupted run leaves an existing table as it was and
// no stray file behind. Anything else at the name (a device, a FIFO) is
// written in place. Where the old table cannot be replaced by another file:
// - POSIX copies the finished table into the old file, under its lock;
// - Windows refuses, once another program's hold has been waited out;
// - DOS, which cannot rename over a file, renames the old table aside
//   first, and back where the new one cannot take the name.
class table_file {
public:
  table_file() = default;
  table_file(const table_file &) = delete;
  table_file &operator=(const table_file &) = delete;
  ~table_file(); // discards whatever was not committed

  // Refuses what fopen(name, "wb") would refuse, with the same error.
  error create(const char *name);
  error write(const void *data, std::size_t size);
  // Closes the file and puts it in place; nothing is left to undo after it.
  // Once the table has its name, commit() succeeds: what fails after that
  // is kept for late_failure().
  error commit();
  // What failed after commit() had put the table in place, for a warning;
  // 0 if nothing did.
  error late_failure() const { return late_; }
  // Whether create() found that standard output is this table (nqpack T >
  // T.NQB), where messages would become part of the table or be written
  // into it: the caller writes none from then on. Only POSIX tells.
  bool is_standard_output() const { return standard_output_; }

private:
  struct state; // the system's own, in its unit
  state *state_ = nullptr;
  error late_ = 0;
  bool standard_output_ = false;
};

} // namespace nq::os

#endif
