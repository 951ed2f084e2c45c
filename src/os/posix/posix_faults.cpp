// The POSIX unit's part of the test seam (os/faults.hpp): the steps whose
// calls this build makes, the environment, errno and the standard streams.
#include "os/faults.hpp"

#include "os/posix/posix_system.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace nq::os::faults {

namespace {

struct held_step {
  step at;
  bool held;
};

#define NQ_SEAM_POSIX(identifier, text, where) {step::identifier, where},
#define NQ_SEAM_OTHER(identifier, text)
constexpr held_step posix_steps[] = {
    NQ_FAULT_STEPS(NQ_SEAM_POSIX, NQ_SEAM_OTHER)};
#undef NQ_SEAM_POSIX
#undef NQ_SEAM_OTHER

} // namespace

bool held(step s) {
  for (const held_step &h : posix_steps)
    if (h.at == s)
      return h.held;
  return false;
}

bool held(stop) { return false; }

char *variable(const char *name, char *buffer, unsigned size) {
  const char *value = std::getenv(name);
  if (value == nullptr || std::strlen(value) >= size)
    return nullptr;
  return std::strcpy(buffer, value);
}

void set_error(unsigned long code) { errno = static_cast<int>(code); }

void say(const char *text, bool to_error) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(to_error ? 2 : 1, text, left);
    if (n <= 0 && errno != EINTR)
      return;
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

void hold() {}

} // namespace nq::os::faults
