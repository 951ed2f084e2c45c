#include "os/common.hpp"

namespace nq::os::common {

void unique_names::next(char *out, std::size_t count, const char *digits,
                        unsigned base) {
  // A full-period linear congruential step: every 32-bit value comes once
  // before any comes again.
  state_ = state_ * 1103515245u + 12345u;
  std::uint32_t value = state_;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = digits[value % base];
    value /= base;
  }
}

std::size_t with_crlf(const char *bytes, std::size_t size, char *out,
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

std::uint32_t patience::next_pause() {
  if (waited_ms_ >= budget_ms)
    return 0;
  const std::uint32_t pause = pause_ms_;
  waited_ms_ += pause;
  pause_ms_ = pause * 2 > longest_pause_ms ? longest_pause_ms : pause * 2;
  return pause;
}

} // namespace nq::os::common
