// The POSIX unit's test seam. The test build of nqpack (NQ_POSIX_FAULTS) can
// be told to make one of the unit's calls into the system fail, with an
// error of the test's choosing, where this machine never fails it (a file
// system without unnamed files, a kernel that refuses to link a descriptor,
// an I/O error): NQ_FAULT=STEP:ERROR makes the call at STEP fail every time,
// and NQ_FAULT=STEP:ERROR:TIMES only its first TIMES calls. The programs as
// shipped read no environment, and every check folds away.
#ifndef NQ_OS_POSIX_FAULTS_HPP
#define NQ_OS_POSIX_FAULTS_HPP

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nq::os {

#if NQ_POSIX_FAULTS

namespace fault_state {

struct chosen {
  char step[64] = {};
  int error = 0;
  long times = -1; // every time
  bool read = false;
};

inline chosen &get() {
  static chosen c;
  return c;
}

// Reads an unsigned decimal number at `*p`, leaving `*p` after it.
inline long number(const char **p) {
  long n = 0;
  while (**p >= '0' && **p <= '9')
    n = n * 10 + (*(*p)++ - '0');
  return n;
}

inline void read_once() {
  chosen &c = get();
  if (c.read)
    return;
  c.read = true;
  const char *text = std::getenv("NQ_FAULT");
  if (text == nullptr)
    return;
  const char *colon = std::strchr(text, ':');
  if (colon == nullptr ||
      static_cast<std::size_t>(colon - text) >= sizeof c.step)
    return;
  std::memcpy(c.step, text, static_cast<std::size_t>(colon - text));
  const char *p = colon + 1;
  c.error = static_cast<int>(number(&p));
  if (*p == ':') {
    ++p;
    c.times = number(&p);
  }
}

} // namespace fault_state

// Whether the call at `step` is to fail; its error is then in errno.
inline bool fails(const char *step) {
  fault_state::read_once();
  fault_state::chosen &c = fault_state::get();
  if (c.error == 0 || std::strcmp(c.step, step) != 0 || c.times == 0)
    return false;
  if (c.times > 0)
    --c.times;
  errno = c.error;
  return true;
}

#else

constexpr bool fails(const char *) { return false; }

#endif

} // namespace nq::os

#endif
