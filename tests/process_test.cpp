// The end-to-end tests' runner: a program that does not end in time fails
// the test, and neither it nor anything it started is left running.
#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/types.h>

namespace {

// Whether `pid` is a process that still runs: neither gone nor a zombie
// waiting for whoever inherited it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const std::size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size())
    return false;
  const char state = line[end_of_name + 2];
  return state != 'Z' && state != 'X';
}

struct hang {
  const char *name;
  // A shell script that starts a program which never ends and writes its
  // process number to the file PID.
  const char *script;
};

const hang hangs[] = {
    {"never_ends", "sleep 1000 & echo $! > PID; wait"},
    {"closes_its_output_and_never_ends",
     "exec >&-; sleep 1000 & echo $! > PID; wait"},
    {"ends_but_what_it_started_holds_its_output", "sleep 1000 & echo $! > PID"},
};

void PrintTo(const hang &h, std::ostream *os) { *os << h.name; }

class program_that : public testing::TestWithParam<hang> {};

TEST_P(program_that, is_killed_with_all_it_started_and_fails_the_test) {
  if (nqtest::under_emulator())
    GTEST_SKIP() << "the shell of this machine cannot run under the emulator";
  const nqtest::temp_dir dir;
  nqtest::launch how{"/bin/sh", {"-c", GetParam().script}};
  how.timeout_ms = 300;
  try {
    nqtest::run(dir.path(), how);
    ADD_FAILURE() << "run() returned for a program that never ends";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("was killed with all it started"),
              std::string::npos)
        << e.what();
  }
  pid_t started = 0;
  std::ifstream(dir.path() / "PID") >> started;
  ASSERT_GT(started, 0);
  // SIGKILL is delivered at once, but the process may take a moment to die.
  for (int i = 0; i < 500 && running(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(started));
}

INSTANTIATE_TEST_SUITE_P(hangs, program_that, testing::ValuesIn(hangs),
                         [](const testing::TestParamInfo<hang> &i) {
                           return std::string(i.param.name);
                         });

} // namespace
