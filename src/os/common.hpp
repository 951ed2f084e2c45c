// The small helpers of the systems' units, written once: the unique part of
// a temporary file's name (every unit), CR LF line ends for messages and the
// directory part of a path (Windows and DOS), and the pauses of a call that
// another program holds up (Windows, and the POSIX copy into a locked old
// table). They call no system and include no system header, so that the
// same file builds for every system, the freestanding DOS one included, and
// their tests run on the build machine.
#ifndef NQ_OS_COMMON_HPP
#define NQ_OS_COMMON_HPP

#include "os/os.hpp"

#include <cstddef>
#include <cstdint>

namespace nq::os::common {

// The unique part of temporary files' names. A seed that differs from run
// to run (the clock, the process) starts a sequence of 2^32 different
// values, so that runs at once try different names and one run does not
// try a name twice.
class unique_names {
public:
  explicit unique_names(std::uint32_t seed) : state_(seed) {}

  // Writes the next name's `count` characters, each one of the `base`
  // characters of `digits`, to `out` (no terminator). The names do not
  // repeat for base^count calls where `base` is a power of two, or where
  // base^count reaches 2^32.
  void next(char *out, std::size_t count, const char *digits, unsigned base) {
    // A full-period linear congruential step: every 32-bit value comes once
    // before any comes again.
    state_ = state_ * 1103515245u + 12345u;
    std::uint32_t value = state_;
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = digits[value % base];
      value /= base;
    }
  }

private:
  std::uint32_t state_;
};

// Copies `bytes` into `out` with each "\n" as CR LF, as much of them as fits
// in `capacity` (at least 2) bytes. Returns how many of `bytes` it took and
// sets `*made` to the bytes it wrote.
inline std::size_t with_crlf(const char *bytes, std::size_t size, char *out,
                             std::size_t capacity, std::size_t *made) {
  std::size_t taken = 0;
  std::size_t n = 0;
  while (taken < size && n + 2 <= capacity) {
    if (bytes[taken] == '\n')
      out[n++] = '\r';
    out[n++] = bytes[taken++];
  }
  *made = n;
  return taken;
}

// Hands all of `bytes`, each "\n" as CR LF, to `write` (which takes a
// pointer and a size and returns an error) in pieces of `piece`, which has
// `capacity` bytes; stops at the first error, and returns it.
template <class Write>
error write_with_crlf(const char *bytes, std::size_t size, char *piece,
                      std::size_t capacity, Write write) {
  while (size > 0) {
    std::size_t made = 0;
    const std::size_t taken = with_crlf(bytes, size, piece, capacity, &made);
    if (const error e = write(piece, made))
      return e;
    bytes += taken;
    size -= taken;
  }
  return 0;
}

// The length of the directory part of a Windows or DOS path, its last
// separator (backslash, slash, or the colon after a drive letter) included;
// 0 for a bare name.
template <class Char> std::size_t directory_length(const Char *path) {
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != Char{0}; ++i)
    if (path[i] == Char{'\\'} || path[i] == Char{'/'} || path[i] == Char{':'})
      length = i + 1;
  return length;
}

// The pauses before each new try of a call that another program's hold of
// a file refused (an indexer, a virus scanner that looks at every new file,
// a synchronising client, a reader of a locked table): they grow from 10 ms to
// half a second, for a few seconds in all, long enough for such a hold to pass
// and short enough that a file held for good is reported.
class patience {
public:
  // The pause to wait before the next try, in milliseconds, or 0 once the
  // time for trying again is spent.
  std::uint32_t next_pause();

private:
  static constexpr std::uint32_t budget_ms = 6000;
  static constexpr std::uint32_t longest_pause_ms = 500;
  std::uint32_t pause_ms_ = 10;
  std::uint32_t waited_ms_ = 0;
};

} // namespace nq::os::common

#endif
