#include "os/posix/posix_system.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nq::os::posix {

int sync_data(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0)
    return 0;
#if defined(F_BARRIERFSYNC)
  if (::fcntl(fd, F_BARRIERFSYNC) == 0)
    return 0;
#endif
#endif
  int e = 0;
  do
    e = ::fsync(fd) == 0 ? 0 : errno;
  while (e == EINTR);
  // A file system that keeps nothing to write out (a pipe's, a device's)
  // has nothing to lose either.
  return e == EINVAL || unsupported(e) ? 0 : e;
}

namespace {

int open_no_wait(int dir, const char *name, int flags) {
  int fd;
  do
    fd = ::openat(dir, name,
                  flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace

int open_to_look(int dir, const char *name) {
  const int fd = open_no_wait(dir, name, NQ_O_LOOK);
  if (NQ_HAS_O_PATH || fd >= 0 || errno != EACCES)
    return fd;
  // Not readable: a regular file may still be one that its user may write.
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  const int out = open_no_wait(dir, name, O_WRONLY);
  struct stat now;
  if (out >= 0 && (::fstat(out, &now) != 0 || now.st_dev != st.st_dev ||
                   now.st_ino != st.st_ino)) {
    ::close(out);
    errno = EBUSY;
    return -1;
  }
  return out;
}

} // namespace nq::os::posix
