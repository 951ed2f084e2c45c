// What the system built for offers the POSIX unit, in one place: each of
// its calls that not every POSIX system has is used only where this header
// says the system has it, and each system's own way in its place is named
// here too. NQ_POSIX_PORTABLE builds the unit on Linux as a system without
// Linux's own features would have it, so that the path that macOS and the
// BSDs take is built and tested on Linux too.
#ifndef NQ_OS_POSIX_SYSTEM_HPP
#define NQ_OS_POSIX_SYSTEM_HPP

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#if !defined(NQ_POSIX_PORTABLE)
#define NQ_POSIX_PORTABLE 0
#endif

#if defined(__linux__) && !NQ_POSIX_PORTABLE
#define NQ_LINUX_FEATURES 1
#else
#define NQ_LINUX_FEATURES 0
#endif

// Linux's own: unnamed files (O_TMPFILE) and the links of /proc that name a
// descriptor's file, statx's attribute flags and the flags of
// FS_IOC_GETFLAGS (append-only, immutable), fallocate (and statfs's
// numbers of the file systems where it proves nothing), O_PATH,
// quotactl_fd, renameat2's RENAME_NOREPLACE, syncfs, and the user
// namespaces that /proc/self/uid_map tells.
#if NQ_LINUX_FEATURES && defined(O_TMPFILE)
#define NQ_HAS_TMPFILE 1
#else
#define NQ_HAS_TMPFILE 0
#endif
#define NQ_HAS_PROC_LINKS NQ_LINUX_FEATURES
#define NQ_HAS_LINUX_FLAGS NQ_LINUX_FEATURES
#define NQ_HAS_FALLOCATE NQ_LINUX_FEATURES
#define NQ_HAS_QUOTACTL NQ_LINUX_FEATURES
#define NQ_HAS_SYNCFS NQ_LINUX_FEATURES
#define NQ_HAS_USER_NAMESPACES NQ_LINUX_FEATURES
#if NQ_LINUX_FEATURES && defined(RENAME_NOREPLACE)
#define NQ_HAS_RENAME_NOREPLACE 1
#else
#define NQ_HAS_RENAME_NOREPLACE 0
#endif
#if NQ_LINUX_FEATURES && defined(O_PATH)
#define NQ_HAS_O_PATH 1
#else
#define NQ_HAS_O_PATH 0
#endif

// Extended attributes, access lists among them, are read and set by each
// system's own calls: Linux's xattr calls (in the portable build too: they
// are the system's way to copy them, as fcopyfile is macOS's), macOS's
// fcopyfile, the extattr calls and access lists of FreeBSD and NetBSD.
// OpenBSD has neither. A system not named here copies nothing, and so never
// says they were kept.
#if defined(__linux__)
#define NQ_ATTRIBUTES_LINUX 1
#elif defined(__APPLE__)
#define NQ_ATTRIBUTES_APPLE 1
#elif defined(__FreeBSD__) || defined(__NetBSD__)
#define NQ_ATTRIBUTES_EXTATTR 1
#elif defined(__OpenBSD__)
#define NQ_ATTRIBUTES_NONE_EXIST 1
#endif

// The flags of macOS and the BSDs (chflags) in struct stat.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) ||       \
    defined(__OpenBSD__) || defined(__DragonFly__)
#define NQ_HAS_ST_FLAGS 1
#else
#define NQ_HAS_ST_FLAGS 0
#endif

// Opens a name to look at what it is, without reading, writing or any
// permission on the file itself, so that a device is not started and a
// FIFO does not wait. Where there is no O_PATH, reading without waiting
// comes closest (see posix::open_to_look).
#if NQ_HAS_O_PATH
#define NQ_O_LOOK O_PATH
#else
#define NQ_O_LOOK O_RDONLY
#endif

// Opens a directory to find names in it, which needs only the permission to
// search it (a directory of mode 0711 is not readable by others). On Linux
// that is O_PATH, which musl names O_SEARCH too; glibc names no O_SEARCH.
#if NQ_HAS_O_PATH
#define NQ_O_SEARCH O_PATH
#elif defined(O_SEARCH)
#define NQ_O_SEARCH O_SEARCH
#elif defined(__linux__) && defined(O_PATH)
#define NQ_O_SEARCH O_PATH
#else
#define NQ_O_SEARCH O_RDONLY
#endif

namespace nq::os::posix {

// The errors by which a file system says that it has no such call: macOS
// tells ENOTSUP and EOPNOTSUPP apart, Linux does not.
inline bool unsupported(int e) {
#if ENOTSUP != EOPNOTSUPP
  if (e == ENOTSUP)
    return true;
#endif
  return e == EOPNOTSUPP;
}

// The signals, beside those that every POSIX system ends a program with,
// whose default action ends the program on this system. SIGIO is ignored
// by default on macOS and the BSDs, and SIGPWR on NetBSD; SIGEMT ends the
// program there.
inline constexpr int system_fatal_signals[] = {
#if defined(__linux__)
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
    SIGIO, SIGPWR,
#elif defined(SIGEMT)
    SIGEMT,
#endif
    0, // no signal: the end of the list
};

// Whether `st` may be neither changed nor removed, or only added to
// (chflags uappnd, sappnd, uchg, schg), on a system with such flags.
inline bool flags_fixed(const struct stat &st) {
#if NQ_HAS_ST_FLAGS
  return (st.st_flags &
          (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
  static_cast<void>(st);
  return false;
#endif
}

// Whether the directory `st` takes new names but lets none be taken away.
inline bool flags_append_only(const struct stat &st) {
#if NQ_HAS_ST_FLAGS
  return (st.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
  static_cast<void>(st);
  return false;
#endif
}

// Whether the data of a file is to be written out before a rename that
// replaces another file by it: ext4 does that itself, APFS, HFS+ and UFS do
// not, and a crash could leave the table's name on a file without its data.
// The portable build does it too, so that its path is tested.
#if NQ_LINUX_FEATURES
inline constexpr bool sync_before_replace = false;
#else
inline constexpr bool sync_before_replace = true;
#endif

// Writes the data of `fd` out to the disk itself (F_FULLFSYNC on macOS,
// where fsync leaves it in the drive's cache; F_BARRIERFSYNC, then fsync,
// where the file system takes no full sync). Returns 0 or the error.
int sync_data(int fd);

// Opens `name` in `dir` to look at what it is, as NQ_O_LOOK | O_NOFOLLOW |
// O_NONBLOCK does. Where there is no O_PATH, a regular file that may be
// written but not read is opened for writing instead, which changes
// nothing of it, so that it can be replaced as on Linux. Returns the
// descriptor, or -1 with errno.
int open_to_look(int dir, const char *name);

// Copies the extended attributes and the access list of `from` to `to`, by
// the system's own calls. Returns false where any of them cannot be read
// or given, or where the system has no way to copy them: the table is then
// copied into its old file, which keeps all it had.
bool copy_attributes(int from, int to);

} // namespace nq::os::posix

#endif
