// Runs cut short or disturbed: signals and kills at any moment, a part of a
// table, the leftovers of killed runs, and a table's name changed while a
// run reads.
#include "hostile_support.hpp"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace {

// Whether the unit makes unnamed files in `dir`: the portable build makes
// none anywhere.
bool makes_unnamed_files(const fs::path &dir) {
#if defined(O_TMPFILE)
  if (portable_build)
    return false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0)
    ::close(fd);
  return fd >= 0;
#else
  static_cast<void>(dir);
  return false;
#endif
}

// A signal after the table was created and before it is complete: the old
// table stays and no file is left, both where the new table is an unnamed
// file and where, without /proc to name it by, it has a temporary name.
class signal_mid_run : public hostile {
protected:
  // Runs the program in `home`, as the root of the file system when `root`
  // is set, and ends it by each signal while it is writing the table.
  void expect_old_table_and_nothing_else(const fs::path &home, bool root,
                                         const std::vector<int> &signals) {
    ASSERT_EQ(::mkfifo((home / "T.NQT").c_str(), 0600), 0);
    for (const int signal_number : signals) {
      SCOPED_TRACE(signal_number);
      write_file(home / "T.NQB", "old table");
      launch how{root ? "/nqpack" : nqpack, {"T"}};
      how.output = output_to::terminal;
      how.new_root = root ? home.filename().string() : "";
      how.limits = {{RLIMIT_CORE, 0}};
      nqtest::child program(root ? dir.path() : home, how);
      const int writer = nqtest::open_fifo_writer(home / "T.NQT");
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "1 2 3\n", 6), 6);
      // The dots show once the table has been created and is being written.
      ASSERT_NE(program.read_until("\r\n...").find("\r\n..."),
                std::string::npos);
      ::kill(program.pid(), signal_number);
      const int status = program.wait();
      ::close(writer);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
      EXPECT_EQ(read_file(home / "T.NQB"), "old table");
      const names left = nqtest::names_in(home);
      const names expected =
          root ? names{"T.NQB", "T.NQT", "nqpack"} : names{"T.NQB", "T.NQT"};
      EXPECT_EQ(left, expected);
    }
  }

  const std::vector<int> catchable = {
    SIGTERM,
    SIGINT,
    SIGHUP,
    SIGQUIT,
    SIGUSR1,
    SIGUSR2,
    SIGALRM,
    SIGPROF,
    SIGVTALRM,
#if defined(__linux__)
    SIGPWR,
    SIGRTMIN + 1,
#endif
  };
};

TEST_F(signal_mid_run, leaves_nothing_of_an_unnamed_table) {
  fs::create_directories(at("plain"));
  std::vector<int> signals = catchable;
  if (makes_unnamed_files(at("plain")))
    signals.push_back(SIGKILL);
  expect_old_table_and_nothing_else(at("plain"), false, signals);
}

TEST_F(signal_mid_run, removes_a_temporary_name) {
  const std::string why = bare_root(at("root"));
  if (!why.empty())
    GTEST_SKIP() << why;
  expect_old_table_and_nothing_else(at("root"), true, catchable);
}

#if defined(__linux__)
// The events of the table's directory while a table is put in place.
names events_of_a_run(const fs::path &dir, const std::function<void()> &run) {
  const int watch = ::inotify_init1(IN_NONBLOCK);
  names seen;
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(),
                                       IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_CLOSE_WRITE) < 0)
    return {"no watch"};
  run();
  alignas(inotify_event) char events[8192];
  const ssize_t n = ::read(watch, events, sizeof events);
  for (ssize_t at = 0; at < n;) {
    const auto *e = reinterpret_cast<const inotify_event *>(events + at);
    at += static_cast<ssize_t>(sizeof *e + e->len);
    std::string name = e->len > 0 ? e->name : "";
    // The kernel's own name for a file made with none, which it keeps
    // after the file is given one.
    if (name.rfind('#', 0) == 0)
      name = "#unnamed";
    const char *what = (e->mask & IN_CREATE) != 0       ? "create "
                       : (e->mask & IN_MOVED_FROM) != 0 ? "moved_from "
                       : (e->mask & IN_MOVED_TO) != 0   ? "moved_to "
                                                        : "close_write ";
    seen.push_back(what + name);
  }
  ::close(watch);
  return seen;
}

// A new table is given its name at once; an old one is replaced in the
// very call after the new one got its temporary name, so that a kill that
// no handler sees can leave that name only between those two calls.
TEST_F(hostile, a_table_is_named_in_as_few_steps_as_can_be) {
  SKIP_IN_PORTABLE_BUILD("unnamed files (O_TMPFILE)");
  if (!makes_unnamed_files(dir.path()))
    GTEST_SKIP() << "no unnamed files here";
  write_file(at("T.NQT"), "1 2");
  const names made = events_of_a_run(dir.path(), [this] {
    EXPECT_TRUE(run({nqpack, {"T"}}).exited(0));
  });
  EXPECT_EQ(made, (names{"create T.NQB", "close_write #unnamed"}));
  const names replaced = events_of_a_run(dir.path(), [this] {
    EXPECT_TRUE(run({nqpack, {"T"}}).exited(0));
  });
  EXPECT_EQ(replaced, (names{"create .T.NQB.0", "moved_from .T.NQB.0",
                             "moved_to T.NQB", "close_write #unnamed"}));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02");
}

#endif

// A signal while the finished table is copied into the old one ends the
// program only once the copy is complete.
#if defined(__linux__)
TEST_F(copied_into, by_a_run_that_a_signal_ends) {
  const nqtest::ramp numbers = nqtest::byte_ramp(4800000);
  write_file(at("d/T.NQT"), numbers.text);
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    write_file(at("d/T.NQB"), "old table");
    const int watch = ::inotify_init1(0);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, at("d/T.NQB").c_str(), IN_MODIFY), 0);
    launch how{nqpack, {"d/T"}};
    how.as_nobody = true;
    how.output = output_to::descriptor;
    how.output_descriptor = quiet;
    nqtest::child program(dir.path(), how);
    // The first change to the old table is the copy's.
    pollfd p{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ::kill(program.pid(), signal_number);
    const int status = program.wait();
    ::close(watch);
    // A copy that was over before the signal came ends as usual.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal_number) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    EXPECT_TRUE(read_file(at("d/T.NQB")) == numbers.table);
  }
  ::close(quiet);
}
#endif

// Without /proc, in an append-only directory on a disk that cannot hold a
// second copy of the table, a new table that cannot be linked by its
// descriptor (as kernels before 6.10 refuse an ordinary user, here by the
// seam) is refused before its name is made: no part of a table is left at
// the table's name.
struct partial_case {
  const char *name;
  bool as_nobody;
};

const partial_case partial_cases[] = {
    {"of_an_ordinary_user", true},
    {"of_root", false},
};

void PrintTo(const partial_case &c, std::ostream *os) { *os << c.name; }

class partial_table : public hostile,
                      public testing::WithParamInterface<partial_case> {};

TEST_P(partial_table, is_never_left_at_the_tables_name) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  const partial_case &c = GetParam();
  const std::string why = bare_root(at("root"));
  if (!why.empty())
    GTEST_SKIP() << why;
  if (!faults_static)
    GTEST_SKIP() << "the seam's program is not static";
  fs::copy_file(nqpack_faults, at("root/nqpack"),
                fs::copy_options::overwrite_existing);
  open_to_all(dir.path());
  open_to_all(at("root"));
  const small_disk disk(at("root/d"), "size=1m,mode=0755,uid=65534,gid=65534");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  const nqtest::ramp numbers = nqtest::byte_ramp(600000);
  write_file(at("root/T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("root/d/T.NQT"));
  ASSERT_EQ(::lchown(at("root/d/T.NQT").c_str(), nobody, nobody), 0);
  const append_only_directory append_only(at("root/d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  const chosen_fault fault("link-descriptor:2");
  launch how{"/nqpack", {"d/T"}};
  how.new_root = "root";
  how.as_nobody = c.as_nobody;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      "File d/T.NQB cannot be written: No space left on device.\n";
  EXPECT_TRUE(ends_with(r.out, message));
  const names left = nqtest::names_in(at("root/d"));
  EXPECT_EQ(left, (names{"T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(tables, partial_table,
                         testing::ValuesIn(partial_cases),
                         nqtest::by_case_name());

// A temporary table that a killed run left (.T.NQB.0) is removed by the
// next run of its table; what may be anything else is left alone.
struct leftover_case {
  const char *name;
  bool removed;
};

const leftover_case leftover_cases[] = {
    {"left_by_a_killed_run", true},
    {"held_by_a_live_run", false},
    {"of_another_user", false},
    {"with_another_name", false},
    {"a_link", false},
    {"a_directory", false},
};

void PrintTo(const leftover_case &c, std::ostream *os) { *os << c.name; }

class leftover : public hostile,
                 public testing::WithParamInterface<leftover_case> {};

TEST_P(leftover, is_removed_only_if_it_is_one) {
  const leftover_case &c = GetParam();
  const std::string kind = c.name;
  if (kind == "of_another_user")
    SKIP_UNLESS_ROOT();
  write_file(at("T.NQT"), "1 2");
  write_file(at("T.NQB"), "old");
  const fs::path left = at(".T.NQB.0");
  int holder = -1;
  if (kind == "a_link") {
    fs::create_symlink("T.NQB", left);
  } else if (kind == "a_directory") {
    fs::create_directory(left);
  } else {
    write_file(left, "a whole table");
    if (kind == "held_by_a_live_run") {
      holder = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    } else if (kind == "of_another_user") {
      ASSERT_EQ(::chown(left.c_str(), other_user, other_user), 0);
    } else if (kind == "with_another_name") {
      fs::create_hard_link(left, at("kept"));
    }
  }

  const nqtest::result r = run({nqpack, {"T"}});
  if (holder >= 0)
    ::close(holder);
  EXPECT_EQ(r.out, building() + "..\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02");
  EXPECT_EQ(fs::exists(fs::symlink_status(left)), !c.removed);
  names want{"T.NQB", "T.NQT"};
  if (!c.removed)
    want.insert(want.begin(), ".T.NQB.0");
  if (kind == "with_another_name")
    want.push_back("kept");
  const names now = nqtest::names_in(dir.path());
  EXPECT_EQ(now, want);
}

INSTANTIATE_TEST_SUITE_P(temporaries, leftover,
                         testing::ValuesIn(leftover_cases),
                         nqtest::by_case_name());

// Runs killed at random moments, each followed by an ordinary run: what a
// killed run left, the next one clears.
TEST_F(hostile, a_run_killed_at_any_moment_leaves_nothing_for_long) {
  // The portable build names every new table, as macOS and the BSDs do.
  if (!portable_build && !makes_unnamed_files(dir.path()))
    GTEST_SKIP() << "no unnamed files here";
  const nqtest::ramp numbers = nqtest::byte_ramp(20000);
  write_file(at("T.NQT"), numbers.text);
  write_file(at("T.NQB"), "old table");
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  unsigned seed = 26;
  int strays = 0;
  for (int i = 0; i < 200; ++i) {
    launch how{nqpack, {"T"}};
    how.output = output_to::descriptor;
    how.output_descriptor = quiet;
    {
      nqtest::child program(dir.path(), how);
      seed = seed * 1103515245u + 12345u;
      const timespec pause = {0, static_cast<long>((seed >> 8) % 3000) * 1000};
      ::nanosleep(&pause, nullptr);
      ::kill(program.pid(), SIGKILL);
      program.wait();
    }
    launch ordinary{nqpack, {"T"}};
    ordinary.output = output_to::descriptor;
    ordinary.output_descriptor = quiet;
    EXPECT_TRUE(run(ordinary).exited(0));
    const names left = nqtest::names_in(dir.path());
    if (left != names{"T.NQB", "T.NQT"})
      ++strays;
  }
  ::close(quiet);
  EXPECT_EQ(strays, 0);
  EXPECT_TRUE(read_file(at("T.NQB")) == numbers.table);
}

// A table moved, removed or replaced by another file while a run reads a
// slow input: the run never writes where the name no longer leads, and
// Done ! means that the name holds the new table.
struct changed_name_case {
  const char *name;
  const char *way;     // replace, rename_hidden or copy_into_old
  const char *change;  // moved, removed, taken or taken_alike
  const char *failure; // the reason the run fails for, or nothing
};

const changed_name_case changed_name_cases[] = {
    {"replaced_table_moved", "replace", "moved", nullptr},
    {"replaced_table_removed", "replace", "removed", nullptr},
    {"replaced_table_taken", "replace", "taken", "File exists"},
    // Another run's table, with what the old table had: replaced as it.
    {"replaced_table_taken_by_another_run", "replace", "taken_alike", nullptr},
    {"hidden_table_moved", "rename_hidden", "moved", nullptr},
    {"hidden_table_removed", "rename_hidden", "removed", nullptr},
    {"hidden_table_taken", "rename_hidden", "taken", "File exists"},
    {"copied_into_table_moved", "copy_into_old", "moved",
     "No such file or directory"},
    {"copied_into_table_removed", "copy_into_old", "removed",
     "No such file or directory"},
    {"copied_into_table_taken", "copy_into_old", "taken", "File exists"},
};

void PrintTo(const changed_name_case &c, std::ostream *os) { *os << c.name; }

class name_changed_during_a_run
    : public hostile,
      public testing::WithParamInterface<changed_name_case> {};

TEST_P(name_changed_during_a_run, is_never_written_where_it_no_longer_leads) {
  const changed_name_case &c = GetParam();
  const std::string way = c.way;
  const std::string change = c.change;
  const bool copy = way == "copy_into_old";
  fs::create_directory(at("d"));
  const fs::path table = at("d/T.NQB");
  if (copy) {
    // Another user's table in a sticky directory, for the user nobody.
    std::string why;
    if (!sticky(dir.path(), table, "old table", &why))
      GTEST_SKIP() << why;
  } else {
    write_file(table, "old table");
  }
  ASSERT_EQ(::mkfifo(at("d/T.NQT").c_str(), 0666), 0);
  ::chmod(at("d/T.NQT").c_str(), 0666);
  // Without unnamed files, the portable build takes that way by itself.
  const chosen_fault fault(
      way == "rename_hidden" && !portable_build ? "tmpfile:95" : nullptr);
  launch how{way == "rename_hidden" ? nqpack_faults : nqpack, {"d/T"}};
  how.as_nobody = copy;
  // On a terminal, where each line shows as it is written.
  how.output = output_to::terminal;
  nqtest::child program(dir.path(), how);
  const int writer = nqtest::open_fifo_writer(at("d/T.NQT"));
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "1 2 ", 4), 4);
  const std::string started = building("d/T.NQT", "d/T.NQB");
  const std::string shown = started.substr(0, started.size() - 1) + "\r\n";
  ASSERT_NE(program.read_until(shown).find(shown), std::string::npos);
  const std::string other = "another program's file";
  if (change == "moved") {
    fs::rename(table, at("d/saved.NQB"));
  } else if (change == "removed") {
    fs::remove(table);
  } else {
    write_file(at("d/other"), other);
    ::chmod(at("d/other").c_str(), change == "taken" ? 0600 : 0644);
    fs::rename(at("d/other"), table);
  }
  ASSERT_EQ(::write(writer, "3\n", 2), 2);
  ::close(writer);
  std::string out = program.read_all();
  const int status = program.wait();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());

  const std::string ending =
      c.failure == nullptr
          ? std::string("Done !")
          : std::string("File d/T.NQB cannot be written: ") + c.failure + ".\n";
  EXPECT_EQ(out, started + "...\n" + ending);
  EXPECT_TRUE(WIFEXITED(status) &&
              WEXITSTATUS(status) == (c.failure == nullptr ? 0 : 1));
  if (change == "moved") {
    EXPECT_EQ(read_file(at("d/saved.NQB")), "old table");
  }
  if (change == "taken") {
    EXPECT_EQ(read_file(table), other);
  } else if (c.failure == nullptr) {
    EXPECT_EQ(read_file(table), "\x01\x02\x03");
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(table)));
  }
  names want{"T.NQT"};
  if (fs::exists(fs::symlink_status(table)))
    want.insert(want.begin(), "T.NQB");
  if (change == "moved")
    want.push_back("saved.NQB");
  EXPECT_EQ(nqtest::names_in(at("d")), want);
}

INSTANTIATE_TEST_SUITE_P(tables, name_changed_during_a_run,
                         testing::ValuesIn(changed_name_cases),
                         nqtest::by_case_name());

// A killed run's leftover is removed at any of the ten hidden names a run
// uses, and a table whose name is too long for three more characters uses
// its name cut to fit, where a later run finds the leftover too.
TEST_F(hostile, a_leftover_at_any_hidden_name_is_removed) {
  const std::string longest(251, 's');
  for (const std::string &stem : {std::string("T"), longest}) {
    SCOPED_TRACE(stem.size());
    const std::string table = stem + ".NQB";
    const std::string kept = table.substr(0, 252);
    write_file(at(stem + ".NQT"), "1 2");
    write_file(at(table), "old");
    const names leftovers = {"." + kept + ".3", "." + kept + ".9"};
    for (const std::string &name : leftovers)
      write_file(at(name), "a whole table");
    const nqtest::result r = run({nqpack, {stem}});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at(table)), "\x01\x02");
    for (const std::string &name : leftovers)
      EXPECT_FALSE(fs::exists(at(name)));
    fs::remove(at(stem + ".NQT"));
    fs::remove(at(table));
  }
}
} // namespace
