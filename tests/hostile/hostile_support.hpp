// The table's safe replacement, tried as a careless or hostile user would:
// odd directories, links, attributes, closed descriptors, signals, long
// names and little memory, in one test program of a file per topic. Tests
// that need root or a facility the machine lacks skip and say why.
//
// What the files share. GoogleTest takes the fixture of a suite whose
// tests lie in several files to be one class, so the fixtures, and what
// they and the files call, are defined here once for every file (inline),
// not in an anonymous namespace of each; what one file alone uses stays in
// that file.
#ifndef NQ_TESTS_HOSTILE_SUPPORT_HPP
#define NQ_TESTS_HOSTILE_SUPPORT_HPP

#include "../end_to_end.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

// nqpack linked statically, or empty where this build has none.
inline const std::string nqpack_static = NQPACK_STATIC_PATH;

inline struct stat status_of(const fs::path &file) {
  struct stat st = {};
  ::lstat(file.c_str(), &st);
  return st;
}

inline bool shell(const std::string &command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

class hostile : public end_to_end {};

// That a run's output ends with `message`; where it does not, what it
// ended with instead.
inline testing::AssertionResult ends_with(const std::string &out,
                                          const std::string &message) {
  if (out.size() >= message.size() &&
      out.compare(out.size() - message.size(), message.size(), message) == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the output does not end with " << message << "; it ends with "
         << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

#define SKIP_UNLESS_ROOT()                                                     \
  if (::geteuid() != 0)                                                        \
  GTEST_SKIP() << "needs root"

// What only Linux's own calls show: the portable build of the POSIX unit,
// as macOS and the BSDs have it, leaves them out.
#if !defined(NQ_POSIX_PORTABLE)
#define NQ_POSIX_PORTABLE 0
#endif
inline constexpr bool portable_build = NQ_POSIX_PORTABLE != 0;

#define SKIP_IN_PORTABLE_BUILD(what)                                           \
  if (portable_build)                                                          \
  GTEST_SKIP() << "Linux only: " what ", which the portable build does "       \
                  "without"

// Users other than root and nobody, who own files here but run nothing.
inline constexpr uid_t other_user = 1234;
inline constexpr uid_t nobody = 65534;

// The test's directory, made reachable by every user, so that nobody can
// run there wherever the temporary directories are.
inline void open_to_all(const fs::path &dir) {
  fs::permissions(dir, fs::perms(0755));
}

// Makes `d` with the owner and mode given.
inline void make_directory(const fs::path &d, uid_t owner, mode_t mode) {
  fs::create_directories(d);
  ASSERT_EQ(::chown(d.c_str(), owner, owner == 0 ? 0 : owner), 0);
  ASSERT_EQ(::chmod(d.c_str(), mode), 0);
}

// A new root with the program in it and nothing else: no /dev, no /proc.
// Returns why it cannot be made here, or nothing.
inline std::string bare_root(const fs::path &root) {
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

// Another user's table in a sticky directory that anyone may write.
inline bool sticky(const fs::path &dir, const fs::path &table,
                   const std::string &old, std::string *why) {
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

// nqpack built with the POSIX unit's test seam, and whether it is static.
inline const std::string nqpack_faults = NQPACK_FAULTS_PATH;
inline constexpr bool faults_static = NQ_FAULTS_STATIC != 0;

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
inline unsigned long long free_bytes(const fs::path &d) {
  ::sync();
  struct statvfs fs = {};
  ::statvfs(d.c_str(), &fs);
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

// Fills the file system of `d` with a file of root's until no more than
// `left` bytes are free for an ordinary user.
inline void fill_to(const fs::path &d, unsigned long long left) {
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

#endif
