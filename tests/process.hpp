// Runs the real programs in a directory of a test's own, with standard output
// on a pipe, a closed pipe or a pseudo-terminal, for the end-to-end tests.
#ifndef NQ_TESTS_PROCESS_HPP
#define NQ_TESTS_PROCESS_HPP

#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace nqtest {

// Names a parameterized end-to-end case by its `name`, so that CTest and
// --gtest_filter show the case's own words.
struct by_case_name {
  template <class info> std::string operator()(const info &i) const {
    return i.param.name;
  }
};

// `closed` starts the program with standard input and output closed;
// `descriptor` gives it `launch::output_descriptor` as standard output.
enum class output_to { pipe, closed_pipe, closed, terminal, descriptor };

// A resource limit for the program, as setrlimit takes it.
struct limit {
  int resource;
  rlim_t value;
};

struct launch {
  std::string program;
  std::vector<std::string> args;
  output_to output = output_to::pipe;
  rlim_t file_size_limit = RLIM_INFINITY;
  mode_t umask = 022;
  // Drops root privileges (to nobody, in no group but nogroup) before
  // starting, running a copy of the program that the user can reach
  // wherever the build directory is.
  bool as_nobody = false;
  // With as_nobody, runs the program as root of a user namespace of its
  // own (as unshare -r does), which nobody is root of.
  bool own_user_namespace = false;
  int output_descriptor = -1;
  std::vector<limit> limits = {};
  // Runs the program with this directory (where the program must be, at
  // `program`, relative to it) as the root of the file system.
  std::string new_root = {};
  // How long run() lets the program take, from its start to its end, before
  // it kills the program and all that it started and throws.
  int timeout_ms = 60000;
};

// Whether the programs run under an emulator (a build for another
// processor), which measures its own resource limits and cannot follow the
// program into a new root.
bool under_emulator();

// A started program, in a process group of its own (a session of its own
// on a terminal), so that the program and everything it starts are stopped
// together; the destructor kills any that are still running.
class child {
public:
  child(const std::filesystem::path &dir, const launch &how);
  ~child();
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  // Reads standard output until it holds `wanted` or `timeout_ms` pass;
  // returns all read so far.
  std::string read_until(const std::string &wanted, int timeout_ms = 10000);
  // Reads standard output to its end, or until `timeout_ms` pass; returns
  // all read so far.
  std::string read_all(int timeout_ms = 30000);
  // Waits for the end; returns the wait status.
  int wait();
  // Waits up to `timeout_ms` for the end; false if the program still runs.
  bool wait_for(int timeout_ms, int &status);
  // Kills the program and all of its process group, and waits for it.
  void kill_all();
  bool output_open() const { return out_ >= 0; }
  pid_t pid() const { return pid_; }

private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string seen_;
};

struct result {
  int status; // the wait status
  std::string out;
  int exit_code() const;
  bool exited(int code) const;
};

// Runs the program to its end and returns what it printed. A program that
// has not ended within `launch::timeout_ms` is killed with all that it
// started, and run() throws, so that the test fails and says so instead of
// hanging.
result run(const std::filesystem::path &dir, const launch &how);

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path &dir);

// A fresh directory, removed with all it holds.
class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  // The names in it, sorted.
  std::vector<std::string> names() const;

private:
  std::filesystem::path path_;
};

// Opens the writing end of `fifo` once a started program has opened it for
// reading. Returns -1 if none has within `timeout_ms`, so that a program
// that failed to start fails the test instead of hanging it.
int open_fifo_writer(const std::filesystem::path &fifo, int timeout_ms = 10000);

// A number text of `count` lines, counting 0 to 255 over and over, and the
// table that nqpack makes of it.
struct ramp {
  std::string text;
  std::string table;
};
ramp byte_ramp(int count);

std::string read_file(const std::filesystem::path &file);
// The line that the programs print before they convert.
std::string building(const std::string &in = "T.NQT",
                     const std::string &out = "T.NQB");
void write_file(const std::filesystem::path &file, const std::string &bytes);

} // namespace nqtest

#endif
