// The POSIX unit. ARCHITECTURE.md ("How a table reaches its name") has the
// six ways of `enum class way`: what each is taken for, its steps, what a
// kill leaves and its tests. create() chooses one once and commit() carries
// it out or fails, never turning to another; just before its last step each
// way looks at the name again and writes nothing where the name no longer
// leads where the run planned. The calls that not every system has are kept
// together below, each behind its feature of posix_system.hpp.
#include "os/os.hpp"

#include "os/common.hpp"
#include "os/faults.hpp"
#include "os/memory.hpp"
#include "os/posix/posix_system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if NQ_HAS_LINUX_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if NQ_HAS_PROC_LINKS || NQ_HAS_FALLOCATE
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#if NQ_HAS_QUOTACTL
#include <sys/quota.h>
#include <sys/syscall.h>
#endif
#if defined(NQ_ATTRIBUTES_LINUX)
#include <sys/xattr.h>
#endif

namespace nq::os {

// Errors and their reasons.

const error out_of_memory = ENOMEM;

bool not_found(error e) { return e == ENOENT; }

const char *reason(error e) { return std::strerror(e); }

// The system's calls.

namespace {

// Moves a new descriptor above the standard ones: a program started with
// them closed would otherwise write its messages into the table, or read
// its input from it.
int above_standard(int fd) {
  if (fd < 0 || fd > 2)
    return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int open_at(int dir, const char *path, int flags, mode_t mode = 0) {
  int fd;
  do
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return above_standard(fd);
}

int write_all(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace

// The process and its signals.

namespace {

// The hidden table's name, for the signal handler, and so the unit's one
// mutable object that is no run's own: `dir` and `name` are stored before
// the file can have the name, and `named` cleared only once it no longer
// does (or has become the table); each changes with every signal blocked.
struct pending_name {
  volatile int dir = -1;
  const char *volatile name = nullptr;
  volatile std::sig_atomic_t named = 0;
};
pending_name pending;

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending.named != 0)
    ::unlinkat(pending.dir, pending.name, 0);
  // SA_RESETHAND has put the default action back, and the signal stays
  // blocked until this handler returns: then it ends the program, so the
  // exit status is the signal's.
  ::raise(signal_number);
}

// Every signal whose default action ends the program, except the two that
// prepare_process() ignores; the real-time ones are added at run time.
constexpr int fatal_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
    SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM,
    SIGTERM, SIGXCPU, SIGPROF, SIGSYS,  SIGVTALRM,
};

// The handler's own stack, so that it still runs when a small stack limit
// has been met.
alignas(16) char signal_stack[1u << 16];

class signals_blocked {
public:
  signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~signals_blocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;

private:
  sigset_t saved_;
};

// Takes every signal that would end the program, once, so that a named
// temporary table is removed before it does. A run whose table has no name
// until its last two calls, which run with every signal blocked, never
// needs this: most runs then set no handler at all.
void remove_temporary_on_signals() {
  static bool taken = false;
  if (taken)
    return;
  taken = true;
  stack_t stack = {};
  stack.ss_sp = signal_stack;
  stack.ss_size = sizeof signal_stack;
  const bool on_own_stack = ::sigaltstack(&stack, nullptr) == 0;
  struct sigaction action = {};
  action.sa_handler = remove_pending_and_die;
  sigfillset(&action.sa_mask);
  action.sa_flags = static_cast<int>(SA_RESETHAND) |
                    (on_own_stack ? static_cast<int>(SA_ONSTACK) : 0);
  const auto take = [&action](int s) {
    struct sigaction old = {};
    // A signal that was ignored when the program started stays ignored, as
    // nohup and shells' background jobs expect.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      return;
    sigaction(s, &action, nullptr);
  };
  for (const int s : fatal_signals)
    take(s);
  for (const int s : posix::system_fatal_signals)
    if (s != 0)
      take(s);
#if defined(SIGRTMIN)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    take(s);
#endif
}

} // namespace

arguments prepare_process(int argc, char **argv) {
  // Standard descriptors that are closed are opened on /dev/null where it
  // exists, so that nothing of ours writes to a descriptor 1 that others
  // might take for standard output; above_standard() holds where it does
  // not.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        ::open("/dev/null", O_RDWR | O_NOCTTY) == -1)
      break;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return {argc, argv};
}

// Standard output.

bool standard_output_is_terminal() { return ::isatty(1) == 1; }

error write_standard_output(const void *data, std::size_t size) {
  return write_all(1, data, size);
}

// The number text file.

input_file::~input_file() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

long input_file::read(void *buffer, std::size_t capacity, error *e) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, capacity);
    if (n >= 0)
      return static_cast<long>(n);
    if (errno != EINTR) {
      *e = errno;
      return -1;
    }
  }
}

// The value table file, and the steps of its create(), write() and
// commit().

namespace {

// A hidden table is called after its table, ".T.NQB." and one digit (the
// table's name cut to fit where it is too long to take three more
// characters), so that a later run finds what a killed run left by looking
// up ten names, never by reading the directory.
constexpr std::size_t temporary_digits = 10;
constexpr std::size_t longest_name = 255;

// The ways of ARCHITECTURE.md's table for POSIX.
enum class way : unsigned char {
  in_place,      // what stands at the name is written itself
  link_new,      // an unnamed file is linked to the free name
  copy_to_new,   // an unnamed file that no /proc names is copied to it
  replace,       // an unnamed file, linked at a hidden name, renamed over
  rename_hidden, // a file hidden from its start is renamed to the name
  copy_into_old, // the finished table is copied into the old file
};

// What a table being written needs, here rather than in table_file::state so
// that the helpers below may name it.
struct table_state {
  int fd = -1;  // where the table is written
  int old = -1; // the table that stood at the name, opened to look at
  struct stat was = {};
  // The directory and the name in it where the new table is put.
  int dir = -1;
  char *name = nullptr;
  way how = way::in_place;
  bool named = false; // `temporary` names it in `dir`, to be removed
  char *temporary = nullptr;

  table_state() = default;
  table_state(const table_state &) = delete;
  table_state &operator=(const table_state &) = delete;
  ~table_state() {
    std::free(name);
    std::free(temporary);
    if (old >= 0)
      ::close(old);
    if (dir >= 0)
      ::close(dir);
  }
};

} // namespace

struct table_file::state : table_state {};

namespace {

// "/proc/self/fd/N": the file open as descriptor `fd`, by a name that holds
// no path of its own.
struct descriptor_path {
  explicit descriptor_path(int fd) {
    std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
  }
  char text[32];
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rule of fs.protected_regular (at its stricter setting) and
// fs.protected_fifos: in a sticky directory that others may write, a
// regular file or a FIFO that belongs neither to the one who runs the
// program nor to the directory's owner is not written or replaced, since
// its owner could read, change or hand on what is written into it.
int may_write_in_sticky(int dir, const struct stat &file) {
  if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
    return 0;
  struct stat d;
  if (::fstat(dir, &d) != 0)
    return errno;
  if ((d.st_mode & S_ISVTX) == 0 || file.st_uid == ::geteuid() ||
      file.st_uid == d.st_uid)
    return 0;
  if ((d.st_mode & S_IWOTH) != 0 ||
      ((d.st_mode & S_IWGRP) != 0 && S_ISREG(file.st_mode)))
    return EACCES;
  return 0;
}

// Where a path leads: the directory of its last name, and that name, which
// is nothing or not a link; and the file that a link of /proc led to
// (O_PATH), where the walk went through one.
struct place {
  int dir = -1;
  char *name = nullptr;
  int reached = -1;
};

// Follows `path` one name at a time until its last name is nothing (where
// fopen would create the file) or not a link, reading each link relative to
// its own directory, so that only each name's length matters, never the
// whole path's.
int find_place(const char *path, place *out) {
  const std::size_t length = std::strlen(path);
  char *rest = static_cast<char *>(std::malloc(length + 1));
  if (rest == nullptr)
    return ENOMEM;
  std::memcpy(rest, path, length + 1);
  int dir =
      rest[0] == '/' ? -1 : open_at(AT_FDCWD, ".", NQ_O_SEARCH | O_DIRECTORY);
  int e = rest[0] != '/' && dir < 0 ? errno : 0;
  bool found = false;
  for (int hops = 0; e == 0 && !found;) {
    char *name = rest;
    if (name[0] == '/') { // from the root, to a name in it
      const int root = open_at(AT_FDCWD, "/", NQ_O_SEARCH | O_DIRECTORY);
      if (root < 0) {
        e = errno;
        break;
      }
      if (dir >= 0)
        ::close(dir);
      dir = root;
      while (name[0] == '/')
        ++name;
      e = name[0] == '\0' ? EISDIR : 0;
    } else if (name[0] == '\0') {
      e = ENOENT;
    }
    if (e != 0)
      break;
    char *more = std::strchr(name, '/');
    const bool slashed = more != nullptr;
    if (slashed)
      for (*more++ = '\0'; more[0] == '/';)
        ++more;
    else
      more = name + std::strlen(name);
    const bool last = more[0] == '\0';
    struct stat st;
    struct stat d;
    int next = -1; // the directory that the walk goes down into
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e = errno == ENOENT && last && !slashed ? 0 : errno;
      found = e == 0;
    } else if (!S_ISLNK(st.st_mode)) {
      if (last)
        e = S_ISDIR(st.st_mode) ? EISDIR : slashed ? ENOTDIR : 0;
      else if (!S_ISDIR(st.st_mode))
        e = ENOTDIR;
      else if ((next = open_at(dir, name,
                               NQ_O_SEARCH | O_DIRECTORY | O_NOFOLLOW)) < 0)
        e = errno;
      found = last && e == 0;
    } else if (++hops > 40) {
      e = ELOOP;
    } else if (::fstat(dir, &d) != 0) {
      e = errno;
    } else if ((d.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
               st.st_uid != ::geteuid() && st.st_uid != d.st_uid) {
      // Linux's fs.protected_symlinks, whatever this machine's setting: in a
      // sticky directory that anyone may write, another user's link could
      // point the table at any file that the runner may write.
      e = EACCES;
    } else {
      bool by_text = true;
#if NQ_HAS_PROC_LINKS
      // The kernel follows a link of /proc to the file itself, not by its
      // text, which may name a pipe or a file that no path leads to now. A
      // regular file at the end is followed by its text too, so that it is
      // replaced where its name still leads to it (the caller compares),
      // and written in place where the text leads nowhere.
      struct statfs fs;
      if (out->reached < 0 && ::fstatfs(dir, &fs) == 0 &&
          fs.f_type == PROC_SUPER_MAGIC) {
        next = open_at(dir, name, NQ_O_LOOK | O_NONBLOCK);
        struct stat to = {};
        if (next < 0 || ::fstat(next, &to) != 0)
          e = errno;
        else if (S_ISDIR(to.st_mode))
          e = last ? EISDIR : 0;
        else if (!last)
          e = ENOTDIR;
        else
          out->reached = std::exchange(next, -1);
        by_text = e == 0 && out->reached >= 0 && S_ISREG(to.st_mode);
        if (e == 0 && next < 0 && !by_text)
          break;
      }
#endif
      // The link's size may be told wrong (the kernel's own links say 0 or
      // 64), so the text is read until it is seen whole.
      const std::size_t tail = std::strlen(more) + 1;
      for (auto size = static_cast<std::size_t>(st.st_size) + 256; by_text;
           size *= 2) {
        char *const text = static_cast<char *>(std::malloc(size + 1 + tail));
        const ssize_t n =
            text == nullptr ? -1 : ::readlinkat(dir, name, text, size);
        if (n >= 0 && static_cast<std::size_t>(n) < size) {
          auto at = static_cast<std::size_t>(n);
          if (slashed)
            text[at++] = '/';
          std::memcpy(text + at, more, tail);
          std::free(rest);
          rest = text;
          break;
        }
        e = text == nullptr ? ENOMEM : n < 0 ? errno : 0;
        std::free(text);
        by_text = e == 0;
      }
    }
    if (next >= 0 && e == 0) {
      ::close(dir);
      dir = next;
      std::memmove(rest, more, std::strlen(more) + 1);
    } else if (next >= 0) {
      ::close(next);
    } else if (found) {
      std::memmove(rest, name, std::strlen(name) + 1);
      out->dir = dir;
      out->name = rest;
      dir = -1;
      rest = nullptr;
    }
  }
  std::free(rest);
  if (dir >= 0)
    ::close(dir);
  // The file that a descriptor's link leads to is written in place where no
  // name leads to it.
  return found || out->reached >= 0 ? 0 : e;
}

// Tries `attempt`, which returns 0 or an error, again while it fails with
// EWOULDBLOCK (a lock or a lease that another holds), with the pauses of
// common::patience, and then gives up with EAGAIN: no one who may open the
// table can make a run wait longer than that.
template <class Attempt> int patiently(Attempt attempt) {
  for (common::patience p;;) {
    const int e = attempt();
    if (e == EINTR)
      continue;
    if (e != EWOULDBLOCK)
      return e;
    const std::uint32_t pause_ms = p.next_pause();
    if (pause_ms == 0)
      return EAGAIN;
    const timespec pause = {0, static_cast<long>(pause_ms) * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

// Opens `name` in `dir` with `flags`, provided it is still the file `was`:
// -1 with errno ENOENT where the name leads nowhere now, EEXIST where it
// leads to another file. A regular file is opened without waiting for the
// holder of a lease to let it go, and tried again within the lock's bound.
int reopen_by_name(int dir, const char *name, int flags,
                   const struct stat &was) {
  // Looked at before it is opened, so that another file there is told
  // from one that may not be opened.
  struct stat before;
  if (::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (!same_file(before, was)) {
    errno = EEXIST;
    return -1;
  }
  int fd = -1;
  const int nonblocking = S_ISREG(was.st_mode) ? O_NONBLOCK : 0;
  const int e = patiently([&] {
    fd = open_at(dir, name, flags | nonblocking | O_NOFOLLOW);
    return fd < 0 ? errno : 0;
  });
  if (fd < 0) {
    errno = e == ELOOP ? EEXIST : e;
    return -1;
  }
  struct stat now;
  if (::fstat(fd, &now) != 0 || !same_file(now, was)) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

// Opens the file that `old` holds for writing, without truncating it, by
// its descriptor (where /proc shows it) for a file that no name leads to.
// Without /proc links the walk reaches no such file.
int reopen_for_writing(int old, const struct stat &was) {
#if NQ_HAS_PROC_LINKS
  const descriptor_path self(old);
  int fd = -1;
  const int nonblocking = S_ISREG(was.st_mode) ? O_NONBLOCK : 0;
  const int e = patiently([&] {
    fd = open_at(AT_FDCWD, self.text, O_WRONLY | nonblocking);
    return fd < 0 ? errno : 0;
  });
  errno = e;
  return fd;
#else
  static_cast<void>(old);
  static_cast<void>(was);
  errno = ENOENT;
  return -1;
#endif
}

// Whether `st` is what a killed run of this table can have left: a regular
// file of the one who runs the program, with no other name but, for a run
// killed between linking its hidden file to a free name and removing the
// hidden name, the table's (`table`, where `has_table`).
bool is_leftover(const struct stat &st, bool has_table,
                 const struct stat &table) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_nlink == 1 ||
          (st.st_nlink == 2 && has_table && same_file(st, table)));
}

// Removes the file at `name` in `dir` where it is a leftover that no live
// run holds locked, and says whether it did. It is looked at by its name,
// then locked and looked at again through its descriptor, and removed while
// locked, so that a run that made the name a moment ago (and locks its file
// only then, and checks that the name is still its file) loses nothing.
bool cleared_leftover(int dir, const char *name, const char *table_name) {
  struct stat table;
  const bool has_table =
      ::fstatat(dir, table_name, &table, AT_SYMLINK_NOFOLLOW) == 0;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !is_leftover(st, has_table, table))
    return false;
  const int fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat locked;
  struct stat now;
  const bool cleared = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fstat(fd, &locked) == 0 && same_file(locked, st) &&
                       is_leftover(locked, has_table, table) &&
                       ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                       same_file(now, locked) && ::unlinkat(dir, name, 0) == 0;
  ::close(fd);
  return cleared;
}

// Writes the `tries`-th hidden name of the table into `t.temporary`.
void temporary_name(table_state &t, std::size_t tries) {
  const std::size_t kept = std::strlen(t.temporary + 1) - 2;
  t.temporary[1 + kept + 1] = static_cast<char>('0' + tries);
}

// Gives the new table a hidden name beside its table: `make` makes the
// file or a link at `t.temporary`, and fails with EEXIST where one stands
// there. Leftovers of killed runs at any of the ten names are removed
// first, and the first free name is taken; a live run's, or anything else,
// is passed over. `lock` locks what `make` made where it could not be
// locked before it had a name, and says whether the name is still the
// run's own. `then` (which may be nothing) follows with every signal still
// blocked, so that no handler runs between the two. The name is stored for
// the signal handler before it can exist. Returns the error of `make`, or
// else of `then`; EEXIST where live runs hold all ten names.
template <class Make, class Lock, class Then>
int name_temporary(table_state &t, Make make, Lock lock, Then then) {
  if (t.temporary == nullptr) {
    const std::size_t size = std::strlen(t.name);
    const std::size_t kept = size + 3 <= longest_name ? size : longest_name - 3;
    t.temporary = static_cast<char *>(std::malloc(kept + 4));
    if (t.temporary == nullptr)
      return ENOMEM;
    t.temporary[0] = '.';
    std::memcpy(t.temporary + 1, t.name, kept);
    std::memcpy(t.temporary + 1 + kept, ".0", 3);
  }
  for (std::size_t tries = 0; tries < temporary_digits; ++tries) {
    temporary_name(t, tries);
    cleared_leftover(t.dir, t.temporary, t.name);
  }
  for (std::size_t tries = 0; tries < temporary_digits;) {
    temporary_name(t, tries);
    const signals_blocked blocked;
    pending.dir = t.dir;
    pending.name = t.temporary;
    if (make()) {
      pending.named = 1;
      t.named = true;
      if (lock())
        return then();
      // Removed by a run that took it for a leftover in the moment before
      // it was locked.
      pending.named = 0;
      t.named = false;
      ++tries;
      continue;
    }
    if (errno != EEXIST)
      return errno;
    ++tries;
  }
  return EEXIST;
}

void remove_temporary(table_state &t) {
  if (!t.named)
    return;
  const signals_blocked blocked;
  ::unlinkat(t.dir, t.temporary, 0);
  pending.named = 0;
  t.named = false;
}

// Gives the hidden file the table's name, replacing what stands there.
// Called with every signal blocked.
int rename_temporary(table_state &t) {
  if (::renameat(t.dir, t.temporary, t.dir, t.name) != 0)
    return errno;
  pending.named = 0;
  t.named = false;
  return 0;
}

// Closes a hidden file whose name another run took away before it could
// be locked.
bool close_lost(table_state &t) {
  ::close(t.fd);
  t.fd = -1;
  return false;
}

// The calls that not every POSIX system has, each behind the feature of
// posix_system.hpp that it needs, with what stands for it elsewhere.

// What copy_attributes() returns where the new file cannot be given all
// that the old table had.
constexpr int cannot_keep = -1;

// Opens an unnamed file in `dir` (O_TMPFILE), and tells whether /proc can
// give it a name later; -1 where the file system or the system makes none.
int unnamed_file(int dir, mode_t mode, bool *reachable) {
#if NQ_HAS_TMPFILE
  const int fd =
      fails(step::tmpfile) ? -1 : open_at(dir, ".", O_TMPFILE | O_RDWR, mode);
  if (fd >= 0)
    *reachable = ::access(descriptor_path(fd).text, F_OK) == 0;
  return fd;
#else
  static_cast<void>(dir);
  static_cast<void>(mode);
  static_cast<void>(reachable);
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Links the unnamed file `fd` to `name` in `dir`: through /proc where it
// shows the file, else by the descriptor alone, which needs a privilege
// before Linux 6.10. A system without unnamed files never has one to link.
int link_unnamed(int fd, int dir, const char *name, bool by_proc) {
#if NQ_HAS_TMPFILE
  if (by_proc)
    return ::linkat(AT_FDCWD, descriptor_path(fd).text, dir, name,
                    AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
  if (!fails(step::link_descriptor) &&
      ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
    return 0;
  return errno;
#else
  static_cast<void>(fd);
  static_cast<void>(dir);
  static_cast<void>(name);
  static_cast<void>(by_proc);
  return EPERM;
#endif
}

// Whether `dir` takes new names but lets none be taken away (chattr +a,
// chflags sappnd): a temporary name there could never be removed. statx
// tells it without opening the directory, where the file system reports
// the flag.
bool append_only(int dir) {
#if NQ_HAS_LINUX_FLAGS
#if defined(STATX_ATTR_APPEND)
  struct statx sx;
  if (::statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  const int fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0)
    return false;
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return got && (flags & FS_APPEND_FL) != 0;
#else
  struct stat st;
  return ::fstat(dir, &st) == 0 && posix::flags_append_only(st);
#endif
}

// Refuses a file that no one may change (chattr +i, chflags schg) or only
// add to (chattr +a, chflags sappnd), before anything is converted:
// neither could take the table.
int may_change(int fd) {
#if NQ_HAS_LINUX_FLAGS && defined(STATX_ATTR_APPEND) &&                        \
    defined(STATX_ATTR_IMMUTABLE)
  struct statx sx;
  const unsigned long long fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes & sx.stx_attributes_mask & fixed) != 0)
    return EPERM;
#else
  struct stat st;
  if (::fstat(fd, &st) == 0 && posix::flags_fixed(st))
    return EPERM;
#endif
  return 0;
}

// Whether the file `fd` is mounted on its own, as containers mount files:
// no rename can take its name.
bool mounted_alone(int fd) {
#if NQ_HAS_LINUX_FLAGS && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx sx;
  return ::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
         (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) !=
             0;
#else
  static_cast<void>(fd);
  return false;
#endif
}

#if defined(NQ_ATTRIBUTES_LINUX)
// The names of the old table's extended attributes, and one value of each
// file, static rather than on the stack as a small stack limit may not
// hold them.
constexpr std::size_t attribute_size = 1u << 16; // the kernel's limit
char attribute_names[attribute_size];
char attribute_value[attribute_size];
char attribute_given[attribute_size];
#endif

// Copies the extended attributes of the old table (its access list among
// them), read from a descriptor so that no /proc is needed. Returns
// `cannot_keep` where any of them cannot be read or given to the new file,
// or where the new file has an access list (from the directory's default
// one) that the old table did not: the new file would then differ from
// it. A table that another holds a lease on fails after the lock's bound.
// Off Linux, each system's own calls copy them (posix_attributes.cpp), and
// a system that has none keeps nothing.
int copy_attributes(const table_state &t) {
  const int from = reopen_by_name(t.dir, t.name, O_RDONLY, t.was);
  if (from < 0)
    return errno == EAGAIN ? EAGAIN : cannot_keep;
#if defined(NQ_ATTRIBUTES_LINUX)
  ssize_t listed = ::flistxattr(from, attribute_names, sizeof attribute_names);
  bool kept = listed >= 0 || errno == ENOTSUP;
  bool access_list = false;
  for (ssize_t at = 0; kept && at < listed;) {
    const char *const key = attribute_names + at;
    at += static_cast<ssize_t>(std::strlen(key)) + 1;
    if (std::strcmp(key, "system.posix_acl_access") == 0)
      access_list = true;
    const ssize_t n =
        ::fgetxattr(from, key, attribute_value, sizeof attribute_value);
    if (n < 0) {
      kept = false;
      break;
    }
    // What the system gave the new file already (a label of its own) need
    // not be set, and may not be settable.
    const ssize_t given =
        ::fgetxattr(t.fd, key, attribute_given, sizeof attribute_given);
    if (given == n && std::memcmp(attribute_given, attribute_value,
                                  static_cast<std::size_t>(n)) == 0)
      continue;
    kept = ::fsetxattr(t.fd, key, attribute_value, static_cast<std::size_t>(n),
                       0) == 0;
  }
  if (kept && !access_list &&
      ::fremovexattr(t.fd, "system.posix_acl_access") != 0)
    kept = errno == ENODATA || errno == ENOTSUP;
#else
  const bool kept = posix::copy_attributes(from, t.fd);
#endif
  ::close(from);
  return kept ? 0 : cannot_keep;
}

// Whether the one who runs the program may use the blocks that the file
// system keeps for root, and go over quotas: root of the first user
// namespace alone. Root of another (unshare -r, a rootless container) is an
// ordinary user to the disk; so is anyone where /proc cannot tell. A
// system without user namespaces has one root.
bool root_for_disk() {
  if (::geteuid() != 0)
    return false;
#if NQ_HAS_USER_NAMESPACES
  const int fd = open_at(AT_FDCWD, "/proc/self/uid_map", O_RDONLY);
  if (fd < 0)
    return false;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The first namespace maps every user to itself, in one line.
  const char *p = text;
  unsigned long long fields[3] = {};
  for (unsigned long long &field : fields) {
    while (*p == ' ')
      ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
      field = field * 10 + static_cast<unsigned>(*p - '0');
  }
  return n > 0 && fields[0] == 0 && fields[1] == 0 &&
         fields[2] == 4294967295ull && *p == '\n' && p[1] == '\0';
#else
  return true;
#endif
}

// The quotas that the owner and the group of `file` are held to on the
// file system of `fd`: EDQUOT where `bytes` more would pass a hard limit,
// or a soft limit once the grace time is over. A system without
// quotactl_fd holds no one to them here.
#if NQ_HAS_QUOTACTL && defined(SYS_quotactl_fd)
int within_quota(int fd, int kind, unsigned id, unsigned long long bytes) {
  struct if_dqblk quota = {};
  if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, kind), id, &quota) != 0 ||
      (quota.dqb_valid & QIF_BLIMITS) == 0)
    return 0;
  const unsigned long long after = quota.dqb_curspace + bytes;
  if (quota.dqb_bhardlimit > 0 && after > quota.dqb_bhardlimit * 1024ull)
    return EDQUOT;
  const bool grace_over =
      quota.dqb_btime != 0 &&
      static_cast<unsigned long long>(std::time(nullptr)) >= quota.dqb_btime;
  if (quota.dqb_bsoftlimit > 0 && grace_over &&
      after > quota.dqb_bsoftlimit * 1024ull)
    return EDQUOT;
  return 0;
}

int within_quotas(int fd, const struct stat &file, unsigned long long bytes) {
  if (const int e = within_quota(fd, USRQUOTA, file.st_uid, bytes))
    return e;
  return within_quota(fd, GRPQUOTA, file.st_gid, bytes);
}
#else
int within_quotas(int, const struct stat &, unsigned long long) { return 0; }
#endif

// Whether the file system of `fd` writes every block anew (btrfs,
// bcachefs, ZFS): a reservation over blocks that a file has proves nothing
// there. Only a system that reserves blocks needs to know.
bool copy_on_write(int fd) {
#if NQ_HAS_FALLOCATE
  constexpr unsigned long bcachefs = 0xca451a4eul;
  constexpr unsigned long zfs = 0x2fc12fc1ul;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0)
    return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == BTRFS_SUPER_MAGIC || type == bcachefs || type == zfs;
#else
  static_cast<void>(fd);
  return false;
#endif
}

// Reserves the blocks of the first `size` bytes of `fd` without changing
// its size (`old_size`); where that fails, gives back what it got past the
// file's end. EOPNOTSUPP where the file system, or the system, reserves
// nothing.
int allocate(int fd, off_t size, off_t old_size) {
#if NQ_HAS_FALLOCATE
  int e = 0;
  do
    e = fails(step::fallocate)                               ? errno
        : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0
                                                             : errno;
  while (e == EINTR);
  if (e == ENOSYS || posix::unsupported(e))
    e = EOPNOTSUPP;
  if (e != 0 && e != EOPNOTSUPP) {
    if (size > old_size)
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_size,
                  size - old_size);
    // A cut to its own size drops the blocks reserved past a file's end;
    // the run fails with the reservation's error whether it does or not.
    const int cut = ::ftruncate(fd, old_size);
    static_cast<void>(cut);
  }
  return e;
#else
  static_cast<void>(fd);
  static_cast<void>(size);
  static_cast<void>(old_size);
  return EOPNOTSUPP;
#endif
}

// Writes out what the file system of `fd` holds, so that its free space
// counts the blocks of `fd` too: btrfs counts them only once its
// transaction is over, which syncfs ends. Where there is no syncfs, the
// file and then every file system are written out, as fsync alone leaves
// btrfs's count as it was.
int written_out(int fd) {
#if NQ_HAS_SYNCFS
  return ::syncfs(fd) == 0 ? 0 : errno;
#else
  if (::fsync(fd) != 0 && errno != EINVAL)
    return errno;
  ::sync();
  return 0;
#endif
}

// Opens the new table in `dir`, for reading too, so that it can be copied:
// unnamed where the file system can, so that nothing is left even by a kill
// that no handler sees, or else under a hidden name. `mode` is what the
// kernel makes of it, with the umask or the directory's default access
// list, just as for open(O_CREAT). Sets the way for a new table.
int start_temporary(table_state &t, mode_t mode) {
  bool reachable = false;
  const int fd = unnamed_file(t.dir, mode, &reachable);
  if (fd >= 0 && (reachable || append_only(t.dir))) {
    t.fd = fd;
    t.how = reachable ? way::link_new : way::copy_to_new;
    return 0;
  }
  if (fd >= 0)
    ::close(fd);
  // A hidden name could never be removed from an append-only directory.
  if (append_only(t.dir))
    return EPERM;
  t.how = way::rename_hidden;
  remove_temporary_on_signals();
  return name_temporary(
      t,
      [&t, mode] {
        t.fd = open_at(t.dir, t.temporary,
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        return t.fd >= 0;
      },
      // Made with its name, the file is locked only now: a run that took
      // it for a leftover in between holds its lock, or has removed it.
      [&t] {
        struct stat mine;
        struct stat now;
        if (::flock(t.fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK &&
            errno != EINVAL && !posix::unsupported(errno))
          return close_lost(t);
        if (::fstat(t.fd, &mine) == 0 &&
            ::fstatat(t.dir, t.temporary, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(mine, now))
          return true;
        return close_lost(t);
      },
      [] { return 0; });
}

// Opens what stands at the name for writing, to be written in place: where
// the name leads to it, by the name, else by its descriptor alone.
int open_in_place(table_state &t, bool at_place) {
  t.how = way::in_place;
  t.fd = at_place ? reopen_by_name(t.dir, t.name, O_WRONLY, t.was)
                  : reopen_for_writing(t.old, t.was);
  if (t.fd < 0)
    return errno;
  if (S_ISREG(t.was.st_mode) && ::ftruncate(t.fd, 0) != 0)
    return errno;
  return 0;
}

// Looks at what stands at the name, `t.old`, which the walk may have
// reached only by a descriptor's link (`reached`). The file is at the place
// when the name leads to it; a regular file there is replaced (`*replace`),
// and must be writable itself, not only its directory: a table that the
// user may not write is refused, not replaced. It is not opened for writing
// to find out, since it may never be written. A file that only a
// descriptor reaches, or anything else than a regular file, is written in
// place, as fopen would.
int look_at_old_table(table_state &t, bool reached, bool *at_place,
                      bool *replace) {
  if (::fstat(t.old, &t.was) != 0)
    return errno;
  if (S_ISDIR(t.was.st_mode))
    return EISDIR;
  if (S_ISLNK(t.was.st_mode)) // made there since it was looked at
    return ELOOP;
  if (const int e = may_change(t.old))
    return e;
  *at_place = t.name != nullptr && !reached;
  struct stat st;
  if (t.name != nullptr && !*at_place &&
      ::fstatat(t.dir, t.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    *at_place = same_file(st, t.was);
  if (!*at_place)
    return 0;
  if (const int e = may_write_in_sticky(t.dir, t.was))
    return e;
  if (!S_ISREG(t.was.st_mode))
    return 0;
  if (::faccessat(t.dir, t.name, W_OK, AT_EACCESS) != 0)
    return errno;
  *replace = true;
  return 0;
}

// Whether a new file may take the old table's name by a rename: not where
// the table is another user's in a sticky directory that is not the
// user's either (root aside), nor where it is mounted on its own.
bool name_can_be_taken(const table_state &t) {
  struct stat d;
  if (::fstat(t.dir, &d) != 0)
    return false;
  const uid_t me = ::geteuid();
  if ((d.st_mode & S_ISVTX) != 0 && t.was.st_uid != me && d.st_uid != me &&
      me != 0)
    return false;
  return !mounted_alone(t.old);
}

// Gives the new table what the old one had: owner and group, whatever a
// set-group-ID directory gave the new file, then extended attributes, then
// the permission bits (after the owner, whose change clears set-ID bits,
// and after the access list, whose mask they set). Returns `cannot_keep`
// where the owner, the group or an attribute cannot be given: a new file
// with less of it could let others do more with the table than before.
int keep_attributes(const table_state &t) {
  struct stat now;
  if (::fstat(t.fd, &now) != 0)
    return errno;
  if ((now.st_uid != t.was.st_uid || now.st_gid != t.was.st_gid) &&
      ::fchown(t.fd, t.was.st_uid, t.was.st_gid) != 0)
    return cannot_keep;
  if (const int e = copy_attributes(t))
    return e;
  return ::fchmod(t.fd, t.was.st_mode & 07777) != 0 ? errno : 0;
}

// Chooses how a new file replaces the regular file at the name, once the
// new file is open: it takes the name where it can and can be given all
// that the old table had (which the new file gets at once); else the
// finished table is copied into the old file, which keeps all it had. A
// hidden file gets the old table's owner only at commit, so that a killed
// run leaves a file that the next run may clear.
int start_replacement(table_state &t) {
  if (const int e = start_temporary(t, 0600))
    return e;
  if (t.how == way::copy_to_new || append_only(t.dir) ||
      !name_can_be_taken(t)) {
    t.how = way::copy_into_old;
    return 0;
  }
  if (t.how == way::link_new)
    t.how = way::replace;
  const uid_t mine = ::geteuid();
  const int e = keep_attributes(t);
  if (e == cannot_keep) {
    t.how = way::copy_into_old;
    return 0;
  }
  if (e == 0 && t.how == way::rename_hidden && t.was.st_uid != mine &&
      ::fchown(t.fd, mine, static_cast<gid_t>(-1)) != 0)
    return errno;
  return e;
}

// Whether the name is free for the new table just before its last step,
// as planned or because the old table was moved or removed since: 0 with
// `*free` true; 0 with `*free` false where the planned old table stands
// there, or another regular file that the new one may replace as it would
// an old table (one with the new table's owner, group and permission bits,
// as another run of it makes); EEXIST where anything else does.
int name_is_free(const table_state &t, bool *free) {
  struct stat st;
  *free = ::fstatat(t.dir, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (*free)
    return errno == ENOENT ? 0 : errno;
  if (t.old >= 0 && same_file(st, t.was))
    return 0;
  struct stat mine;
  if (::fstat(t.fd, &mine) != 0)
    return errno;
  const bool alike = S_ISREG(st.st_mode) && st.st_uid == mine.st_uid &&
                     st.st_gid == mine.st_gid &&
                     (st.st_mode & 07777) == (mine.st_mode & 07777);
  if (!alike || may_write_in_sticky(t.dir, st) != 0 ||
      ::faccessat(t.dir, t.name, W_OK, AT_EACCESS) != 0)
    return EEXIST;
  return 0;
}

char copy_buffer[1u << 16];

// Copies all `size` bytes of the file `from` to `to`, both from their
// starts, over whatever `to` holds, and closes `to`, which reports what its
// writes did not.
int copy_and_close(int from, int to, off_t size) {
  int e = 0;
  for (off_t at = 0; e == 0 && at < size;) {
    const ssize_t n = fails(step::copy_read)
                          ? -1
                          : ::pread(from, copy_buffer, sizeof copy_buffer, at);
    if (n == 0) {
      e = EIO; // shorter than it was told to be
      break;
    }
    if (n < 0) {
      e = errno == EINTR ? 0 : errno;
      continue;
    }
    for (ssize_t done = 0; e == 0 && done < n;) {
      const ssize_t w =
          fails(step::copy_write)
              ? -1
              : ::pwrite(to, copy_buffer + done,
                         static_cast<std::size_t>(n - done), at + done);
      if (w < 0)
        e = errno == EINTR ? 0 : errno;
      else if (w == 0)
        e = EIO;
      else
        done += w;
    }
    at += n;
  }
  if (::close(to) != 0 && e == 0)
    e = errno;
  return e;
}

// The room that the file system and the quotas of the file's owner and
// group leave for a copy of `size` bytes, where the file system cannot
// reserve them itself: ENOSPC or EDQUOT where they are short. Each block is
// counted anew, as a file system that writes every block anew needs, with a
// margin for the blocks that lead to them (an indirect block for every 256
// on ext2 with 1 KiB blocks), and only the free blocks that the kernel
// gives an ordinary user, unless the run is root's for the disk.
int room_for(int fd, const struct stat &file, off_t size) {
  if (size <= 0)
    return 0;
  const auto bytes = static_cast<unsigned long long>(size);
  struct statvfs fs;
  unsigned long long block = 4096;
  const bool root = root_for_disk();
  if (::fstatvfs(fd, &fs) == 0) {
    block = fs.f_frsize > 0 ? fs.f_frsize : 1;
    const unsigned long long free_blocks = root ? fs.f_bfree : fs.f_bavail;
    const unsigned long long data = bytes / block + 1;
    if (data + data / 64 + 16 > free_blocks)
      return ENOSPC;
  }
  if (root)
    return 0;
  return within_quotas(fd, file, bytes + bytes / 64 + 16 * block);
}

// Reserves the blocks of the first `size` bytes of `fd` before anything of
// it is written, without changing its size, so that a full disk or quota
// is found before the file is touched. Where the file system reserves
// nothing, or writes every block anew, its free space and the quotas must
// hold the whole table. The file that the table is copied from, `from`,
// is written out first then, as some count blocks not yet written as free.
int reserve(int fd, off_t size, int from) {
  if (size == 0)
    return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return errno;
  const int e = copy_on_write(fd) ? EOPNOTSUPP : allocate(fd, size, st.st_size);
  if (e != EOPNOTSUPP)
    return e;
  if (const int written = written_out(from))
    return written;
  return room_for(fd, st, size);
}

// Takes the old table's lock for the copy, so that runs at once do not mix
// their tables. Anyone who may open the table (for reading too) may hold
// it, and for as long as they like: the run gives up with EAGAIN after the
// lock's bound. A file system without locks is copied into unlocked.
int lock_for_copy(int fd) {
  const int e = patiently(
      [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
  return e == EAGAIN ? EAGAIN : 0;
}

// Copies the finished new table into the old one: the one step that can
// spoil the old table, so it comes only once the new one is complete, the
// old one's lock is held, the name still leads to it (ENOENT or EEXIST
// where it no longer does) and its blocks are reserved, so that a full disk
// or quota is found before a byte of it changes. The old table is cut to
// size only at the end, with every signal blocked, so that Ctrl-C or kill
// ends the program only once the copy is over: only an I/O error during the
// copy can leave the start of the new table over the rest of the old one.
int copy_in_place(table_state &t) {
  const int out = reopen_by_name(t.dir, t.name, O_WRONLY, t.was);
  if (out < 0)
    return errno;
  struct stat st;
  int e = ::fstat(t.fd, &st) != 0 ? errno : lock_for_copy(out);
  // The lock may have taken seconds: the name is looked at once more.
  struct stat now;
  if (e == 0 && ::fstatat(t.dir, t.name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    e = errno;
  else if (e == 0 && !same_file(now, t.was))
    e = EEXIST;
  if (e != 0) {
    ::close(out);
    return e;
  }
  // From the reservation on, which watchers of the old table see as its
  // first change, a signal waits for the end of the copy.
  const signals_blocked blocked;
  const int copy = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  e = copy < 0 ? errno : reserve(out, st.st_size, t.fd);
  if (e != 0) {
    if (copy >= 0)
      ::close(copy);
    ::close(out);
    return e;
  }
  e = copy_and_close(t.fd, copy, st.st_size);
  if (e == 0 && ::ftruncate(out, st.st_size) != 0)
    e = errno;
  if (::close(out) != 0 && e == 0)
    e = errno;
  return e;
}

// Copies the complete new table to a new file made at its free name
// (O_EXCL: a file made there meanwhile fails the run and stays as it is),
// with every signal blocked, so that Ctrl-C or kill ends the program only
// once the copy is over. Before the name is made, the file system's free
// space and the quota must hold the whole table, and right after, its
// blocks are reserved, so that a full disk does not leave a part of a table
// at the table's name. A copy that fails is removed where the directory
// lets it be.
int copy_to_new_file(table_state &t) {
  struct stat st;
  if (::fstat(t.fd, &st) != 0)
    return errno;
  if (const int e = room_for(t.fd, st, st.st_size))
    return e;
  const signals_blocked blocked;
  const int out =
      open_at(t.dir, t.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (out < 0)
    return errno;
  int e = reserve(out, st.st_size, t.fd);
  if (e == 0)
    e = copy_and_close(t.fd, out, st.st_size);
  else
    ::close(out);
  if (e != 0)
    ::unlinkat(t.dir, t.name, 0);
  return e;
}

// Names a complete new table that no /proc can name: by its descriptor
// where the privilege to do so is held, else by a copy.
int name_unreachable(table_state &t) {
  if (link_unnamed(t.fd, t.dir, t.name, false) == 0)
    return 0;
  return copy_to_new_file(t);
}

// Gives the hidden file the table's name where that is free, and never
// replaces a file made there since the last look: by Linux's renameat2 or
// macOS's renameatx_np, which refuse a taken name; where the system or the
// file system has neither, by a hard link, which fails with EEXIST where
// the name is taken, and the hidden name's removal after it; on a file
// system without hard links (FAT), by a copy to a new file. None of them
// falls back to a rename that could replace. Called with every signal
// blocked.
int take_free_name(table_state &t) {
#if NQ_HAS_RENAME_NOREPLACE
  const bool renamed =
      ::renameat2(t.dir, t.temporary, t.dir, t.name, RENAME_NOREPLACE) == 0;
  if (!renamed && errno != EINVAL && errno != ENOSYS)
    return errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  const bool renamed =
      ::renameatx_np(t.dir, t.temporary, t.dir, t.name, RENAME_EXCL) == 0;
  if (!renamed && errno != EINVAL && !posix::unsupported(errno))
    return errno;
#else
  const bool renamed = false;
#endif
  if (!renamed) {
    const bool linked = !fails(step::link_hidden) &&
                        ::linkat(t.dir, t.temporary, t.dir, t.name, 0) == 0;
    if (!linked)
      return errno == EPERM || posix::unsupported(errno) ? copy_to_new_file(t)
                                                         : errno;
    // Where this fails, commit() tries once more.
    if (::unlinkat(t.dir, t.temporary, 0) != 0)
      return 0;
  }
  pending.named = 0;
  t.named = false;
  return 0;
}

// The failure to write that a file system reports only when the file is
// closed: a duplicate is closed, which reports it, while the table's own
// descriptor stays open to name the file by.
int flushed(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return errno;
  return ::close(copy) != 0 ? errno : 0;
}

// Puts the complete new table at its name by the way chosen, once
// name_is_free has looked. An unnamed table that replaces another gets its
// hidden name and the rename in the very next call, both with every signal
// blocked: only a kill that no handler sees, between them, leaves the name.
int put_in_place(table_state &t) {
  // The hidden file's owner, kept back at create(), is given now, and
  // with it the permission bits, whose set-ID bits the change clears.
  if (t.how == way::rename_hidden && t.old >= 0 &&
      (::fchown(t.fd, t.was.st_uid, t.was.st_gid) != 0 ||
       ::fchmod(t.fd, t.was.st_mode & 07777) != 0))
    return errno;
  bool free = false;
  if (const int e = name_is_free(t, &free))
    return e;
  if (t.how == way::copy_to_new)
    return free ? name_unreachable(t) : EEXIST;
  if (t.how == way::rename_hidden) {
    const signals_blocked blocked;
    return free ? take_free_name(t) : rename_temporary(t);
  }
  if (free)
    return link_unnamed(t.fd, t.dir, t.name, true);
  // Locked before it has a name, so that no other run ever takes the name
  // for a leftover. A file system without locks names it all the same.
  ::flock(t.fd, LOCK_EX | LOCK_NB);
  return name_temporary(
      t, [&t] { return link_unnamed(t.fd, t.dir, t.temporary, true) == 0; },
      [] { return true; }, [&t] { return rename_temporary(t); });
}

} // namespace

// The number text file is found by the same walk as the table, so that a
// link that the kernel would not follow for the one who runs the program is
// not followed for the input either, and the length of the whole path does
// not matter. What the walk reached through /proc (/dev/stdin, a pipe) is
// opened as that file.
error input_file::open(const char *name) {
  place where;
  if (const int e = find_place(name, &where))
    return e;
  const int fd =
      where.reached >= 0
          ? open_at(AT_FDCWD, descriptor_path(where.reached).text, O_RDONLY)
          : open_at(where.dir, where.name, O_RDONLY | O_NOFOLLOW);
  const int e = fd < 0 ? errno : 0;
  std::free(where.name);
  if (where.dir >= 0)
    ::close(where.dir);
  if (where.reached >= 0)
    ::close(where.reached);
  if (fd < 0)
    return e;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  handle_ = fd;
  return 0;
}

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  if (t.fd >= 0)
    ::close(t.fd);
  remove_temporary(t);
  delete_object(state_);
}

// Chooses the way of the table, and opens what the table is written to.
error table_file::create(const char *name) {
  state_ = new_object<state>();
  if (state_ == nullptr)
    return out_of_memory;
  state &t = *state_;

  place where;
  if (const int e = find_place(name, &where))
    return e;
  t.dir = where.dir;
  t.name = where.name;
  t.old = where.reached;
  // What stands at the name is told by the file itself, through one open
  // that neither creates nor waits.
  if (t.old < 0) {
    t.old = above_standard(posix::open_to_look(t.dir, t.name));
    if (t.old < 0) {
      if (errno != ENOENT)
        return errno;
      // Nothing, or a link to nothing: a new table, where the links lead.
      return start_temporary(t, 0666);
    }
  }
  bool at_place = false;
  bool replace = false;
  if (const int e =
          look_at_old_table(t, where.reached >= 0, &at_place, &replace))
    return e;
  // Standard output that is the table, whatever the way.
  struct stat out;
  standard_output_ = ::fstat(1, &out) == 0 && same_file(out, t.was);
  return replace ? start_replacement(t) : open_in_place(t, at_place);
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->fd, data, size);
}

error table_file::commit() {
  state &t = *state_;
  int e = 0;
  if (t.how == way::in_place) {
    if (::close(t.fd) != 0)
      e = errno;
    t.fd = -1;
    return e;
  }
  // A failure that the file system reports only at close is a failure to
  // write, before anything is replaced.
  e = flushed(t.fd);
  // Where the file system does not write a file's data before a rename
  // that replaces another, it is written out first, so that a crash never
  // leaves the old table's name on a table without its data.
  if (e == 0 && posix::sync_before_replace && t.old >= 0 &&
      (t.how == way::replace || t.how == way::rename_hidden))
    e = fails(step::fsync) ? errno : posix::sync_data(t.fd);
  if (e == 0)
    e = t.how == way::copy_into_old ? copy_in_place(t) : put_in_place(t);
  // What close could report, the duplicate's close has.
  ::close(t.fd);
  t.fd = -1;
  remove_temporary(t);
  return e;
}

} // namespace nq::os
