#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

// O_PATH opens a name without reading, writing or any permission on the file
// itself, so that a device is not started and a FIFO does not wait. Where it
// is missing, reading without waiting comes closest.
#if !defined(O_PATH)
#define O_PATH O_RDONLY
#endif

namespace nq::os {

const error out_of_memory = ENOMEM;

bool not_found(error e) { return e == ENOENT; }

const char *reason(error e) { return std::strerror(e); }

namespace {

// The template of the named temporary file; only its last six characters
// change.
constexpr char temporary_pattern[] = ".nqtable-XXXXXX";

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
  bool named = false;     // `temporary` names it in `dir`, to be removed
  char temporary[sizeof temporary_pattern] = {};

  table_state() = default;
  table_state(const table_state &) = delete;
  table_state &operator=(const table_state &) = delete;
  ~table_state() {
    delete[] name;
    if (old >= 0)
      ::close(old);
    if (dir >= 0)
      ::close(dir);
  }
};

} // namespace

struct table_file::state : table_state {};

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
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
    SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM,
    SIGTERM,   SIGXCPU, SIGPROF, SIGSYS,  SIGVTALRM,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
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

char *copy_of(const char *text, std::size_t size) {
  char *copy = new (std::nothrow) char[size + 1];
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
    copy[size] = '\0';
  }
  return copy;
}

// Follows symbolic links from `path` until its last component names
// something else or nothing, and returns that place as a descriptor of its
// directory and the name in it. Each link is read relative to the directory
// it stands in, so only the length of each name matters, never that of the
// whole path. A link whose target does not exist yields that target, where
// fopen would create the file.
int find_place(const char *path, int *dir_out, char **name_out) {
  char *name = copy_of(path, std::strlen(path));
  if (name == nullptr)
    return ENOMEM;
  int dir = AT_FDCWD;
  int e = ELOOP;
  for (int hops = 0; hops <= 40; ++hops) {
    char *const slash = std::strrchr(name, '/');
    if (name[0] == '\0') {
      e = ENOENT;
      break;
    }
    if (slash != nullptr && slash[1] == '\0') {
      e = EISDIR;
      break;
    }
    int next;
    if (slash == nullptr) {
      next = open_at(dir, ".", O_PATH | O_DIRECTORY);
    } else {
      *slash = '\0';
      next = open_at(dir, slash == name ? "/" : name, O_PATH | O_DIRECTORY);
      std::memmove(name, slash + 1, std::strlen(slash + 1) + 1);
    }
    e = errno;
    if (dir != AT_FDCWD)
      ::close(dir);
    dir = next;
    if (dir < 0)
      break;

    // A link's size may be told wrong (the kernel's own links say 0 or 64),
    // so the buffer grows until the text is seen whole.
    struct stat st;
    std::size_t size = 256;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0 &&
        static_cast<std::size_t>(st.st_size) >= size)
      size = static_cast<std::size_t>(st.st_size) + 1;
    char *link = nullptr;
    ssize_t n;
    for (;;) {
      link = new (std::nothrow) char[size];
      if (link == nullptr) {
        n = -1;
        errno = ENOMEM;
        break;
      }
      n = ::readlinkat(dir, name, link, size);
      if (n < 0 || static_cast<std::size_t>(n) < size)
        break;
      delete[] link;
      link = nullptr;
      size *= 2;
    }
    if (n < 0) {
      e = errno;
      delete[] link;
      if (e == EINVAL || e == ENOENT) { // not a link, or nothing at all
        *dir_out = dir;
        *name_out = name;
        return 0;
      }
      break;
    }
    delete[] name;
    name = copy_of(link, static_cast<std::size_t>(n));
    delete[] link;
    if (name == nullptr) {
      e = ENOMEM;
      break;
    }
    e = ELOOP;
  }
  delete[] name;
  if (dir >= 0)
    ::close(dir);
  return e;
}

// Opens the file that `old` holds for writing, without truncating it: by
// its descriptor where /proc shows it, else by `name` in `dir`, which must
// still be the same file.
int reopen_for_writing(int old, int dir, const char *name,
                       const struct stat &was) {
  const descriptor_path self(old);
  int fd = open_at(AT_FDCWD, self.text, O_WRONLY);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR))
    return fd;
  fd = open_at(dir, name, O_WRONLY);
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

// Six characters for a temporary file's name, different on every call and
// in every process.
void fill_unique(char *six) {
  static unsigned long counter = 0;
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long v = static_cast<unsigned long>(now.tv_nsec) ^
                    (static_cast<unsigned long>(now.tv_sec) << 20) ^
                    (static_cast<unsigned long>(::getpid()) << 8) ^
                    (++counter * 2654435761ul);
  constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 6; ++i) {
    six[i] = letters[v % (sizeof letters - 1)];
    v = v / (sizeof letters - 1) + counter * 40503ul;
  }
}

// Tries names for the temporary file in `dir` until `make` (which creates
// the file or a link, or fails) no longer meets one that exists. The name is
// stored for the signal handler before it can exist.
template <class Make> int name_temporary(table_state &t, Make make) {
  std::memcpy(t.temporary, temporary_pattern, sizeof temporary_pattern);
  for (int tries = 0; tries < 100; ++tries) {
    fill_unique(t.temporary + sizeof temporary_pattern - 7);
    const signals_blocked blocked;
    pending_dir = t.dir;
    pending_name = t.temporary;
    if (make()) {
      pending = 1;
      t.named = true;
      return 0;
    }
    if (errno != EEXIST)
      return errno;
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

// Opens the new table in `dir`: unnamed where the file system can, so that
// nothing is left even by a kill that no handler sees, or else under a
// temporary name. `mode` is what the kernel makes of it, with the umask or
// the directory's default access list, just as for open(O_CREAT).
int start_temporary(table_state &t, mode_t mode) {
#if defined(O_TMPFILE)
  const int fd = open_at(t.dir, ".", O_TMPFILE | O_WRONLY, mode);
  if (fd >= 0) {
    // It can only be given a name through /proc: linking by the descriptor
    // alone needs a privilege.
    if (::access(descriptor_path(fd).text, F_OK) == 0) {
      t.fd = fd;
      t.unnamed = true;
      return 0;
    }
    ::close(fd);
  }
#endif
  return name_temporary(t, [&t, mode] {
    t.fd = open_at(t.dir, t.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                   mode);
    return t.fd >= 0;
  });
}

#if defined(__linux__)
// Copies the extended attributes of the old table (its access list among
// them) that this user may set. Those that cannot be read or set are left;
// the system's own labels of the new file stay where they are not copied.
constexpr std::size_t attribute_size = 1u << 16; // the kernel's limit
char attribute_names[attribute_size];
char attribute_value[attribute_size];

void copy_attributes(const table_state &t) {
  const descriptor_path self(t.old);
  const ssize_t listed =
      ::listxattr(self.text, attribute_names, sizeof attribute_names);
  bool access_list = false;
  for (ssize_t at = 0; at < listed;) {
    const char *const key = attribute_names + at;
    at += static_cast<ssize_t>(std::strlen(key)) + 1;
    if (std::strcmp(key, "system.posix_acl_access") == 0)
      access_list = true;
    const ssize_t n =
        ::getxattr(self.text, key, attribute_value, sizeof attribute_value);
    if (n >= 0) {
      const int ignored = ::fsetxattr(t.fd, key, attribute_value,
                                      static_cast<std::size_t>(n), 0);
      static_cast<void>(ignored);
    }
  }
  // A default access list of the directory gave the new file one that the
  // old table did not have.
  if (listed >= 0 && !access_list) {
    const int ignored = ::fremovexattr(t.fd, "system.posix_acl_access");
    static_cast<void>(ignored);
  }
}
#else
void copy_attributes(const table_state &) {}
#endif

// Gives the new table what the old one had: owner and group where the
// system allows, whatever a set-group-ID directory gave the new file, then
// extended attributes, then the permission bits (after the owner, whose
// change clears set-ID bits, and after the access list, whose mask they
// set).
int keep_attributes(const table_state &t) {
  struct stat now;
  if (::fstat(t.fd, &now) != 0)
    return errno;
  if ((now.st_uid != t.was.st_uid || now.st_gid != t.was.st_gid) &&
      ::fchown(t.fd, t.was.st_uid, t.was.st_gid) != 0) {
    // Giving the file back to its owner may be refused to an unprivileged
    // user; the group alone may still be kept.
    const int ignored = ::fchown(t.fd, static_cast<uid_t>(-1), t.was.st_gid);
    static_cast<void>(ignored);
  }
  copy_attributes(t);
  if (::fchmod(t.fd, t.was.st_mode & 07777) != 0)
    return errno;
  return 0;
}

char copy_buffer[1u << 16];

// Where the old table cannot be replaced (a file of another user in a
// sticky directory, a file mounted on its own), the finished new table is
// copied into it; this is the one step that can spoil the old table, and it
// comes only once the new one is complete.
int copy_in_place(table_state &t) {
  const int in = open_at(t.dir, t.temporary, O_RDONLY | O_NOFOLLOW);
  if (in < 0)
    return errno;
  const int out = reopen_for_writing(t.old, t.dir, t.name, t.was);
  int e = out < 0 ? errno : 0;
  if (e == 0 && ::ftruncate(out, 0) != 0)
    e = errno;
  while (e == 0) {
    const ssize_t n = ::read(in, copy_buffer, sizeof copy_buffer);
    if (n == 0)
      break;
    if (n < 0)
      e = errno == EINTR ? 0 : errno;
    else
      e = write_all(out, copy_buffer, static_cast<std::size_t>(n));
  }
  if (out >= 0 && ::close(out) != 0 && e == 0)
    e = errno;
  ::close(in);
  return e;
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
#if defined(SIGRTMIN)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    take(s);
#endif
  return {argc, argv};
}

bool standard_output_is_terminal() { return ::isatty(1) == 1; }

error write_standard_output(const void *data, std::size_t size) {
  return write_all(1, data, size);
}

input_file::~input_file() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

error input_file::open(const char *name) {
  const int fd = open_at(AT_FDCWD, name, O_RDONLY);
  if (fd < 0)
    return errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  handle_ = fd;
  return 0;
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

table_file::~table_file() {
  if (state_ == nullptr)
    return;
  state &t = *state_;
  if (t.fd >= 0)
    ::close(t.fd);
  remove_temporary(t);
  delete state_;
}

error table_file::create(const char *name) {
  state_ = new (std::nothrow) state;
  if (state_ == nullptr)
    return ENOMEM;
  state &t = *state_;

  // What stands at the name is told by the file itself, through one open
  // that neither creates nor waits, not by the text of any link to it.
  t.old = open_at(AT_FDCWD, name, O_PATH | O_NONBLOCK);
  if (t.old < 0) {
    if (errno != ENOENT)
      return errno;
    // Nothing, or a link to nothing: a new table, where the links lead.
    if (const int e = find_place(name, &t.dir, &t.name))
      return e;
    return start_temporary(t, 0666);
  }
  if (::fstat(t.old, &t.was) != 0)
    return errno;
  if (S_ISDIR(t.was.st_mode))
    return EISDIR;

  // A regular file is replaced where the path that the links name leads to
  // it. Anything else (a device, a FIFO, a file that only a descriptor still
  // reaches) is written in place, as fopen would.
  const int placed =
      S_ISREG(t.was.st_mode) ? find_place(name, &t.dir, &t.name) : ENOENT;
  if (placed == ENOMEM)
    return placed;
  if (placed == 0) {
    struct stat st;
    if (::fstatat(t.dir, t.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && same_file(st, t.was)) {
      // The table itself must be writable, not only its directory: a table
      // that the user may not write is refused, not replaced. It is not
      // opened for writing to find out, since it may never be written.
      if (::faccessat(t.dir, t.name, W_OK, AT_EACCESS) != 0)
        return errno;
      t.replacing = true;
      return start_temporary(t, 0600);
    }
  }
  t.in_place = true;
  t.fd = reopen_for_writing(t.old, AT_FDCWD, name, t.was);
  if (t.fd < 0)
    return errno;
  if (S_ISREG(t.was.st_mode) && ::ftruncate(t.fd, 0) != 0)
    return errno;
  return 0;
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->fd, data, size);
}

error table_file::commit() {
  state &t = *state_;
  int e = 0;
  if (t.replacing)
    e = keep_attributes(t);
#if defined(O_TMPFILE)
  if (e == 0 && t.unnamed) {
    const descriptor_path self(t.fd);
    e = name_temporary(t, [&t, &self] {
      return ::linkat(AT_FDCWD, self.text, t.dir, t.temporary,
                      AT_SYMLINK_FOLLOW) == 0;
    });
  }
#endif
  // A failure that the file system reports only at close is a failure to
  // write, before anything is replaced.
  if (::close(t.fd) != 0 && e == 0)
    e = errno;
  t.fd = -1;
  if (e != 0 || t.in_place)
    return e;

  {
    const signals_blocked blocked;
    if (::renameat(t.dir, t.temporary, t.dir, t.name) == 0) {
      pending = 0;
      t.named = false;
      return 0;
    }
    e = errno;
  }
  // The table may be written, but its name may not be taken over.
  if (t.replacing &&
      (e == EPERM || e == EACCES || e == EBUSY || e == EXDEV || e == EROFS))
    e = copy_in_place(t);
  remove_temporary(t);
  return e;
}

} // namespace nq::os
