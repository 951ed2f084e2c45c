#include "os/os.hpp"

#include "os/common.hpp"
#include "os/memory.hpp"
#include "os/posix/os_posix_faults.hpp"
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
#if NQ_HAS_PROC_LINKS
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

// The temporary table file, for the signal handler: its directory and name
// are stored before the file can have a name, and `pending` is cleared only
// once it no longer does (or has become the table). They change only with
// every signal blocked.
volatile int pending_dir = -1;
const char *volatile pending_name = nullptr;
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending != 0)
    ::unlinkat(pending_dir, pending_name, 0);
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

// Set where standard output is the table itself (nqpack T > T.NQB): the
// messages would otherwise become the table, or be written into it.
bool standard_output_is_table = false;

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
  if (standard_output_is_table)
    return 0;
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

// A named temporary table is called after its table, ".T.NQB." and one
// digit, so that the next run of the same table finds what a killed run
// left by looking up a name, never by reading the directory; where ten runs
// of it hold all ten, or the table's name is too long to take four more
// characters, six random characters take the digit's place.
constexpr std::size_t temporary_digits = 10;
constexpr std::size_t longest_name = 255;

// What a table being written needs, here rather than in table_file::state so
// that the helpers below may name it.
struct table_state {
  int fd = -1;  // where the table is written
  int old = -1; // the table that stood at the name, opened with O_PATH
  struct stat was = {};
  // The directory and the name in it where the new table is put; in_place
  // when it is written straight to what stands at the name instead.
  int dir = -1;
  char *name = nullptr;
  bool in_place = false;
  bool replacing = false; // a regular file is replaced, and its attributes kept
  bool unnamed = false;   // the new table has no name yet (O_TMPFILE)
  // Unnamed where no /proc can name it: a new table is copied to its name.
  bool unreachable = false;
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

// Where a path leads: the directory that holds its last name and that name,
// which is nothing or not a link; and the file that a link of /proc led to
// (O_PATH), where the walk went through one.
struct place {
  int dir = -1;
  char *name = nullptr;
  int reached = -1;
};

// Follows `path` one name at a time until its last name is something other
// than a link, or nothing (where fopen would create the file). Each link is
// read relative to the directory it stands in, so only the length of each
// name matters, never that of the whole path, and the links followed are
// those that Linux's fs.protected_symlinks lets through, whatever the
// machine's own setting: in a sticky directory that anyone may write, only a
// link of the one who follows it (the file-system user, the effective one
// for a program that never sets it) or of the directory's owner. Another
// user could otherwise point the table at any file that the one who runs
// the program may write. The kernel follows a link of /proc to the file
// itself, not by its text (a descriptor's link may name a pipe, or a file
// that no path leads to any longer): into a directory the walk goes on; a
// regular file as the last name is the file reached, and its link's text is
// followed on, so that the file is replaced where its name leads if that is
// still the same file (the caller compares), and written in place where the
// text leads nowhere; anything else is the file reached alone.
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
      e = EACCES;
    } else {
      bool by_text = true;
#if NQ_HAS_PROC_LINKS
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

// Opens `name` in `dir` with `flags`, provided it is still the file `was`.
int reopen_by_name(int dir, const char *name, int flags,
                   const struct stat &was) {
  const int fd = open_at(dir, name, flags | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !same_file(now, was)) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// Opens the file that `old` holds for writing, without truncating it: by
// its descriptor where /proc shows it, else by `name` in `dir`.
int reopen_for_writing(int old, int dir, const char *name,
                       const struct stat &was) {
#if NQ_HAS_PROC_LINKS
  const descriptor_path self(old);
  const int fd = open_at(AT_FDCWD, self.text, O_WRONLY);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR) || name == nullptr)
    return fd;
#else
  static_cast<void>(old);
#endif
  return reopen_by_name(dir, name, O_WRONLY, was);
}

// Six characters for a temporary file's name, different on every call and
// in every process.
void fill_unique(char *six) {
  static common::unique_names names = [] {
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return common::unique_names(static_cast<std::uint32_t>(
        static_cast<unsigned long>(now.tv_nsec) ^
        (static_cast<unsigned long>(now.tv_sec) << 20) ^
        (static_cast<unsigned long>(::getpid()) << 8)));
  }();
  names.next(six, 6,
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             62);
}

// Whether `st` is what a killed run of this table can have left: a regular
// file of the one who runs the program, with no other name.
bool is_leftover(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Removes the file at `name` in `dir` where it is a leftover that no live
// run holds locked, and says whether it did. It is looked at by its name,
// then locked and looked at again through its descriptor, and removed while
// locked, so that a run that made the name a moment ago (and locks its file
// only then, and checks that the name is still its file) loses nothing.
bool cleared_leftover(int dir, const char *name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_leftover(st))
    return false;
  const int fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat locked;
  struct stat now;
  const bool cleared = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fstat(fd, &locked) == 0 && same_file(locked, st) &&
                       is_leftover(locked) &&
                       ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                       same_file(now, locked) && ::unlinkat(dir, name, 0) == 0;
  ::close(fd);
  return cleared;
}

// Whether the `tries`-th temporary name of the table is one of its ten
// digits, the only names that a leftover is looked for at.
bool by_digit(const table_state &t, std::size_t tries) {
  return tries < temporary_digits && std::strlen(t.name) + 3 <= longest_name;
}

// Writes the `tries`-th temporary name of the table into `t.temporary`.
void temporary_name(table_state &t, std::size_t tries) {
  const std::size_t size = std::strlen(t.name);
  char *const at = t.temporary + 1 + size + 1;
  if (by_digit(t, tries)) {
    at[0] = static_cast<char>('0' + tries);
    at[1] = '\0';
  } else {
    fill_unique(size + 9 <= longest_name ? at : t.temporary + 1);
    (size + 9 <= longest_name ? at : t.temporary + 1)[6] = '\0';
  }
}

// Gives the new table a temporary name beside its table: `make` makes the
// file or a link at `t.temporary`, and fails with EEXIST where one stands
// there. A leftover of a killed run at the name is removed and the name
// taken; a live run's, or anything else, is passed over for the next name.
// `lock` locks what `make` made where it could not be locked before it had
// a name, and says whether the name is still the run's own. `then` (which
// may be nothing) follows with every signal still blocked, so that no
// handler runs between the two. The name is stored for the signal handler
// before it can exist. Returns the error of `make`, or else of `then`.
template <class Make, class Lock, class Then>
int name_temporary(table_state &t, Make make, Lock lock, Then then) {
  if (t.temporary == nullptr) {
    const std::size_t size = std::strlen(t.name);
    t.temporary = static_cast<char *>(std::malloc(size + 10));
    if (t.temporary == nullptr)
      return ENOMEM;
    t.temporary[0] = '.';
    std::memcpy(t.temporary + 1, t.name, size);
    t.temporary[size + 1] = '.';
  }
  bool cleared = false;
  for (std::size_t tries = 0; tries < temporary_digits + 100;) {
    temporary_name(t, tries);
    const signals_blocked blocked;
    pending_dir = t.dir;
    pending_name = t.temporary;
    if (make()) {
      pending = 1;
      t.named = true;
      if (lock())
        return then();
      // Removed by a run that took it for a leftover in the moment before
      // it was locked.
      pending = 0;
      t.named = false;
      ++tries;
      continue;
    }
    if (errno != EEXIST)
      return errno;
    if (!cleared && by_digit(t, tries) &&
        cleared_leftover(t.dir, t.temporary)) {
      cleared = true;
      continue;
    }
    cleared = false;
    ++tries;
  }
  return EEXIST;
}

void remove_temporary(table_state &t) {
  if (!t.named)
    return;
  const signals_blocked blocked;
  ::unlinkat(t.dir, t.temporary, 0);
  pending = 0;
  t.named = false;
}

// Gives the temporary file the table's name, replacing what stands there.
// Called with every signal blocked.
int rename_temporary(table_state &t) {
  if (::renameat(t.dir, t.temporary, t.dir, t.name) != 0)
    return errno;
  pending = 0;
  t.named = false;
  return 0;
}

bool append_only(int dir);

// Closes a temporary file whose name another run took away before it could
// be locked.
bool close_lost(table_state &t) {
  ::close(t.fd);
  t.fd = -1;
  return false;
}

// Opens the new table in `dir`, for reading too, so that it can be copied
// into the old one: unnamed where the file system can, so that nothing is
// left even by a kill that no handler sees, or else under a temporary name.
// `mode` is what the kernel makes of it, with the umask or the directory's
// default access list, just as for open(O_CREAT).
int start_temporary(table_state &t, mode_t mode) {
#if NQ_HAS_TMPFILE
  const int fd =
      fails("tmpfile") ? -1 : open_at(t.dir, ".", O_TMPFILE | O_RDWR, mode);
  if (fd >= 0) {
    // It can only be given a name through /proc: linking by the descriptor
    // alone needs a privilege. In an append-only directory, where a
    // temporary name could be neither renamed nor removed, it stays
    // unnamed all the same, to be copied to its name once it is complete.
    const bool reachable = ::access(descriptor_path(fd).text, F_OK) == 0;
    if (reachable || append_only(t.dir)) {
      t.fd = fd;
      t.unnamed = true;
      t.unreachable = !reachable;
      return 0;
    }
    ::close(fd);
  }
#endif
  // Where no unnamed file can be made, a temporary name could never be
  // removed from an append-only directory: the table is refused before
  // anything is converted.
  if (append_only(t.dir))
    return EPERM;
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
  t.in_place = true;
  t.fd = at_place ? reopen_for_writing(t.old, t.dir, t.name, t.was)
                  : reopen_for_writing(t.old, -1, nullptr, t.was);
  if (t.fd < 0)
    return errno;
  if (S_ISREG(t.was.st_mode) && ::ftruncate(t.fd, 0) != 0)
    return errno;
  return 0;
}

// Refuses a file that no one may change (chattr +i) or only add to
// (chattr +a), before anything is converted: neither could take the table.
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

// Looks at what stands at the name, `t.old`, which the walk may have
// reached only by a descriptor's link (`reached`). The file is at the place
// when the name leads to it; a regular file there is replaced, and must be
// writable itself, not only its directory: a table that the user may not
// write is refused, not replaced. It is not opened for writing to find
// out, since it may never be written. A file that only a descriptor
// reaches, or anything else than a regular file, is written in place, as
// fopen would.
int look_at_old_table(table_state &t, bool reached, bool *at_place) {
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
  t.replacing = true;
  return 0;
}

#if defined(NQ_ATTRIBUTES_LINUX)
// The names of the old table's extended attributes, and one value of each
// file, static rather than on the stack as a small stack limit may not
// hold them.
constexpr std::size_t attribute_size = 1u << 16; // the kernel's limit
char attribute_names[attribute_size];
char attribute_value[attribute_size];
char attribute_given[attribute_size];

// Copies the extended attributes of the old table (its access list among
// them), read from a descriptor so that no /proc is needed. Returns false
// where any of them cannot be read or given to the new file, or where the
// new file has an access list (from the directory's default one) that the
// old table did not: the new file would then differ from it.
bool copy_attributes(const table_state &t) {
  const int from = reopen_by_name(t.dir, t.name, O_RDONLY | O_NONBLOCK, t.was);
  if (from < 0)
    return false;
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
  ::close(from);
  return kept;
}
#else
bool copy_attributes(const table_state &t) {
  const int from = reopen_by_name(t.dir, t.name, O_RDONLY | O_NONBLOCK, t.was);
  if (from < 0)
    return false;
  const bool kept = posix::copy_attributes(from, t.fd);
  ::close(from);
  return kept;
}
#endif

#if NQ_HAS_LINUX_FLAGS
// Whether `dir` takes new names but lets none be taken away (chattr +a):
// a temporary name there could never be removed. statx tells it without
// opening the directory, where the file system reports the flag.
bool append_only(int dir) {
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
}
#else
bool append_only(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && posix::flags_append_only(st);
}
#endif

// Gives the new table what the old one had: owner and group, whatever a
// set-group-ID directory gave the new file, then extended attributes, then
// the permission bits (after the owner, whose change clears set-ID bits,
// and after the access list, whose mask they set). Where the owner, the
// group or an attribute cannot be given, `*into_old` says that the table is
// to be copied into the old file instead, which keeps all it had: a new
// file with less of it could let others do more with the table than
// before.
int keep_attributes(const table_state &t, bool *into_old) {
  struct stat now;
  if (::fstat(t.fd, &now) != 0)
    return errno;
  if (((now.st_uid != t.was.st_uid || now.st_gid != t.was.st_gid) &&
       ::fchown(t.fd, t.was.st_uid, t.was.st_gid) != 0) ||
      !copy_attributes(t)) {
    *into_old = true;
    return 0;
  }
  if (::fchmod(t.fd, t.was.st_mode & 07777) != 0)
    return errno;
  return 0;
}

char copy_buffer[1u << 16];

// Copies all `size` bytes of the file `from` to `to`, both from their
// starts, over whatever `to` holds, and closes `to`, which reports what its
// writes did not.
int copy_and_close(int from, int to, off_t size) {
  int e = 0;
  for (off_t at = 0; e == 0 && at < size;) {
    const ssize_t n = fails("copy-read")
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
          fails("copy-write")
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

// The room that the file system and the quota of the file's owner leave
// for `more` bytes, where the file system cannot reserve them itself:
// ENOSPC or EDQUOT where they are short. `fd` is a file on it.
int room_for(int fd, const struct stat &file, off_t more) {
  if (more <= 0)
    return 0;
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) == 0) {
    const unsigned long long block = fs.f_frsize > 0 ? fs.f_frsize : 1;
    const unsigned long long free_blocks =
        ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (static_cast<unsigned long long>(more) / block + 1 > free_blocks)
      return ENOSPC;
  }
#if NQ_HAS_QUOTACTL && defined(SYS_quotactl_fd)
  // Root may go over a quota; anyone else is held to the owner's.
  struct if_dqblk quota = {};
  if (::geteuid() != 0 &&
      ::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, USRQUOTA), file.st_uid,
                &quota) == 0 &&
      (quota.dqb_valid & QIF_BLIMITS) != 0 && quota.dqb_bhardlimit > 0) {
    const unsigned long long limit = quota.dqb_bhardlimit * 1024ull;
    if (quota.dqb_curspace + static_cast<unsigned long long>(more) > limit)
      return EDQUOT;
  }
#else
  static_cast<void>(file);
#endif
  return 0;
}

// Reserves the blocks of the first `size` bytes of `fd` before anything of
// it is written, without changing its size, so that a full disk or quota
// is found before the file is touched. Where the file system reserves
// nothing, its free space and the owner's quota must cover what the file
// does not hold already.
int reserve(int fd, off_t size) {
  if (size == 0)
    return 0;
#if NQ_HAS_FALLOCATE
  int e = 0;
  do
    e = fails("fallocate")                                   ? errno
        : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0
                                                             : errno;
  while (e == EINTR);
  if (!posix::unsupported(e) && e != ENOSYS)
    return e;
#endif
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return errno;
  return room_for(fd, st, size - static_cast<off_t>(st.st_blocks) * 512);
}

// Takes the old table's lock for the copy, so that runs at once do not mix
// their tables. Anyone who may open the table (for reading too) may hold
// it, and for as long as they like: the run tries again with the pauses of
// common::patience, and then gives up with EAGAIN. A file system without
// locks is copied into unlocked.
int lock_for_copy(int fd) {
  for (common::patience p;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK)
      return 0;
    const std::uint32_t pause_ms = p.next_pause();
    if (pause_ms == 0)
      return EAGAIN;
    const timespec pause = {0, static_cast<long>(pause_ms) * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

// Copies the finished new table into the old one, where the old table
// cannot be replaced or the new file could not be given all it had. This is
// the one step that can spoil the old table, and it comes only once the new
// one is complete and the old one's lock is held, and once its blocks are
// reserved: a full disk or quota is then found before a byte of the old
// table is changed. The new table is written over the old one from its
// start, and the old one cut to its size only at the end, with every
// signal blocked, so that Ctrl-C or kill ends the program only once the
// copy is over. Only an I/O error during the copy can still leave the start
// of the new table over the rest of the old one.
int copy_in_place(table_state &t) {
  const int out = reopen_for_writing(t.old, t.dir, t.name, t.was);
  if (out < 0)
    return errno;
  struct stat st;
  int e = ::fstat(t.fd, &st) != 0 ? errno : lock_for_copy(out);
  if (e != 0) {
    ::close(out);
    return e;
  }
  // From the reservation on, which watchers of the old table see as its
  // first change, a signal waits for the end of the copy.
  const signals_blocked blocked;
  const int copy = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  e = copy < 0 ? errno : reserve(out, st.st_size);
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

// Names a complete new table that no /proc can name: by its descriptor
// where the privilege to do so is held, else by copying it to a new file
// of the name, with every signal blocked, so that Ctrl-C or kill ends the
// program only once the copy is over. Before the name is made, the file
// system's free space and the quota must hold the whole table, and right
// after, its blocks are reserved, so that a full disk does not leave a part
// of a table at the table's name. A copy that fails is removed where the
// directory lets it be.
int name_unreachable(table_state &t) {
#if defined(AT_EMPTY_PATH)
  if (!fails("link-descriptor") &&
      ::linkat(t.fd, "", t.dir, t.name, AT_EMPTY_PATH) == 0)
    return 0;
#endif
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
  int e = reserve(out, st.st_size);
  if (e == 0)
    e = copy_and_close(t.fd, out, st.st_size);
  else
    ::close(out);
  if (e != 0)
    ::unlinkat(t.dir, t.name, 0);
  return e;
}

// Whether a rename that failed with `e` says only that the old table's name
// cannot be taken over, though the table itself may be written.
bool name_kept(int e) {
  return e == EPERM || e == EACCES || e == EBUSY || e == EXDEV || e == EROFS;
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

// Puts the complete new table at its name. An unnamed new table gets its
// name directly where nothing stands there; where an old table does, it
// gets a temporary name and replaces the old one in the very next call,
// both with every signal blocked, so that only a kill that no handler sees,
// between those two calls, can leave the temporary name behind.
int put_in_place(table_state &t) {
  if (!t.unnamed) {
    const signals_blocked blocked;
    return rename_temporary(t);
  }
  if (t.unreachable)
    return name_unreachable(t);
  const descriptor_path self(t.fd);
  if (!t.replacing) {
    if (::linkat(AT_FDCWD, self.text, t.dir, t.name, AT_SYMLINK_FOLLOW) == 0)
      return 0;
    if (errno != EEXIST)
      return errno;
    // Another run has made the table meanwhile: it is replaced.
  }
  // Locked before it has a name, so that no other run ever takes the name
  // for a leftover. A file system without locks names it all the same.
  ::flock(t.fd, LOCK_EX | LOCK_NB);
  return name_temporary(
      t,
      [&t, &self] {
        return ::linkat(AT_FDCWD, self.text, t.dir, t.temporary,
                        AT_SYMLINK_FOLLOW) == 0;
      },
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
  if (const int e = look_at_old_table(t, where.reached >= 0, &at_place))
    return e;
  struct stat out;
  if (t.replacing && ::fstat(1, &out) == 0 && same_file(out, t.was))
    standard_output_is_table = true;
  return t.replacing ? start_temporary(t, 0600) : open_in_place(t, at_place);
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->fd, data, size);
}

error table_file::commit() {
  state &t = *state_;
  int e = 0;
  if (t.in_place) {
    if (::close(t.fd) != 0)
      e = errno;
    t.fd = -1;
    return e;
  }
  bool into_old = false;
  if (t.replacing)
    e = keep_attributes(t, &into_old);
  // A failure that the file system reports only at close is a failure to
  // write, before anything is replaced.
  if (e == 0)
    e = flushed(t.fd);
  if (e == 0 && t.replacing && !into_old && append_only(t.dir))
    into_old = true;
  if (e == 0 && posix::sync_before_replace && t.replacing && !into_old)
    e = fails("fsync") ? errno : posix::sync_data(t.fd);
  if (e == 0 && !into_old) {
    e = put_in_place(t);
    if (t.replacing && name_kept(e)) {
      remove_temporary(t);
      into_old = true;
      e = 0;
    }
  }
  if (e == 0 && into_old)
    e = copy_in_place(t);
  // What close could report, the duplicate's close has.
  ::close(t.fd);
  t.fd = -1;
  remove_temporary(t);
  return e;
}

} // namespace nq::os
