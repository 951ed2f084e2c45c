#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nq::os {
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

std::vector<std::string> prepare_process(int argc, char **argv) {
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
  return {argv, argv + argc};
}

bool standard_output_is_terminal() { return ::isatty(1) == 1; }

int write_standard_output(const void *data, std::size_t size) {
  return write_all(1, data, size);
}

input_file::~input_file() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

int input_file::open(const std::string &name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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

long input_file::read(void *buffer, std::size_t capacity, int *error) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, capacity);
    if (n >= 0)
      return static_cast<long>(n);
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

table_file::~table_file() { discard(); }

int table_file::create(const std::string &name) {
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
      handle_ = fd;
      return 0;
    }
    // The table itself must be writable, not only its directory: a table
    // that the user may not write is refused, not replaced.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0)
      return errno;
    ::close(probe);
    mode_ = st.st_mode & 07777;
    keep_owner_ = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
    owner_ = st.st_uid;
    group_ = st.st_gid;
  } else if (errno == ENOENT) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  } else {
    return errno;
  }

  const std::string::size_type slash = target.rfind('/');
  temp_path_ = (slash == std::string::npos ? std::string()
                                           : target.substr(0, slash + 1)) +
               ".nqtable-XXXXXX";
  {
    const signals_blocked blocked;
    pending_path = temp_path_.data();
    const int fd = ::mkstemp(temp_path_.data()); // O_EXCL, mode 0600
    if (fd < 0)
      return errno;
    pending = 1;
    handle_ = fd;
  }
  temporary_ = true;
  target_ = target;
  return 0;
}

int table_file::write(const void *data, std::size_t size) {
  return write_all(static_cast<int>(handle_), data, size);
}

int table_file::commit() {
  const int fd = static_cast<int>(handle_);
  int e = 0;
  if (temporary_) {
    // Giving the file back to its owner may be refused to an unprivileged
    // user; the group alone may still be kept.
    if (keep_owner_ && ::fchown(fd, owner_, group_) != 0) {
      const int ignored = ::fchown(fd, static_cast<uid_t>(-1), group_);
      static_cast<void>(ignored);
    }
    if (::fchmod(fd, static_cast<mode_t>(mode_)) != 0)
      e = errno;
  }
  if (::close(fd) != 0 && e == 0)
    e = errno;
  handle_ = -1;
  if (e == 0 && temporary_) {
    const signals_blocked blocked;
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      e = errno;
    } else {
      pending = 0;
      temporary_ = false;
    }
  }
  discard();
  return e;
}

void table_file::discard() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
  if (temporary_) {
    const signals_blocked blocked;
    ::unlink(temp_path_.c_str());
    pending = 0;
    temporary_ = false;
  }
}

} // namespace nq::os
