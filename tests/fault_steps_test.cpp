// The POSIX unit's test seam, step by step: nqpack_faults lists the steps
// of its build (NQ_FAULT=?), each has a row below (or a test elsewhere
// that fails it), and each row fails its step and checks what the fault
// must leave: the message and exit status, the table, and nothing else in
// the directory. The build exits with 98, and names the step, where the
// fault never came about (src/os/faults.hpp).
#include "end_to_end.hpp"

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string nqpack_faults = NQPACK_FAULTS_PATH;

// The environment variable `name` set to `value` (unset where null) for as
// long as this lives.
struct variable {
  variable(const char *name, const char *value) : name_(name) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~variable() { ::unsetenv(name_); }
  variable(const variable &) = delete;
  variable &operator=(const variable &) = delete;

private:
  const char *name_;
};

// The steps that this build of the test program has, as it lists them.
std::set<std::string> listed_steps() {
  const variable list("NQ_FAULT", "?");
  nqtest::temp_dir dir;
  const nqtest::result r = nqtest::run(dir.path(), {nqpack_faults, {}});
  EXPECT_TRUE(r.exited(0)) << r.out;
  std::set<std::string> steps;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    steps.insert(line);
  return steps;
}

// Where a row's table is: `own`, a table of the user's own in a directory
// of its own; `sticky`, a table that the user nobody may write but, in a
// sticky directory, not replace, which is copied into.
enum class place { own, sticky };

struct fault_row {
  const char *name;
  const char *fault;
  place where;
  const char *reason; // of the failure, or null where the run succeeds
};

const fault_row fault_rows[] = {
    // Without unnamed files, the table goes by a hidden name.
    {"no_unnamed_file", "tmpfile:95", place::own, nullptr},
    // Where a rename does not write the data first, a failure to write it
    // out leaves the old table.
    {"table_not_written_out", "fsync:5", place::own, "Input/output error"},
    // A reservation of the blocks that fails leaves the old table as it
    // was, before a byte of it is changed.
    {"no_room_reserved", "fallocate:28", place::sticky,
     "No space left on device"},
    {"read_error_in_the_copy", "copy-read:5", place::sticky,
     "Input/output error"},
    {"write_error_in_the_copy", "copy-write:5", place::sticky,
     "Input/output error"},
};

// The steps that need what no row here makes (a root without /proc, a
// free name), with the test that fails each.
struct elsewhere {
  const char *step;
  const char *test;
};
const elsewhere failed_elsewhere[] = {
    {"link-descriptor",
     "tables/partial_table.is_never_left_at_the_tables_name"},
    {"link-hidden", "ways/newcomer_at_the_name.absent_lets_the_table_take_the_"
                    "name/hidden_file_copied_without_hard_links"},
};

std::string step_of(const char *fault) {
  return std::string(fault, std::strchr(fault, ':'));
}

void PrintTo(const fault_row &r, std::ostream *os) { *os << r.name; }

TEST(fault_steps, every_step_has_a_row) {
  const std::set<std::string> steps = listed_steps();
  EXPECT_FALSE(steps.empty());
  for (const std::string &step : steps) {
    bool found = false;
    for (const fault_row &r : fault_rows)
      found = found || step_of(r.fault) == step;
    for (const elsewhere &other : failed_elsewhere)
      found = found || step == other.step;
    EXPECT_TRUE(found) << "the step " << step << " has no row";
  }
}

class fault_row_test : public end_to_end,
                       public testing::WithParamInterface<fault_row> {};

TEST_P(fault_row_test, leaves_the_old_table_or_the_new_one_alone) {
  const fault_row &row = GetParam();
  if (listed_steps().count(step_of(row.fault)) == 0)
    GTEST_SKIP() << "this build makes no call at " << step_of(row.fault);
  const std::string old = "old table";
  launch how{nqpack_faults, {"d/T"}};
  fs::create_directory(at("d"));
  write_file(at("d/T.NQT"), "1 2");
  write_file(at("d/T.NQB"), old);
  if (row.where == place::sticky) {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root, for another user's table";
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_EQ(::chmod(at("d").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(at("d/T.NQB").c_str(), 0666), 0);
    how.as_nobody = true;
  }
  const variable fault("NQ_FAULT", row.fault);

  const nqtest::result r = run(how);
  const std::string ending =
      row.reason == nullptr ? std::string("Done !")
                            : std::string("File d/T.NQB cannot be written: ") +
                                  row.reason + ".\n";
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "..\n" + ending);
  EXPECT_TRUE(r.exited(row.reason == nullptr ? 0 : 1))
      << "exit status " << r.exit_code();
  EXPECT_EQ(read_file(at("d/T.NQB")),
            row.reason == nullptr ? std::string("\x01\x02") : old);
  EXPECT_EQ(nqtest::names_in(at("d")), (names{"T.NQB", "T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(rows, fault_row_test, testing::ValuesIn(fault_rows),
                         nqtest::by_case_name());

} // namespace
