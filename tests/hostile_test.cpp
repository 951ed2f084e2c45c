// The table's safe replacement, tried as a careless or hostile user would:
// odd directories, links, attributes, closed descriptors, signals, long
// names and little memory. Tests that need root or a facility the machine
// lacks skip and say why.
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nqtest::building;
using nqtest::launch;
using nqtest::output_to;
using nqtest::read_file;
using nqtest::write_file;
using names = std::vector<std::string>;

const std::string nqpack = NQPACK_PATH;

struct stat status_of(const fs::path &file) {
  struct stat st = {};
  ::lstat(file.c_str(), &st);
  return st;
}

// What getfacl says of a file, without its name.
std::string access_list(const fs::path &file) {
  const std::string command =
      "getfacl --omit-header '" + file.string() + "' 2>/dev/null";
  std::string text;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
      text.append(buffer, n);
    ::pclose(p);
  }
  return text;
}

bool shell(const std::string &command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

class hostile : public testing::Test {
protected:
  nqtest::result run(launch how) { return nqtest::run(dir.path(), how); }
  fs::path at(const std::string &name) const { return dir.path() / name; }

  nqtest::temp_dir dir;
};

#define SKIP_UNLESS_ROOT()                                                     \
  if (::geteuid() != 0)                                                        \
  GTEST_SKIP() << "needs root"

TEST_F(hostile, owner_and_group_are_kept_in_a_set_group_id_directory) {
  SKIP_UNLESS_ROOT();
  fs::create_directory(at("d"));
  ASSERT_EQ(::chown(at("d").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(at("d").c_str(), 02775), 0);
  write_file(at("d/T.NQT"), "1 2");
  write_file(at("d/T.NQB"), "old");
  ASSERT_EQ(::chown(at("d/T.NQB").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(at("d/T.NQB").c_str(), 0640), 0);
  write_file(at("d/N.NQT"), "1");

  EXPECT_TRUE(run({nqpack, {"d/T"}}).exited(0));
  EXPECT_TRUE(run({nqpack, {"d/N"}}).exited(0));
  const struct stat kept = status_of(at("d/T.NQB"));
  EXPECT_EQ(kept.st_uid, 0u);
  EXPECT_EQ(kept.st_gid, 0u);
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(at("d/T.NQB")), "\x01\x02");
  // A new table gets the directory's group, as any new file there would.
  EXPECT_EQ(status_of(at("d/N.NQB")).st_gid, 65534u);
}

TEST_F(hostile, access_list_and_extended_attributes_are_kept) {
  write_file(at("T.NQT"), "1 2");
  write_file(at("T.NQB"), "old");
  ASSERT_EQ(::chmod(at("T.NQB").c_str(), 0640), 0);
  if (!shell("setfacl -m u:nobody:rw '" + at("T.NQB").string() + "'"))
    GTEST_SKIP() << "access lists cannot be set here";
  const char value[] = "sine, 256 entries";
  if (::setxattr(at("T.NQB").c_str(), "user.origin", value, sizeof value, 0) !=
      0)
    GTEST_SKIP() << "user attributes cannot be set here: "
                 << std::strerror(errno);
  const std::string before = access_list(at("T.NQB"));
  ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;

  EXPECT_TRUE(run({nqpack, {"T"}}).exited(0));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02");
  EXPECT_EQ(access_list(at("T.NQB")), before);
  char got[64] = {};
  EXPECT_EQ(::getxattr(at("T.NQB").c_str(), "user.origin", got, sizeof got),
            static_cast<ssize_t>(sizeof value));
  EXPECT_STREQ(got, value);
}

// What open(O_CREAT, 0666) makes of a new file in `dir` under `mask`.
fs::path made_by_open(const fs::path &dir, mode_t mask) {
  const fs::path file = dir / "by_open";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(mask);
    ::_exit(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0 ? 0
                                                                         : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return file;
}

TEST_F(hostile, a_new_table_gets_what_open_would_give_it) {
  fs::create_directory(at("plain"));
  fs::create_directory(at("acl"));
  const bool acl = shell("setfacl -d -m u::rw,g::r,o::-,u:nobody:rw '" +
                         at("acl").string() + "'");
  for (const std::string d : {"plain", "acl"}) {
    if (d == "acl" && !acl)
      continue;
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(d + " " + std::to_string(mask));
      write_file(at(d + "/T.NQT"), "1");
      fs::remove(at(d + "/T.NQB"));
      fs::remove(at(d + "/by_open"));
      launch how{nqpack, {d + "/T"}};
      how.umask = mask;
      EXPECT_TRUE(run(how).exited(0));
      const fs::path reference = made_by_open(at(d), mask);
      EXPECT_EQ(status_of(at(d + "/T.NQB")).st_mode,
                status_of(reference).st_mode);
      EXPECT_EQ(access_list(at(d + "/T.NQB")), access_list(reference));
    }
  }
  if (!acl)
    GTEST_SKIP() << "default access lists cannot be set here";
}

// A table whose name cannot be taken over by a new file, though the file
// itself may be written.
struct unrenamable {
  const char *name;
  // Makes the table at `table` holding `old`; false to skip.
  bool (*make)(const fs::path &dir, const fs::path &table,
               const std::string &old, std::string *why);
  bool as_nobody;
};

// Another user's table in a sticky directory that anyone may write.
bool sticky(const fs::path &dir, const fs::path &table, const std::string &old,
            std::string *why) {
  if (::geteuid() != 0) {
    *why = "needs root, to make another user's table";
    return false;
  }
  fs::permissions(dir, fs::perms::all);
  ::chmod(table.parent_path().c_str(), 01777);
  write_file(table, old);
  ::chmod(table.c_str(), 0666);
  return true;
}

// A file mounted on its own, as containers mount files.
bool bind_mounted(const fs::path &dir, const fs::path &table,
                  const std::string &old, std::string *why) {
  const fs::path source = dir / "source";
  write_file(source, old);
  write_file(table, "");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(source.c_str(), table.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("files cannot be mounted here: ") + std::strerror(errno);
    return false;
  }
  return true;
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
  EXPECT_EQ(failed.out, building("d/T.NQT", "d/T.NQB") +
                            "..\nFile d/T.NQT, line 1, column 5: not a "
                            "number.\n");
  EXPECT_EQ(read_file(table), "old table");

  write_file(at("d/T.NQT"), "1 2 3");
  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "...\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(table), "\x01\x02\x03");
  EXPECT_EQ(status_of(table).st_ino, inode);
  EXPECT_EQ(status_of(table).st_uid, 0u);
  names left;
  for (const fs::directory_entry &e : fs::directory_iterator(at("d")))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
  ::umount2(table.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(tables, unrenamable_test,
                         testing::ValuesIn(unrenamables),
                         [](const testing::TestParamInfo<unrenamable> &i) {
                           return i.param.name;
                         });

// A new root with the program in it and nothing else: no /dev, no /proc.
// Returns why it cannot be made here, or nothing.
std::string bare_root(const fs::path &root) {
  if (::geteuid() != 0)
    return "needs root, to change the root directory";
  if (!NQ_PROGRAMS_STATIC)
    return "the programs are not linked statically";
  if (nqtest::under_emulator())
    return "the emulator cannot follow the program into a new root";
  fs::create_directories(root);
  fs::copy_file(nqpack, root / "nqpack");
  return {};
}

// With descriptors 0 and 1 closed and no /dev/null to open them on, the
// table must still not become descriptor 1, where the messages (more than
// one buffer of dots here) would go into it.
TEST_F(hostile, the_table_never_takes_a_standard_descriptor) {
  const std::string why = bare_root(at("root"));
  if (!why.empty())
    GTEST_SKIP() << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(100000);
  write_file(at("root/T.NQT"), numbers.text);
  launch how{"/nqpack", {"T"}};
  how.output = output_to::closed;
  how.new_root = "root";
  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(0));
  EXPECT_TRUE(read_file(at("root/T.NQB")) == numbers.table);
}

bool makes_unnamed_files(const fs::path &dir) {
#if defined(O_TMPFILE)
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
TEST_F(hostile, a_signal_mid_run_leaves_the_old_table_and_nothing_else) {
  std::vector<int> signals = {SIGTERM, SIGINT,  SIGHUP,      SIGQUIT,
                              SIGUSR1, SIGUSR2, SIGALRM,     SIGVTALRM,
                              SIGPROF, SIGPWR,  SIGRTMIN + 1};
  struct setup {
    const char *name;
    std::string root; // where the program runs as in a bare system
  };
  std::vector<setup> setups{{"unnamed", ""}};
  const std::string why = bare_root(at("root"));
  if (why.empty())
    setups.push_back({"named", "root"});
  for (const setup &s : setups) {
    const fs::path home = at(s.root.empty() ? "plain" : s.root);
    fs::create_directories(home);
    std::vector<int> these = signals;
    if (s.root.empty() && makes_unnamed_files(home))
      these.push_back(SIGKILL);
    ASSERT_EQ(::mkfifo((home / "T.NQT").c_str(), 0600), 0);
    for (const int signal_number : these) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(signal_number));
      write_file(home / "T.NQB", "old table");
      launch how{s.root.empty() ? nqpack : "/nqpack", {"T"}};
      how.output = output_to::terminal;
      how.new_root = s.root;
      how.limits = {{RLIMIT_CORE, 0}};
      nqtest::child program(s.root.empty() ? home : dir.path(), how);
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
      names left;
      for (const fs::directory_entry &e : fs::directory_iterator(home))
        left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      const names expected = s.root.empty() ? names{"T.NQB", "T.NQT"}
                                            : names{"T.NQB", "T.NQT", "nqpack"};
      EXPECT_EQ(left, expected);
    }
  }
  if (!why.empty())
    GTEST_SKIP() << "the temporary name is not tried: " << why;
}

// Links through the process's own descriptors (/dev/stdout, /proc/self/fd)
// are told by the file they lead to, not by the text of the link.
class descriptor_links : public hostile {
protected:
  void SetUp() override {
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
    const nqtest::result r = run(how);
    ::close(fd);
    return r;
  }
};

TEST_F(descriptor_links, a_pipe_is_written_in_place) {
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_EQ(r.out, "\x01\x02\x03" + building() + "...\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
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

// Watchers of the old table must not be told of a write that never was.
TEST_F(hostile, the_old_table_is_never_opened_for_writing) {
  write_file(at("T.NQB"), "old table");
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, at("T.NQB").c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE),
            0);
  for (const std::string text : {"1 x", "1 2"}) {
    SCOPED_TRACE(text);
    write_file(at("T.NQT"), text);
    run({nqpack, {"T"}});
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(events + at);
      EXPECT_EQ(e->mask & (IN_MODIFY | IN_CLOSE_WRITE), 0u);
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
  ::close(watch);
}

TEST_F(hostile, a_small_stack_is_enough) {
  if (nqtest::under_emulator())
    GTEST_SKIP() << "the emulator's own stack would be measured";
  write_file(at("T.NQT"), "1 2 3");
  write_file(at("T.NQB"), "old table");
  launch how{nqpack, {"T"}};
  how.limits = {{RLIMIT_STACK, 64 << 10}};
  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building() + "...\nDone !");
  EXPECT_TRUE(r.exited(0));
}

// From plenty of memory down to too little to start at all, every run
// either builds the table or says that memory ran out, keeping the old
// table: nothing aborts.
TEST_F(hostile, too_little_memory_is_reported) {
  if (nqtest::under_emulator() || !NQ_PROGRAMS_STATIC)
    GTEST_SKIP() << "only a static program's own memory can be limited";
  write_file(at("T.NQT"), "1 2 3");
  const std::string no_memory =
      "File T.NQB cannot be created: Cannot allocate memory.\n";
  int reported = 0;
  for (rlim_t limit = 4 << 20; limit > (256 << 10); limit -= 8 << 10) {
    SCOPED_TRACE(limit);
    write_file(at("T.NQB"), "old table");
    launch how{nqpack, {"T"}};
    how.limits = {{RLIMIT_AS, limit}};
    const nqtest::result r = run(how);
    EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
    if (r.exited(0)) {
      EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03");
      continue;
    }
    if (r.out.empty() && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV)
      break; // the kernel could not start the program at all
    EXPECT_EQ(r.out, no_memory);
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(read_file(at("T.NQB")), "old table");
    ++reported;
  }
  EXPECT_GT(reported, 0);
}

// A number text file beyond 4 GiB of offsets is read like any other, also
// by a 32-bit program.
TEST_F(hostile, a_number_text_file_larger_than_two_gigabytes) {
  write_file(at("T.NQT"), "1 2");
  if (::truncate(at("T.NQT").c_str(), off_t{3} << 30) != 0)
    GTEST_SKIP() << "no file of 3 GiB here: " << std::strerror(errno);
  // The rest of the file is a hole: NUL bytes, which are not a number.
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_EQ(r.out,
            building() + "..\nFile T.NQT, line 1, column 4: not a number.\n");
  EXPECT_TRUE(r.exited(1));
}

} // namespace
