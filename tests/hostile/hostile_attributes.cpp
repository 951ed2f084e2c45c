// What an old table keeps when a new one takes its place: its owner and
// group, its access list and extended attributes, its chattr flags, and
// its being opened for no write at all; and what a new table gets.
#include "hostile_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/xattr.h>
#elif defined(__APPLE__) && __has_include(<sys/xattr.h>)
// (which the cross build's headers of macOS do not have)
#include <sys/xattr.h>
#define NQ_TEST_APPLE_XATTR 1
#endif

namespace {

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
} // namespace
