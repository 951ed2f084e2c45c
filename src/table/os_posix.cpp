#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nq::os {

const error out_of_memory = ENOMEM;

bool not_found(error e) { return e == ENOENT; }

const char *reason(error e) { return std::strerror(e); }

struct table_file::state {
  int fd = -1;
  bool temporary = false;
  std::string temp_path; // the temporary file, beside the target
  std::string target;    // the regular file that the temporary one replaces
  // What the table ends with: permission bits, and the owner and group of
  // the table it replaces.
  mode_t mode = 0;
  bool keep_owner = false;
  uid_t owner = 0;
  gid_t group = 0;
};

namespace {

// The temporary table file, for the signal handler: the path is stored
// before the file can exist, and `pending` is cleared only once it no longer
// does (or has become the table). Both change only with the signals below
// blocked.
char *volatile pending_path = nullptr;
volatile std::sig_atomic_t pending = 0;

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending != 0)
    ::unlink(pending_path);
  // SA_RESETHAND has put the default action back, and the signal stays
  // blocked until this handler returns: then it ends the program, so the
  // exit status is the signal's.
  ::raise(signal_number);
}

void cleanup_set(sigset_t *set) {
  sigemptyset(set);
  for (const int s : cleanup_signals)
    sigaddset(set, s);
}

class signals_blocked {
public:
  signals_blocked() {
    sigset_t set;
    cleanup_set(&set);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~signals_blocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;

private:
  sigset_t saved_;
};

// Follows symbolic links at `path` until it names something else or
// nothing, so that a link to a table is kept and its target replaced. A link
// whose target does not exist yields that target, where fopen would create
// the file.
int resolve_links(std::string path, std::string *resolved) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = path;
      return 0;
    }
    std::vector<char> link(static_cast<std::size_t>(st.st_size) + 256);
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0)
      return errno;
    std::string next(link.data(), static_cast<std::size_t>(n));
    if (next.empty() || next[0] != '/') {
      const std::string::size_type slash = path.rfind('/');
      if (slash != std::string::npos)
        next.insert(0, path, 0, slash + 1);
    }
    path = next;
  }
  return ELOOP;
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

arguments prepare_process(int argc, char **argv) {
  // A program started with standard output closed would otherwise get the
  // table as descriptor 1 and write its messages into it.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        ::open("/dev/null", O_RDWR | O_NOCTTY) == -1)
      break;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = remove_pending_and_die;
  cleanup_set(&action.sa_mask);
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (const int s : cleanup_signals) {
    struct sigaction old = {};
    // A signal that was ignored when the program started stays ignored, as
    // nohup and shells' background jobs expect.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    sigaction(s, &action, nullptr);
  }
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
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
  if (t.temporary) {
    const signals_blocked blocked;
    ::unlink(t.temp_path.c_str());
    pending = 0;
  }
  delete state_;
}

error table_file::create(const char *name) {
  state_ = new (std::nothrow) state;
  if (state_ == nullptr)
    return ENOMEM;
  state &t = *state_;
  std::string target;
  if (const int e = resolve_links(name, &target))
    return e;

  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // A device or a FIFO cannot be replaced, only written; a directory
      // is refused here with EISDIR.
      const int fd = ::open(target.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0)
        return errno;
      t.fd = fd;
      return 0;
    }
    // The table itself must be writable, not only its directory: a table
    // that the user may not write is refused, not replaced.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0)
      return errno;
    ::close(probe);
    t.mode = st.st_mode & 07777;
    t.keep_owner = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
    t.owner = st.st_uid;
    t.group = st.st_gid;
  } else if (errno == ENOENT) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    t.mode = 0666 & ~mask;
  } else {
    return errno;
  }

  const std::string::size_type slash = target.rfind('/');
  t.temp_path = (slash == std::string::npos ? std::string()
                                            : target.substr(0, slash + 1)) +
                ".nqtable-XXXXXX";
  {
    const signals_blocked blocked;
    pending_path = t.temp_path.data();
    const int fd = ::mkstemp(t.temp_path.data()); // O_EXCL, mode 0600
    if (fd < 0)
      return errno;
    pending = 1;
    t.fd = fd;
  }
  t.temporary = true;
  t.target = target;
  return 0;
}

error table_file::write(const void *data, std::size_t size) {
  return write_all(state_->fd, data, size);
}

error table_file::commit() {
  state &t = *state_;
  int e = 0;
  if (t.temporary) {
    // Giving the file back to its owner may be refused to an unprivileged
    // user; the group alone may still be kept.
    if (t.keep_owner && ::fchown(t.fd, t.owner, t.group) != 0) {
      const int ignored = ::fchown(t.fd, static_cast<uid_t>(-1), t.group);
      static_cast<void>(ignored);
    }
    if (::fchmod(t.fd, t.mode) != 0)
      e = errno;
  }
  if (::close(t.fd) != 0 && e == 0)
    e = errno;
  t.fd = -1;
  if (e == 0 && t.temporary) {
    const signals_blocked blocked;
    if (::rename(t.temp_path.c_str(), t.target.c_str()) != 0) {
      e = errno;
    } else {
      pending = 0;
      t.temporary = false;
    }
  }
  return e;
}

} // namespace nq::os
