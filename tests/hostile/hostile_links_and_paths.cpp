// The ways to the table and to its numbers: links in sticky directories
// and through the process's own descriptors, files that cannot be renamed
// over, FIFOs, paths near and beyond the longest, directories that may only
// be searched, and append-only directories.
#include "hostile_support.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

namespace {

// A table whose name cannot be taken over by a new file, though the file
// itself may be written.
struct unrenamable {
  const char *name;
  // Makes the table at `table` holding `old`; false to skip.
  bool (*make)(const fs::path &dir, const fs::path &table,
               const std::string &old, std::string *why);
  bool as_nobody;
};

// A file mounted on its own, as containers mount files.
bool bind_mounted(const fs::path &dir, const fs::path &table,
                  const std::string &old, std::string *why) {
  const fs::path source = dir / "source";
  write_file(source, old);
  write_file(table, "");
  if (portable_build) {
    *why = "Linux only: statx's STATX_ATTR_MOUNT_ROOT, which the portable "
           "build does without";
    return false;
  }
#if defined(__linux__)
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(source.c_str(), table.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("files cannot be mounted here: ") + std::strerror(errno);
    return false;
  }
  return true;
#else
  *why = "needs Linux's mount namespaces";
  return false;
#endif
}

const unrenamable unrenamables[] = {
    {"sticky_directory", sticky, true},
    {"bind_mounted_file", bind_mounted, false},
};

void PrintTo(const unrenamable &u, std::ostream *os) { *os << u.name; }

class unrenamable_test : public hostile,
                         public testing::WithParamInterface<unrenamable> {};

TEST_P(unrenamable_test, is_written_in_place_only_once_the_table_is_complete) {
  const unrenamable &u = GetParam();
  fs::create_directory(at("d"));
  const fs::path table = at("d/T.NQB");
  std::string why;
  if (!u.make(dir.path(), table, "old table", &why))
    GTEST_SKIP() << why;
  const ino_t inode = status_of(table).st_ino;
  launch how{nqpack, {"d/T"}};
  how.as_nobody = u.as_nobody;

  write_file(at("d/T.NQT"), "1 2 x");
  const nqtest::result failed = run(how);
  EXPECT_EQ(failed.out,
            building("d/T.NQT", "d/T.NQB") + "..\nd/T.NQT:1:5: not a number\n");
  EXPECT_EQ(read_file(table), "old table");

  write_file(at("d/T.NQT"), "1 2 3");
  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "...\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(table), "\x01\x02\x03");
  EXPECT_EQ(status_of(table).st_ino, inode);
  EXPECT_EQ(status_of(table).st_uid, 0u);
  const names left = nqtest::names_in(at("d"));
  EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
#if defined(__linux__)
  ::umount2(table.c_str(), MNT_DETACH);
#endif
}

INSTANTIATE_TEST_SUITE_P(tables, unrenamable_test,
                         testing::ValuesIn(unrenamables),
                         nqtest::by_case_name());

// A directory opened only to find names in it.
#if defined(O_PATH)
constexpr int search_only = O_PATH;
#elif defined(O_SEARCH)
constexpr int search_only = O_SEARCH;
#else
constexpr int search_only = O_RDONLY;
#endif

// Links through the process's own descriptors (/dev/stdout, /proc/self/fd)
// are told by the file they lead to, not by the text of the link.
class descriptor_links : public hostile {
protected:
  void SetUp() override {
    SKIP_IN_PORTABLE_BUILD("the links of /proc");
    if (!fs::is_symlink("/dev/stdout") || !fs::exists("/proc/self/fd"))
      GTEST_SKIP() << "no /dev/stdout through /proc here";
    write_file(at("T.NQT"), "1 2 3");
    fs::create_symlink("/dev/stdout", at("T.NQB"));
  }
  // Runs nqpack with standard output on `file`.
  nqtest::result run_into(const fs::path &file, bool remove_first) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (remove_first)
      fs::remove(file);
    launch how{nqpack, {"T"}};
    how.output = output_to::descriptor;
    how.output_descriptor = fd;
    nqtest::result r = run(how);
    ::close(fd);
    return r;
  }
};

// The pipe that is the table gets the table alone, no messages after it.
TEST_F(descriptor_links, a_pipe_is_written_in_place) {
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_EQ(r.out, "\x01\x02\x03");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

TEST_F(descriptor_links, a_terminal_gets_the_table_alone) {
  launch how{nqpack, {"T"}};
  how.output = output_to::terminal;
  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, "\x01\x02\x03");
  EXPECT_TRUE(r.exited(0));
}

TEST_F(descriptor_links, a_deleted_file_is_written_in_place) {
  EXPECT_TRUE(run_into(at("log.txt"), true).exited(0));
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

TEST_F(descriptor_links, a_long_target_is_followed_whole) {
  fs::path deep = at(std::string(200, 'a'));
  for (int i = 0; i < 3; ++i)
    deep /= std::string(200, static_cast<char>('b' + i));
  fs::create_directories(deep);
  EXPECT_TRUE(run_into(deep / "log.txt", false).exited(0));
  EXPECT_EQ(read_file(deep / "log.txt"), "\x01\x02\x03");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT", std::string(200, 'a')}));
}

TEST_F(hostile, a_fifo_is_written_in_place) {
  write_file(at("T.NQT"), "1 2 3");
  ASSERT_EQ(::mkfifo(at("T.NQB").c_str(), 0600), 0);
  const int reader = ::open(at("T.NQB").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const nqtest::result r = run({nqpack, {"T"}});
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  ::close(reader);
  EXPECT_EQ(std::string(got), "\x01\x02\x03");
  EXPECT_EQ(r.out, building() + "...\nDone !");
}

// Only the table's own name counts against the system's limit on a path,
// not the temporary file's longer one.
TEST_F(hostile, a_name_near_the_longest_path) {
  const fs::path home = fs::current_path();
  fs::current_path(dir.path());
  // The table's name is PATH_MAX - 5 bytes long: ten fewer than the
  // temporary file's would be.
  const std::size_t directories = PATH_MAX - 10;
  std::string stem;
  while (stem.size() + 250 <= directories)
    stem += std::string(249, 'd') + "/";
  stem += std::string(directories - stem.size() - 1, 'e') + "/";
  fs::create_directories(stem);
  stem += "T";
  write_file(stem + ".NQT", "7");
  const nqtest::result r = nqtest::run(".", {nqpack, {stem}});
  EXPECT_EQ(r.out, building(stem + ".NQT", stem + ".NQB") + ".\nDone !");
  EXPECT_EQ(read_file(stem + ".NQB"), "\x07");
  fs::remove_all(std::string(249, 'd'));
  fs::current_path(home);
}

// A link at the table's name in a directory that others may write, as the
// kernel's fs.protected_symlinks judges it whatever this machine's setting.
struct link_case {
  const char *name;
  bool as_nobody;
  uid_t link_owner;
  uid_t directory_owner;
  mode_t directory_mode;
  const char *stem;   // d/L is a link to the directory v; d/T.NQB one to v/T
  const char *target; // what the link at the name leads to, from d
  bool refused;
};

const link_case link_cases[] = {
    {"another_users_link", false, other_user, 0, 01777, "d/T", "../v/T.NQB",
     true},
    {"another_users_link_to_nothing", false, other_user, 0, 01777, "d/T",
     "../v/new.NQB", true},
    {"another_users_link_on_the_way", false, other_user, 0, 01777, "d/L/T",
     nullptr, true},
    {"a_third_users_link_to_an_ordinary_user", true, other_user, 0, 01777,
     "d/T", "../v/T.NQB", true},
    {"a_link_to_another_users_link", false, 0, 0, 01777, "d/T", "T2.NQB", true},
    {"own_link", false, 0, 0, 01777, "d/T", "../v/T.NQB", false},
    {"own_link_of_an_ordinary_user", true, nobody, 0, 01777, "d/T",
     "../v/T.NQB", false},
    {"the_directory_owners_link", false, other_user, other_user, 01777, "d/T",
     "../v/T.NQB", false},
    {"in_a_sticky_directory_only_a_group_may_write", false, other_user, 0,
     01770, "d/T", "../v/T.NQB", false},
    {"in_a_directory_that_is_not_sticky", false, other_user, 0, 0777, "d/T",
     "../v/T.NQB", false},
};

void PrintTo(const link_case &c, std::ostream *os) { *os << c.name; }

class sticky_link : public hostile,
                    public testing::WithParamInterface<link_case> {};

TEST_P(sticky_link, is_followed_only_where_the_kernel_would) {
  SKIP_UNLESS_ROOT();
  const link_case &c = GetParam();
  open_to_all(dir.path());
  make_directory(at("d"), c.directory_owner, c.directory_mode);
  make_directory(at("v"), 0, 0777);
  write_file(at("v/T.NQB"), "victim");
  ::chmod(at("v/T.NQB").c_str(), 0666);
  const std::string stem = c.stem;
  fs::path link = at("d/T.NQB");
  if (c.target == nullptr) {
    link = at("d/L");
    fs::create_symlink("../v", link);
    write_file(at("v/T.NQT"), "1 2");
  } else if (std::strcmp(c.target, "T2.NQB") == 0) {
    // The first link may be followed, the second one may not.
    fs::create_symlink("T2.NQB", link);
    fs::create_symlink("../v/T.NQB", at("d/T2.NQB"));
    ASSERT_EQ(::lchown(at("d/T2.NQB").c_str(), other_user, other_user), 0);
  } else {
    fs::create_symlink(c.target, link);
  }
  ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  if (c.target != nullptr)
    write_file(at("d/T.NQT"), "1 2");
  launch how{nqpack, {stem}};
  how.as_nobody = c.as_nobody;

  const nqtest::result r = run(how);
  if (c.refused) {
    // A link on the way leads to the input too, which is then not found,
    // as the kernel would not follow it to read it either.
    EXPECT_EQ(r.out, c.target == nullptr
                         ? "File " + stem + ".NQT not found.\n"
                         : "File " + stem +
                               ".NQB cannot be created: Permission "
                               "denied.\n");
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(read_file(at("v/T.NQB")), "victim");
    EXPECT_FALSE(fs::exists(at("v/new.NQB")));
  } else {
    EXPECT_EQ(r.out, building(stem + ".NQT", stem + ".NQB") + "..\nDone !");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at("v/T.NQB")), "\x01\x02");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

INSTANTIATE_TEST_SUITE_P(links, sticky_link, testing::ValuesIn(link_cases),
                         nqtest::by_case_name());

// A file at the table's name in a sticky directory, as the kernel's
// fs.protected_regular (at 2) and fs.protected_fifos (at 1) judge it.
struct sticky_file_case {
  const char *name;
  bool as_nobody;
  uid_t file_owner;
  uid_t directory_owner;
  mode_t directory_mode;
  bool fifo;
  bool refused;
};

const sticky_file_case sticky_file_cases[] = {
    {"another_users_file", false, other_user, 0, 01777, false, true},
    {"another_users_file_where_a_group_may_write", false, other_user, 0, 01770,
     false, true},
    {"another_users_fifo", false, other_user, 0, 01777, true, true},
    {"another_users_file_to_an_ordinary_user", true, other_user, 0, 01777,
     false, true},
    {"another_users_fifo_where_a_group_may_write", false, other_user, 0, 01770,
     true, false},
    {"the_directory_owners_file", false, other_user, other_user, 01777, false,
     false},
    {"own_file_of_an_ordinary_user", true, nobody, 0, 01777, false, false},
    {"another_users_file_in_a_directory_that_is_not_sticky", false, other_user,
     0, 0777, false, false},
};

void PrintTo(const sticky_file_case &c, std::ostream *os) { *os << c.name; }

class sticky_file : public hostile,
                    public testing::WithParamInterface<sticky_file_case> {};

TEST_P(sticky_file, is_written_only_where_the_kernel_would) {
  SKIP_UNLESS_ROOT();
  const sticky_file_case &c = GetParam();
  open_to_all(dir.path());
  make_directory(at("d"), c.directory_owner, c.directory_mode);
  const fs::path table = at("d/T.NQB");
  write_file(at("d/T.NQT"), "1 2");
  int reader = -1;
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(table.c_str(), 0666), 0);
    reader = ::open(table.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  } else {
    write_file(table, "old");
  }
  ASSERT_EQ(::chown(table.c_str(), c.file_owner, c.file_owner), 0);
  ASSERT_EQ(::chmod(table.c_str(), 0666), 0);
  launch how{nqpack, {"d/T"}};
  how.as_nobody = c.as_nobody;

  const nqtest::result r = run(how);
  std::string written;
  if (c.fifo) {
    char got[16];
    const ssize_t n = ::read(reader, got, sizeof got);
    written.assign(got, n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(reader);
  } else {
    written = read_file(table);
  }
  if (c.refused) {
    EXPECT_EQ(r.out, "File d/T.NQB cannot be created: Permission denied.\n");
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(written, c.fifo ? "" : "old");
  } else {
    EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "..\nDone !");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(written, "\x01\x02");
  }
  EXPECT_EQ(status_of(table).st_uid, c.file_owner);
}

INSTANTIATE_TEST_SUITE_P(files, sticky_file,
                         testing::ValuesIn(sticky_file_cases),
                         nqtest::by_case_name());

// A directory that others may search but not read (mode 0711) is on the
// way to an ordinary user's own directory: both the number text file and
// the table are found through it, as the shell finds them.
TEST_F(hostile, a_path_through_a_directory_that_may_only_be_searched) {
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  make_directory(at("d"), 0, 0711);
  make_directory(at("d/w"), nobody, 0755);
  write_file(at("d/w/T.NQT"), "1 2");
  for (const char *table : {"new", "old"}) {
    SCOPED_TRACE(table);
    launch how{nqpack, {"d/w/T"}};
    how.as_nobody = true;
    const nqtest::result r = run(how);
    EXPECT_EQ(r.out, building("d/w/T.NQT", "d/w/T.NQB") + "..\nDone !");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at("d/w/T.NQB")), "\x01\x02");
    EXPECT_EQ(status_of(at("d/w/T.NQB")).st_uid, nobody);
  }
}

// In a directory that takes new names but lets none go (chattr +a), a new
// table is made as echo > would make it, and an old one is written into,
// with nothing left behind that could never be removed.
TEST_F(hostile, an_append_only_directory) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  SKIP_UNLESS_ROOT();
  fs::create_directory(at("d"));
  const append_only_directory append_only(at("d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  write_file(at("d/T.NQT"), "1 2");
  for (const char *table : {"new", "old"}) {
    SCOPED_TRACE(table);
    const nqtest::result r = run({nqpack, {"d/T"}});
    EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "..\nDone !");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at("d/T.NQB")), "\x01\x02");
    const names left = nqtest::names_in(at("d"));
    EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
    write_file(at("d/T.NQT"), "1 2");
  }
}

// Without /proc, an unnamed new file cannot be named by an ordinary user,
// and a temporary name in an append-only directory can be neither renamed
// nor removed: the table is written unnamed and only then copied to its
// name, so that a failed run leaves nothing.
struct append_only_case {
  const char *name;
  bool as_nobody;
  const char *old_table; // nullptr for a new table
  const char *text;
  int exit_code;
  std::string table; // what stands at the name afterwards, if anything
};

const append_only_case append_only_cases[] = {
    {"new_table", false, nullptr, "1 2", 0, "\x01\x02"},
    {"new_table_of_a_user", true, nullptr, "1 2", 0, "\x01\x02"},
    {"not_a_number_in_a_new_table", true, nullptr, "1 x", 1, ""},
    {"old_table", false, "old", "1 2", 0, "\x01\x02"},
    {"old_table_of_a_user", true, "old", "1 2", 0, "\x01\x02"},
    {"not_a_number_in_an_old_table", true, "old", "1 x", 1, "old"},
};

void PrintTo(const append_only_case &c, std::ostream *os) { *os << c.name; }

class append_only_without_proc
    : public hostile,
      public testing::WithParamInterface<append_only_case> {};

TEST_P(append_only_without_proc, leaves_only_the_table) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  const append_only_case &c = GetParam();
  const std::string why = bare_root(at("root"));
  if (!why.empty())
    GTEST_SKIP() << why;
  open_to_all(dir.path());
  open_to_all(at("root"));
  make_directory(at("root/d"), nobody, 0755);
  write_file(at("root/d/T.NQT"), c.text);
  if (c.old_table != nullptr) {
    write_file(at("root/d/T.NQB"), c.old_table);
    ASSERT_EQ(::chown(at("root/d/T.NQB").c_str(), nobody, nobody), 0);
  }
  const append_only_directory append_only(at("root/d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  launch how{"/nqpack", {"d/T"}};
  how.new_root = "root";
  how.as_nobody = c.as_nobody;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(c.exit_code)) << r.out;
  names want{"T.NQT"};
  if (c.exit_code == 0 || c.old_table != nullptr) {
    want.insert(want.begin(), "T.NQB");
    EXPECT_EQ(read_file(at("root/d/T.NQB")), c.table);
  }
  const names left = nqtest::names_in(at("root/d"));
  EXPECT_EQ(left, want);
}

INSTANTIATE_TEST_SUITE_P(directories, append_only_without_proc,
                         testing::ValuesIn(append_only_cases),
                         nqtest::by_case_name());

// Where the messages' standard output is the table being copied into, the
// table is built and nothing is written to standard output.
TEST_F(hostile, standard_output_that_is_the_table_copied_into) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  SKIP_UNLESS_ROOT();
  fs::create_directory(at("d"));
  write_file(at("d/T.NQT"), "1 2");
  write_file(at("d/T.NQB"), "old");
  const append_only_directory append_only(at("d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  for (const int flags : {O_TRUNC, O_APPEND}) {
    SCOPED_TRACE(flags);
    const int out = ::open(at("d/T.NQB").c_str(), O_WRONLY | O_CLOEXEC | flags);
    ASSERT_GE(out, 0);
    launch how{nqpack, {"d/T"}};
    how.output = output_to::descriptor;
    how.output_descriptor = out;
    const nqtest::result r = run(how);
    ::close(out);
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at("d/T.NQB")), "\x01\x02");
  }
}

// Where no unnamed file can be made in an append-only directory, the table
// is refused before converting, and no name is made that could never be
// removed.
TEST_F(hostile, an_append_only_directory_without_unnamed_files) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  SKIP_UNLESS_ROOT();
  fs::create_directory(at("d"));
  write_file(at("d/T.NQT"), "1 2");
  const append_only_directory append_only(at("d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  const chosen_fault fault("tmpfile:95");
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old);
    if (old)
      write_file(at("d/T.NQB"), "old");
    const nqtest::result r = run({nqpack_faults, {"d/T"}});
    EXPECT_EQ(r.out, "File d/T.NQB cannot be created: Operation not "
                     "permitted.\n");
    EXPECT_TRUE(r.exited(1));
    const names left = nqtest::names_in(at("d"));
    EXPECT_EQ(left, old ? (names{"T.NQB", "T.NQT"}) : (names{"T.NQT"}));
    if (old) {
      EXPECT_EQ(read_file(at("d/T.NQB")), "old");
    }
  }
}

// The number text file is read through another user's link in a sticky
// directory only where the kernel's fs.protected_symlinks would follow it.
struct input_link_case {
  const char *name;
  uid_t link_owner;
  uid_t directory_owner;
  bool refused;
};

const input_link_case input_link_cases[] = {
    {"another_users_link", other_user, 0, true},
    {"own_link", 0, 0, false},
    {"the_directory_owners_link", other_user, other_user, false},
};

void PrintTo(const input_link_case &c, std::ostream *os) { *os << c.name; }

class input_link : public hostile,
                   public testing::WithParamInterface<input_link_case> {};

TEST_P(input_link, is_followed_only_where_the_kernel_would) {
  SKIP_UNLESS_ROOT();
  const input_link_case &c = GetParam();
  open_to_all(dir.path());
  make_directory(at("shared"), c.directory_owner, 01777);
  make_directory(at("pin"), 0, 0700);
  write_file(at("pin/numbers"), "1 2");
  fs::create_symlink("../pin/numbers", at("shared/t.NQT"));
  ASSERT_EQ(::lchown(at("shared/t.NQT").c_str(), c.link_owner, c.link_owner),
            0);

  const nqtest::result r = run({nqpack, {"shared/t"}});
  if (c.refused) {
    EXPECT_EQ(r.out, "File shared/t.NQT not found.\n");
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(fs::exists(at("shared/t.NQB")));
  } else {
    EXPECT_EQ(r.out, building("shared/t.NQT", "shared/t.NQB") + "..\nDone !");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(read_file(at("shared/t.NQB")), "\x01\x02");
  }
}

INSTANTIATE_TEST_SUITE_P(links, input_link, testing::ValuesIn(input_link_cases),
                         nqtest::by_case_name());

// A number text file under more bytes of directories than a path may hold
// is read, as its table is written, one name at a time.
TEST_F(hostile, an_input_under_a_path_longer_than_the_longest) {
  std::string stem;
  int d = ::open(dir.path().c_str(), search_only | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  const std::string name(249, 'd');
  while (stem.size() < 5025) {
    ASSERT_EQ(::mkdirat(d, name.c_str(), 0755), 0);
    const int next =
        ::openat(d, name.c_str(), search_only | O_DIRECTORY | O_CLOEXEC);
    ::close(d);
    ASSERT_GE(next, 0);
    d = next;
    stem += name + "/";
  }
  const int text = ::openat(d, "T.NQT", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(text, 0);
  ASSERT_EQ(::write(text, "7", 1), 1);
  ::close(text);
  stem += "T";

  const nqtest::result r = run({nqpack, {stem}});
  EXPECT_EQ(r.out, building(stem + ".NQT", stem + ".NQB") + ".\nDone !");
  EXPECT_TRUE(r.exited(0));
  const int table = ::openat(d, "T.NQB", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(table, 0);
  char got[4] = {};
  EXPECT_EQ(::read(table, got, sizeof got), 1);
  EXPECT_EQ(got[0], '\x07');
  ::close(table);
  ::close(d);
  // std::filesystem cannot remove what lies deeper than a path may reach.
  shell("cd '" + dir.path().string() + "' && rm -rf " + name);
}
} // namespace
