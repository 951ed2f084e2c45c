// The step that names a new table: a file made at the free name in the
// moment between the run's last look and the call that names the table
// (the run is traced, and the file made as that call enters the kernel, so
// the moment is met every time), and the second name that a kill in that
// step leaves.
#include "../end_to_end.hpp"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if !defined(NQ_POSIX_PORTABLE)
#define NQ_POSIX_PORTABLE 0
#endif

namespace {

const std::string nqpack_faults = NQPACK_FAULTS_PATH;

// The calls that can put a file at a name, and which of their arguments is
// that name.
int name_argument(long call, unsigned long long flags) {
  switch (call) {
  case SYS_linkat:
  case SYS_renameat2:
#if defined(SYS_renameat)
  case SYS_renameat:
#endif
    return 3;
  case SYS_openat:
    return (flags & O_CREAT) != 0 ? 1 : -1;
#if defined(SYS_link)
  case SYS_link:
  case SYS_rename:
    return 1;
#endif
  default:
    return -1;
  }
}

// The string at `address` in the stopped process `pid`.
std::string string_of(pid_t pid, unsigned long long address) {
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  char text[256] = {};
  const ssize_t n =
      fd < 0 ? -1
             : ::pread(fd, text, sizeof text - 1, static_cast<off_t>(address));
  if (fd >= 0)
    ::close(fd);
  return n > 0 ? std::string(text) : std::string();
}

// A number as ptrace's data argument, which the call reads as a pointer.
void *as_data(unsigned long number) {
  const auto bits = static_cast<std::uintptr_t>(number);
  return reinterpret_cast<void *>(bits); // NOLINT(performance-no-int-to-ptr)
}

struct traced_run {
  std::string output;
  int status = -1;
  bool traced = false; // the call was met, and the file made before it
  std::string why;     // why the run could not be traced
};

// Runs `program` on T in `dir` under ptrace, and makes `newcomer` at T.NQB
// when the first call that would put a file at that name enters the kernel.
traced_run run_with_newcomer(const fs::path &dir, const std::string &program,
                             const char *fault, const std::string &newcomer) {
  traced_run r;
  int out[2];
  if (::pipe(out) != 0) {
    r.why = "no pipe";
    return r;
  }
  if (fault != nullptr)
    ::setenv("NQ_FAULT", fault, 1);
  // LeakSanitizer cannot run in a traced program; a sanitized build's leaks
  // are checked by every other test.
  const char *const sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer_options =
      (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) +
      "detect_leaks=0";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ASAN_OPTIONS", sanitizer_options.c_str(), 1);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0 ||
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "T",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("NQ_FAULT");
  ::close(out[1]);
  int status = 0;
  // Stopped at its exec, unless it could not be traced.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               as_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    r.why = "the run cannot be traced here";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return r;
  }
  unsigned long pass = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, as_data(pass)) != 0)
      break;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
      break;
    pass = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status) == SIGTRAP
                 ? 0
                 : static_cast<unsigned long>(WSTOPSIG(status));
      continue;
    }
    __ptrace_syscall_info info = {};
    if (r.traced ||
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    const auto call = static_cast<long>(info.entry.nr);
    const int at = name_argument(call, info.entry.args[2]);
    if (at >= 0 && string_of(pid, info.entry.args[at]) == "T.NQB") {
      write_file(dir / "T.NQB", newcomer);
      r.traced = true;
    }
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    r.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct newcomer_case {
  const char *name;
  bool faults;       // run nqpack_faults with `fault`
  const char *fault; // NQ_FAULT, or nothing
  bool portable;     // the case of the portable build, or of Linux's own
};

// Each way that names a new table: Linux's link of an unnamed file, and
// its rename of a hidden one that will not replace; the portable build's
// hard link of a hidden file, and its copy to a new file where the file
// system has no hard links.
const newcomer_case newcomer_cases[] = {
    {"unnamed_file_linked", false, nullptr, false},
    {"hidden_file_renamed", true, "tmpfile:95", false},
    {"hidden_file_linked", false, nullptr, true},
    {"hidden_file_copied_without_hard_links", true, "link-hidden:1", true},
};

class newcomer_at_the_name : public end_to_end,
                             public testing::WithParamInterface<newcomer_case> {
protected:
  void SetUp() override {
    if (GetParam().portable != (NQ_POSIX_PORTABLE != 0))
      GTEST_SKIP() << "a way of the "
                   << (GetParam().portable ? "portable" : "Linux") << " build";
  }
};

TEST_P(newcomer_at_the_name, is_never_replaced) {
  const newcomer_case &c = GetParam();
  write_file(at("T.NQT"), "1 2 3\n");
  const std::string newcomer = "another program's file";
  const traced_run r = run_with_newcomer(
      dir.path(), c.faults ? nqpack_faults : nqpack, c.fault, newcomer);
  if (!r.why.empty())
    GTEST_SKIP() << r.why;
  ASSERT_TRUE(r.traced) << r.output;
  EXPECT_EQ(r.output,
            building() + "...\nFile T.NQB cannot be written: File exists.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(at("T.NQB")), newcomer);
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// Without a newcomer, each of these ways names the table and leaves nothing
// else.
TEST_P(newcomer_at_the_name, absent_lets_the_table_take_the_name) {
  const newcomer_case &c = GetParam();
  write_file(at("T.NQT"), "1 2 3\n");
  if (c.fault != nullptr)
    ::setenv("NQ_FAULT", c.fault, 1);
  const nqtest::result r = run({c.faults ? nqpack_faults : nqpack, {"T"}});
  ::unsetenv("NQ_FAULT");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(ways, newcomer_at_the_name,
                         testing::ValuesIn(newcomer_cases),
                         nqtest::by_case_name());

// A hidden name that is a second name of the table is what a run killed
// between linking its hidden file to the name and removing the hidden name
// leaves: the next run that needs a hidden name removes it. A second name
// of any other file is not the run's, and stays.
struct second_name_case {
  const char *name;
  const char *other; // the file that the hidden name is a second name of
  bool removed;
};

const second_name_case second_name_cases[] = {
    {"of_the_table", "T.NQB", true},
    {"of_another_file", "other", false},
};

class second_hidden_name
    : public end_to_end,
      public testing::WithParamInterface<second_name_case> {};

TEST_P(second_hidden_name, is_removed_only_where_it_is_the_tables) {
  const second_name_case &c = GetParam();
  write_file(at("T.NQT"), "1 2 3\n");
  write_file(at("T.NQB"), "old table");
  if (!c.removed)
    write_file(at(c.other), "another file");
  ASSERT_EQ(::link(at(c.other).c_str(), at(".T.NQB.0").c_str()), 0);
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03");
  EXPECT_EQ(fs::exists(at(".T.NQB.0")), !c.removed);
  if (!c.removed) {
    EXPECT_EQ(read_file(at(".T.NQB.0")), "another file");
  }
}

INSTANTIATE_TEST_SUITE_P(leftovers, second_hidden_name,
                         testing::ValuesIn(second_name_cases),
                         nqtest::by_case_name());

} // namespace
