// The table's safe replacement, tried as a careless or hostile user would:
// odd directories, links, attributes, closed descriptors, signals, long
// names and little memory. Tests that need root or a facility the machine
// lacks skip and say why.
#include "end_to_end.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#elif defined(__APPLE__) && __has_include(<sys/xattr.h>)
// (which the cross build's headers of macOS do not have)
#include <sys/xattr.h>
#define NQ_TEST_APPLE_XATTR 1
#endif

namespace {

// nqpack linked statically, or empty where this build has none.
const std::string nqpack_static = NQPACK_STATIC_PATH;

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

// The extended attribute user.origin of `file`, set and read by the calls
// of the system (whose signatures differ); -1 with ENOTSUP where the tests
// know none.
int set_origin(const fs::path &file, const char *value, std::size_t size) {
#if defined(__linux__)
  return ::setxattr(file.c_str(), "user.origin", value, size, 0);
#elif defined(NQ_TEST_APPLE_XATTR)
  return ::setxattr(file.c_str(), "user.origin", value, size, 0, 0);
#else
  static_cast<void>(file);
  static_cast<void>(value);
  static_cast<void>(size);
  errno = ENOTSUP;
  return -1;
#endif
}

ssize_t get_origin(const fs::path &file, char *value, std::size_t size) {
#if defined(__linux__)
  return ::getxattr(file.c_str(), "user.origin", value, size);
#elif defined(NQ_TEST_APPLE_XATTR)
  return ::getxattr(file.c_str(), "user.origin", value, size, 0, 0);
#else
  static_cast<void>(file);
  static_cast<void>(value);
  static_cast<void>(size);
  errno = ENOTSUP;
  return -1;
#endif
}

class hostile : public end_to_end {};

#define SKIP_UNLESS_ROOT()                                                     \
  if (::geteuid() != 0)                                                        \
  GTEST_SKIP() << "needs root"

// What only Linux's own calls show: the portable build of the POSIX unit,
// as macOS and the BSDs have it, leaves them out.
#if !defined(NQ_POSIX_PORTABLE)
#define NQ_POSIX_PORTABLE 0
#endif
constexpr bool portable_build = NQ_POSIX_PORTABLE != 0;

#define SKIP_IN_PORTABLE_BUILD(what)                                           \
  if (portable_build)                                                          \
  GTEST_SKIP() << "Linux only: " what ", which the portable build does "       \
                  "without"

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
  if (set_origin(at("T.NQB"), value, sizeof value) != 0)
    GTEST_SKIP() << "user attributes cannot be set here: "
                 << std::strerror(errno);
  const std::string before = access_list(at("T.NQB"));
  ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;

  EXPECT_TRUE(run({nqpack, {"T"}}).exited(0));
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02");
  EXPECT_EQ(access_list(at("T.NQB")), before);
  char got[64] = {};
  EXPECT_EQ(get_origin(at("T.NQB"), got, sizeof got),
            static_cast<ssize_t>(sizeof value));
  EXPECT_STREQ(got, value);
}

// What open(O_CREAT, 0666) makes of a new file in `dir` under `mask`.
fs::path made_by_open(const fs::path &dir, mode_t mask) {
  fs::path file = dir / "by_open";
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

// New tables built in a directory under two umasks, each compared with
// what open(O_CREAT, 0666) makes there.
class new_table : public hostile {
protected:
  void expect_as_open_makes(const std::string &d) {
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
};

TEST_F(new_table, gets_what_open_would_give_it) {
  fs::create_directory(at("plain"));
  expect_as_open_makes("plain");
}

TEST_F(new_table, gets_the_directorys_default_access_list) {
  fs::create_directory(at("acl"));
  if (!shell("setfacl -d -m u::rw,g::r,o::-,u:nobody:rw '" +
             at("acl").string() + "'"))
    GTEST_SKIP() << "default access lists cannot be set here";
  expect_as_open_makes("acl");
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

// A new root with the program in it and nothing else: no /dev, no /proc.
// Returns why it cannot be made here, or nothing.
std::string bare_root(const fs::path &root) {
  if (::geteuid() != 0)
    return "needs root, to change the root directory";
  if (nqpack_static.empty())
    return "no program of this build is linked statically";
  if (nqtest::under_emulator())
    return "the emulator cannot follow the program into a new root";
  fs::create_directories(root);
  fs::copy_file(nqpack_static, root / "nqpack");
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

#if defined(__linux__)
// Watchers of the old table must not be told of a write that never was.
TEST_F(hostile, the_old_table_is_never_opened_for_writing) {
  write_file(at("T.NQB"), "old table");
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, at("T.NQB").c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE),
            0);
  {
    // The watch sees a write when there is one.
    const int fd = ::open(at("T.NQB").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ::close(fd);
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ASSERT_GE(n, static_cast<ssize_t>(sizeof(inotify_event)));
    EXPECT_NE(reinterpret_cast<const inotify_event *>(events)->mask &
                  IN_CLOSE_WRITE,
              0u);
  }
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
#endif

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
// table: nothing aborts. A program whose C library is shared and one linked
// statically need different amounts to start, so both are tried.
class low_memory : public hostile {
protected:
  void expect_reported(const std::string &program) {
    write_file(at("T.NQT"), "1 2 3");
    const std::string no_memory =
        "File T.NQB cannot be created: Cannot allocate memory.\n";
    int reported = 0;
    for (rlim_t limit = 6 << 20; limit > (256 << 10); limit -= 8 << 10) {
      SCOPED_TRACE(limit);
      write_file(at("T.NQB"), "old table");
      launch how{program, {"T"}};
      how.limits = {{RLIMIT_AS, limit}};
      const nqtest::result r = run(how);
      EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
      if (r.exited(0)) {
        EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03");
        continue;
      }
      // The kernel or the dynamic loader could not start the program.
      if (r.out.empty() &&
          ((WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV) ||
           r.exited(127)))
        break;
      EXPECT_EQ(r.out, no_memory);
      EXPECT_TRUE(r.exited(1));
      EXPECT_EQ(read_file(at("T.NQB")), "old table");
      ++reported;
    }
    EXPECT_GT(reported, 0);
  }
};

TEST_F(low_memory, is_reported_by_the_program) {
  if (nqtest::under_emulator() || NQ_PROGRAMS_SANITIZED)
    GTEST_SKIP() << "the emulator's or the sanitizers' memory would be "
                    "limited";
  expect_reported(nqpack);
}

TEST_F(low_memory, is_reported_by_a_static_program) {
  if (nqtest::under_emulator() || nqpack_static.empty())
    GTEST_SKIP() << "only a static program's own memory can be limited";
  expect_reported(nqpack_static);
}

// A number text file beyond 4 GiB of offsets is read like any other, also
// by a 32-bit program.
TEST_F(hostile, a_number_text_file_larger_than_two_gigabytes) {
  write_file(at("T.NQT"), "1 2");
  if (::truncate(at("T.NQT").c_str(), off_t{3} << 30) != 0)
    GTEST_SKIP() << "no file of 3 GiB here: " << std::strerror(errno);
  // The rest of the file is a hole: NUL bytes, which are not a number.
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_EQ(r.out, building() + "..\nT.NQT:1:4: not a number\n");
  EXPECT_TRUE(r.exited(1));
}

// Users other than root and nobody, who own files here but run nothing.
constexpr uid_t other_user = 1234;
constexpr uid_t nobody = 65534;

// The test's directory, made reachable by every user, so that nobody can
// run there wherever the temporary directories are.
void open_to_all(const fs::path &dir) { fs::permissions(dir, fs::perms(0755)); }

// Makes `d` with the owner and mode given.
void make_directory(const fs::path &d, uid_t owner, mode_t mode) {
  fs::create_directories(d);
  ASSERT_EQ(::chown(d.c_str(), owner, owner == 0 ? 0 : owner), 0);
  ASSERT_EQ(::chmod(d.c_str(), mode), 0);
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

// A table whose owner or group an ordinary user cannot give a new file is
// copied into instead, so that no one else may do more with it.
struct kept_owner_case {
  const char *name;
  uid_t directory_owner;
  gid_t directory_group;
  mode_t directory_mode;
  uid_t table_owner;
  gid_t table_group;
  mode_t table_mode;
};

const kept_owner_case kept_owner_cases[] = {
    // nobody's own table, in a group that nobody is not in.
    {"a_group_the_user_is_not_in", nobody, nobody, 0755, nobody, other_user,
     0640},
    // Another user's table in a set-group-ID directory of a team.
    {"another_users_table_in_a_team_directory", 0, nobody, 02770, other_user,
     nobody, 0660},
};

void PrintTo(const kept_owner_case &c, std::ostream *os) { *os << c.name; }

class kept_owner : public hostile,
                   public testing::WithParamInterface<kept_owner_case> {};

TEST_P(kept_owner, is_kept_by_writing_into_the_old_table) {
  SKIP_UNLESS_ROOT();
  const kept_owner_case &c = GetParam();
  open_to_all(dir.path());
  fs::create_directory(at("d"));
  ASSERT_EQ(::chown(at("d").c_str(), c.directory_owner, c.directory_group), 0);
  ASSERT_EQ(::chmod(at("d").c_str(), c.directory_mode), 0);
  const fs::path table = at("d/T.NQB");
  write_file(at("d/T.NQT"), "1 2");
  write_file(table, "secret");
  ASSERT_EQ(::chown(table.c_str(), c.table_owner, c.table_group), 0);
  ASSERT_EQ(::chmod(table.c_str(), c.table_mode), 0);
  const ino_t inode = status_of(table).st_ino;
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "..\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(table), "\x01\x02");
  const struct stat now = status_of(table);
  EXPECT_EQ(now.st_uid, c.table_owner);
  EXPECT_EQ(now.st_gid, c.table_group);
  EXPECT_EQ(now.st_mode & 07777, c.table_mode);
  EXPECT_EQ(now.st_ino, inode);
  const names left = nqtest::names_in(at("d"));
  EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(tables, kept_owner,
                         testing::ValuesIn(kept_owner_cases),
                         nqtest::by_case_name());

// Without /proc, the access list and the attributes of the old table are
// still read from it, and a directory's default access list does not land
// on a table that never had one.
class without_proc : public hostile {
protected:
  void SetUp() override {
    const std::string why = bare_root(at("root"));
    if (!why.empty())
      GTEST_SKIP() << why;
    write_file(at("root/T.NQT"), "1 2");
    write_file(table, "old");
    ::chmod(table.c_str(), 0644);
    const char value[] = "sine, 256 entries";
    if (set_origin(table, value, sizeof value) != 0)
      GTEST_SKIP() << "user attributes cannot be set here: "
                   << std::strerror(errno);
  }
  void expect_attributes_kept() {
    const std::string before = access_list(table);
    launch how{"/nqpack", {"T"}};
    how.new_root = "root";
    const nqtest::result r = run(how);
    EXPECT_EQ(r.out, building() + "..\nDone !");
    EXPECT_EQ(read_file(table), "\x01\x02");
    EXPECT_EQ(access_list(table), before);
    char got[64] = {};
    EXPECT_EQ(get_origin(table, got, sizeof got),
              static_cast<ssize_t>(sizeof "sine, 256 entries"));
    EXPECT_STREQ(got, "sine, 256 entries");
  }
  const fs::path table = at("root/T.NQB");
};

TEST_F(without_proc, the_access_list_and_attributes_are_kept) {
  if (!shell("setfacl -m u:1234:---,g::r '" + table.string() + "'"))
    GTEST_SKIP() << "access lists cannot be set here";
  expect_attributes_kept();
}

TEST_F(without_proc, a_default_access_list_is_not_taken) {
  if (!shell("setfacl -d -m u::rw,g::r,o::-,u:1234:rw '" + at("root").string() +
             "'"))
    GTEST_SKIP() << "default access lists cannot be set here";
  expect_attributes_kept();
}

// A table that its owner may write but not read cannot have its attributes
// read to copy them: it is written into, which keeps them.
TEST_F(hostile, an_unreadable_table_keeps_its_attributes) {
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  make_directory(at("d"), nobody, 0755);
  write_file(at("d/T.NQT"), "1 2");
  const fs::path table = at("d/T.NQB");
  write_file(table, "old");
  ASSERT_EQ(::chown(table.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(table.c_str(), 0200), 0);
  const char value[] = "sine, 256 entries";
  if (set_origin(table, value, sizeof value) != 0)
    GTEST_SKIP() << "user attributes cannot be set here: "
                 << std::strerror(errno);
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") + "..\nDone !");
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(read_file(table), "\x01\x02");
  EXPECT_EQ(status_of(table).st_mode & 07777, 0200u);
  char got[64] = {};
  EXPECT_EQ(get_origin(table, got, sizeof got),
            static_cast<ssize_t>(sizeof value));
  EXPECT_STREQ(got, value);
}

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

// Makes `d` take new names but let none go (chattr +a) for as long as it
// lives, so that the test's directory can be removed afterwards.
struct append_only_directory {
  explicit append_only_directory(fs::path d)
      : dir(std::move(d)), made(shell("chattr +a '" + dir.string() + "'")) {}
  ~append_only_directory() {
    if (made)
      shell("chattr -a '" + dir.string() + "'");
  }
  append_only_directory(const append_only_directory &) = delete;
  append_only_directory &operator=(const append_only_directory &) = delete;
  const fs::path dir;
  const bool made;
};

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

// Another user's table in a sticky directory, which an ordinary user may
// write but not replace: the table is copied into it.
class copied_into : public hostile {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root, to make another user's table";
    fs::create_directory(at("d"));
    std::string why;
    ASSERT_TRUE(sticky(dir.path(), at("d/T.NQB"), "", &why)) << why;
  }
};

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

// Runs that finish at once and copy into the same table leave exactly one
// run's table.
TEST_F(copied_into, by_eight_runs_at_once) {
  constexpr int runs = 8;
  constexpr std::size_t count = 1u << 23;
  write_file(at("d/T.NQB"), "old table");
  std::vector<std::unique_ptr<nqtest::child>> programs;
  std::vector<int> writers;
  // Many dots: more than a pipe that nobody reads would hold.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (int i = 0; i < runs; ++i) {
    const fs::path r = at("r" + std::to_string(i));
    fs::create_directory(r);
    fs::permissions(r, fs::perms(0755));
    ASSERT_EQ(::mkfifo((r / "T.NQT").c_str(), 0644), 0);
    fs::create_symlink("../d/T.NQB", r / "T.NQB");
    launch how{nqpack, {"r" + std::to_string(i) + "/T"}};
    how.as_nobody = true;
    how.output = output_to::descriptor;
    how.output_descriptor = quiet;
    programs.push_back(std::make_unique<nqtest::child>(dir.path(), how));
    const int writer = nqtest::open_fifo_writer(r / "T.NQT");
    ASSERT_GE(writer, 0);
    writers.push_back(writer);
  }
  // Every run reads all of its numbers but the end, and then all of them
  // reach the end together.
  for (int i = 0; i < runs; ++i) {
    std::string text(2 * count, '\n');
    for (std::size_t k = 0; k < count; ++k)
      text[2 * k] = static_cast<char>('1' + i);
    ASSERT_EQ(
        ::write(writers[static_cast<std::size_t>(i)], text.data(), text.size()),
        static_cast<ssize_t>(text.size()));
  }
  for (const int writer : writers)
    ::close(writer);
  for (const auto &program : programs)
    EXPECT_EQ(program->wait(), 0);
  ::close(quiet);
  const std::string table = read_file(at("d/T.NQB"));
  ASSERT_EQ(table.size(), count);
  EXPECT_EQ(table, std::string(count, table[0]));
}

// nqpack built with the POSIX unit's test seam, and whether it is static.
const std::string nqpack_faults = NQPACK_FAULTS_PATH;
constexpr bool faults_static = NQ_FAULTS_STATIC != 0;

// Makes the seam's program fail the call at a step (NQ_FAULT=STEP:ERROR)
// for as long as it lives; none where `fault` is null.
struct chosen_fault {
  explicit chosen_fault(const char *fault) {
    if (fault != nullptr)
      ::setenv("NQ_FAULT", fault, 1);
    else
      ::unsetenv("NQ_FAULT");
  }
  ~chosen_fault() { ::unsetenv("NQ_FAULT"); }
  chosen_fault(const chosen_fault &) = delete;
  chosen_fault &operator=(const chosen_fault &) = delete;
};

// A file system of a test's own, mounted at `d` in a mount namespace of
// the test's own and unmounted when it ends. `made` is false, with `why`,
// where it cannot be mounted.
struct mounted_disk {
  explicit mounted_disk(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    if (::geteuid() != 0)
      why = "needs root, to mount a file system";
  }
  ~mounted_disk() {
#if defined(__linux__)
    if (made) {
      shell("chattr -R -a -i '" + dir.string() + "'");
      ::umount2(dir.c_str(), MNT_DETACH);
    }
#endif
  }
  mounted_disk(const mounted_disk &) = delete;
  mounted_disk &operator=(const mounted_disk &) = delete;
#if defined(__linux__)
  // Enters the mount namespace that the disk's mount is kept in.
  static bool private_mounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
#endif
  const fs::path dir;
  bool made = false;
  std::string why;
};

// Mounts a small tmpfs at `d`, for a disk that fills.
struct small_disk : mounted_disk {
  small_disk(fs::path d, const std::string &options)
      : mounted_disk(std::move(d)) {
    if (!why.empty())
      return;
#if defined(__linux__)
    made = private_mounts() &&
           ::mount("nqtest", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!made)
      why =
          std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
#else
    static_cast<void>(options);
    why = "needs Linux's mount namespaces and tmpfs";
#endif
  }
};

// Where the table is copied into the old one, a disk or quota that fills
// or an I/O error is found before a byte of the old table is changed.
struct copy_fault_case {
  const char *name;
  const char *disk;  // the tmpfs's size
  const char *fault; // of the seam's program, or nothing
  const char *reason;
};

const copy_fault_case copy_fault_cases[] = {
    {"full_disk", "1m", nullptr, "No space left on device"},
    {"full_disk_that_reserves_nothing", "1m", "fallocate:95",
     "No space left on device"},
    {"read_error_at_the_start", "16m", "copy-read:5", "Input/output error"},
    {"write_error_at_the_start", "16m", "copy-write:5", "Input/output error"},
};

void PrintTo(const copy_fault_case &c, std::ostream *os) { *os << c.name; }

class copy_fault : public hostile,
                   public testing::WithParamInterface<copy_fault_case> {};

TEST_P(copy_fault, leaves_the_old_table_as_it_was) {
  const copy_fault_case &c = GetParam();
  if (c.fault != nullptr && std::strncmp(c.fault, "fallocate:", 10) == 0)
    SKIP_IN_PORTABLE_BUILD("fallocate");
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  const small_disk disk(at("d"), std::string("size=") + c.disk + ",mode=01777");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  // Another user's table in a sticky directory, which the user nobody may
  // write but not replace; the numbers lie outside the small disk.
  std::string why;
  const std::string old(100000, 'o');
  ASSERT_TRUE(sticky(dir.path(), at("d/T.NQB"), old, &why)) << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(600000);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  const chosen_fault fault(c.fault);
  launch how{c.fault != nullptr ? nqpack_faults : nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      std::string("File d/T.NQB cannot be written: ") + c.reason + ".\n";
  EXPECT_TRUE(r.out.size() >= message.size() &&
              r.out.compare(r.out.size() - message.size(), message.size(),
                            message) == 0)
      << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  EXPECT_TRUE(read_file(at("d/T.NQB")) == old);
  const names left = nqtest::names_in(at("d"));
  EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(copies, copy_fault,
                         testing::ValuesIn(copy_fault_cases),
                         nqtest::by_case_name());

// Where the file system does not write a file's data before a rename that
// replaces another, the new table is written out first: a failure to do so
// leaves the old table, and nothing else.
TEST_F(hostile, a_table_not_written_out_does_not_replace_the_old_one) {
  if (!portable_build)
    GTEST_SKIP() << "Linux's file systems write the data before such a "
                    "rename; only the portable build writes it out itself";
  write_file(at("T.NQT"), "1 2");
  write_file(at("T.NQB"), "old");
  const chosen_fault fault("fsync:5");
  const nqtest::result r = run({nqpack_faults, {"T"}});
  EXPECT_EQ(r.out, building() + "..\nFile T.NQB cannot be written: "
                                "Input/output error.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("T.NQB")), "old");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// A reader that holds the old table's lock for ever makes the copy into it
// give up after a few seconds, with the old table as it was.
TEST_F(copied_into, gives_up_on_a_lock_held_for_ever) {
  write_file(at("d/T.NQB"), "old table");
  write_file(at("d/T.NQT"), "1 2");
  const int reader = ::open(at("d/T.NQB").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  ::close(reader);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") +
                       "..\nFile d/T.NQB cannot be written: Resource "
                       "temporarily unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("d/T.NQB")), "old table");
}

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

// An append-only or immutable table is refused before anything is
// converted, as the shell's : > would refuse it at once.
TEST_F(hostile, an_append_only_or_immutable_table_is_refused_at_once) {
  SKIP_IN_PORTABLE_BUILD("chattr's flags, read by statx and FS_IOC_GETFLAGS");
  write_file(at("T.NQT"), "1 2");
  for (const char *flag : {"a", "i"}) {
    SCOPED_TRACE(flag);
    write_file(at("T.NQB"), "old");
    if (!shell(std::string("chattr +") + flag + " '" + at("T.NQB").string() +
               "'"))
      GTEST_SKIP() << "files cannot be made append-only here";
    const nqtest::result r = run({nqpack, {"T"}});
    shell(std::string("chattr -") + flag + " '" + at("T.NQB").string() + "'");
    EXPECT_EQ(r.out, "File T.NQB cannot be created: Operation not "
                     "permitted.\n");
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(read_file(at("T.NQB")), "old");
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
  EXPECT_TRUE(r.out.size() >= message.size() &&
              r.out.compare(r.out.size() - message.size(), message.size(),
                            message) == 0)
      << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  const names left = nqtest::names_in(at("root/d"));
  EXPECT_EQ(left, (names{"T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(tables, partial_table,
                         testing::ValuesIn(partial_cases),
                         nqtest::by_case_name());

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

// A process that holds a lease of `kind` (F_RDLCK or F_WRLCK) on `file`
// and lets SIGIO pass unheeded, for as long as it lives.
struct lease_holder {
  lease_holder(const fs::path &file, int kind) {
    int ready[2];
    if (::pipe(ready) != 0)
      return;
    pid = ::fork();
    if (pid == 0) {
      std::signal(SIGIO, SIG_IGN);
      const int fd = ::open(file.c_str(), kind == F_RDLCK ? O_RDONLY : O_RDWR);
      const char said = fd >= 0 && ::fcntl(fd, F_SETLEASE, kind) == 0 ? 1 : 0;
      if (::write(ready[1], &said, 1) == 1)
        for (;;)
          ::pause();
      ::_exit(1);
    }
    ::close(ready[1]);
    char said = 0;
    leased = pid > 0 && ::read(ready[0], &said, 1) == 1 && said == 1;
    ::close(ready[0]);
  }
  ~lease_holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  lease_holder(const lease_holder &) = delete;
  lease_holder &operator=(const lease_holder &) = delete;
  pid_t pid = -1;
  bool leased = false;
};

// The owner of a table that another user copies into holds a read lease
// on it and lets SIGIO pass unheeded: the run waits no longer than for a
// lock, and fails with the old table as it was.
TEST_F(copied_into, gives_up_on_a_lease_that_is_never_let_go) {
  write_file(at("d/T.NQB"), "old table");
  write_file(at("d/T.NQT"), "1 2");
  const lease_holder holder(at("d/T.NQB"), F_RDLCK);
  if (!holder.leased)
    GTEST_SKIP() << "no lease can be taken here";
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;
  how.timeout_ms = 30000;

  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") +
                       "..\nFile d/T.NQB cannot be written: Resource "
                       "temporarily unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("d/T.NQB")), "old table");
}

// The owner of a table holds a write lease on it and lets SIGIO pass
// unheeded: a run that would read its attributes to replace it waits no
// longer than for a lock, and fails before converting, the old table as it
// was.
TEST_F(hostile, a_write_lease_that_is_never_let_go_is_waited_for_no_longer) {
  write_file(at("T.NQB"), "old table");
  write_file(at("T.NQT"), "1 2");
  launch how{nqpack, {"T"}};
  how.timeout_ms = 30000;
  nqtest::result r{};
  {
    const lease_holder holder(at("T.NQB"), F_WRLCK);
    if (!holder.leased)
      GTEST_SKIP() << "no lease can be taken here";
    r = run(how);
  }
  // Read only once the holder has gone, as the read would wait for it too.
  EXPECT_EQ(r.out, "File T.NQB cannot be created: Resource temporarily "
                   "unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("T.NQB")), "old table");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// A file system of `type` on a loop device, made from an image of `size`
// bytes by `make` (mkfs and its options) and mounted at `d` with
// `options`.
struct loop_disk : mounted_disk {
  loop_disk(fs::path d, const std::string &make, const std::string &tool,
            off_t size, const std::string &options)
      : mounted_disk(std::move(d)) {
    const std::string image = dir.string() + ".img";
    if (!why.empty())
      return;
    if (!shell("command -v " + tool + " >/dev/null")) {
      why = tool + " is missing";
      return;
    }
    if (::truncate(image.c_str(), 0) != 0 && !shell("touch '" + image + "'")) {
      why = "no image can be made";
      return;
    }
    if (::truncate(image.c_str(), size) != 0 ||
        !shell(make + " '" + image + "' >/dev/null")) {
      why = "no " + tool + " file system can be made";
      return;
    }
#if defined(__linux__)
    made = private_mounts() &&
           shell("mount -o loop" + (options.empty() ? "" : "," + options) +
                 " '" + image + "' '" + dir.string() + "'");
#endif
    if (!made)
      why = "no " + tool + " file system can be mounted here" +
            (options.empty() ? "" : " with " + options);
  }
};

// The free bytes that an ordinary user may take on the file system of `d`.
unsigned long long free_bytes(const fs::path &d) {
  ::sync();
  struct statvfs fs = {};
  ::statvfs(d.c_str(), &fs);
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

// Fills the file system of `d` with a file of root's until no more than
// `left` bytes are free for an ordinary user.
void fill_to(const fs::path &d, unsigned long long left) {
  const int fd = ::open((d / "filler").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Nearly all at once, then half of what is left to fill at a time, down
  // to 1 KiB, as the blocks that lead to others take some too.
  const std::string chunk(1u << 20, 'f');
  const auto put = [fd, &chunk](unsigned long long bytes) {
    while (bytes > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<unsigned long long>(bytes, chunk.size()));
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
        return false;
      bytes -= n;
    }
    return true;
  };
  const unsigned long long now = free_bytes(d);
  const unsigned long long most = now > left ? now - left : 0;
  bool written = fd >= 0 && put(most - most / 64);
  for (unsigned long long free; written && (free = free_bytes(d)) > left;)
    written = put(std::max<unsigned long long>(1024, (free - left) / 2));
  if (fd >= 0)
    ::close(fd);
}

// Where the table is copied into the old one on a disk that cannot hold it
// (another user's table in a sticky directory), the copy starts only when
// it is sure to fit: on a file system that writes every block anew, where a
// reservation proves nothing; on one that reserves nothing, whose indirect
// blocks a count of the data blocks alone misses; and where a reservation
// fails, its blocks are given back.
struct full_disk_case {
  const char *name;
  const char *tool;
  const char *make;
  off_t image;
  std::size_t old_size;
  int new_size; // numbers in the new table
  // Free bytes once the old table is there, which must hold the new table
  // too, as it is written beside the old one before it is copied.
  unsigned long long left;
  // Whether the free space is told at once when a file goes (not on btrfs,
  // which frees the unnamed new table's blocks later).
  bool told_at_once;
};

const full_disk_case full_disk_cases[] = {
    {"copy_on_write", "mkfs.btrfs", "mkfs.btrfs -q -f", 256ll << 20, 3000000,
     3000000, 5000000, false},
    {"without_reservations", "mkfs.ext2", "mkfs.ext2 -q -F -b 1024 -m 0",
     8ll << 20, 3, 300000, (294ull + 296) * 1024, true},
    {"reservation_that_fails", "mkfs.ext4",
     "mkfs.ext4 -q -F -b 1024 -m 0 -O ^has_journal", 16ll << 20, 1000, 600000,
     900000, true},
};

void PrintTo(const full_disk_case &c, std::ostream *os) { *os << c.name; }

class full_disk : public hostile,
                  public testing::WithParamInterface<full_disk_case> {};

TEST_P(full_disk, leaves_the_old_table_and_the_free_space_as_they_were) {
  const full_disk_case &c = GetParam();
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  const loop_disk disk(at("d"), c.make, c.tool, c.image, "");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  std::string why;
  const std::string old(c.old_size, 'o');
  ASSERT_TRUE(sticky(dir.path(), at("d/T.NQB"), old, &why)) << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(c.new_size);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  fill_to(at("d"), c.left);
  const unsigned long long before = free_bytes(at("d"));
  const blkcnt_t blocks = status_of(at("d/T.NQB")).st_blocks;
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      "File d/T.NQB cannot be written: No space left on device.\n";
  EXPECT_TRUE(r.out.size() >= message.size() &&
              r.out.compare(r.out.size() - message.size(), message.size(),
                            message) == 0)
      << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  EXPECT_TRUE(read_file(at("d/T.NQB")) == old);
  // One block more at most: the block that ext4's tree of extents may have
  // grown while the reservation was made, which it keeps.
  struct statvfs fs = {};
  ::statvfs(at("d").c_str(), &fs);
  EXPECT_LE(status_of(at("d/T.NQB")).st_blocks * 512,
            blocks * 512 + static_cast<blkcnt_t>(fs.f_frsize));
  if (c.told_at_once) {
    EXPECT_GE(free_bytes(at("d")) + fs.f_frsize, before);
  }
}

INSTANTIATE_TEST_SUITE_P(copies, full_disk, testing::ValuesIn(full_disk_cases),
                         nqtest::by_case_name());

// Root of a user namespace (unshare -r, a rootless container) is an
// ordinary user to the disk: where the table is copied into (here in an
// append-only directory) on a file system that reserves nothing (ext2),
// the blocks that the file system keeps for root are not counted as room.
TEST_F(hostile, root_of_a_user_namespace_is_not_root_for_the_disk) {
  SKIP_IN_PORTABLE_BUILD("user namespaces, told by /proc/self/uid_map");
  SKIP_UNLESS_ROOT();
  // The emulator runs threads of its own, and a process with threads may
  // not enter a user namespace of its own.
  if (nqtest::under_emulator())
    GTEST_SKIP()
        << "a process under the emulator cannot enter a user namespace";
  open_to_all(dir.path());
  const loop_disk disk(at("d"), "mkfs.ext2 -q -F -b 1024 -m 10", "mkfs.ext2",
                       8ll << 20, "");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  ::chmod(at("d").c_str(), 0777);
  write_file(at("d/T.NQB"), "old");
  ASSERT_EQ(::chown(at("d/T.NQB").c_str(), nobody, nobody), 0);
  const nqtest::ramp numbers = nqtest::byte_ramp(300000);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  // Room for the new table beside the old one, and for a copy of it only
  // in the blocks kept for root.
  fill_to(at("d"), 400000);
  const append_only_directory append_only(at("d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;
  how.own_user_namespace = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      "File d/T.NQB cannot be written: No space left on device.\n";
  EXPECT_TRUE(r.out.size() >= message.size() &&
              r.out.compare(r.out.size() - message.size(), message.size(),
                            message) == 0)
      << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  EXPECT_TRUE(read_file(at("d/T.NQB")) == "old");
}
} // namespace
