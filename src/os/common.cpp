/*
 * Hands out doubling, capped retry pauses until their sum reaches the budget.
 */
#include "os/common.hpp"

namespace nq::os::common {

std::uint32_t patience::next_pause() {
  // Tested before adding, so the sum can overshoot: 5630 still grants 500, ending at 6130.
  if (waited_ms_ >= budget_ms)
    return 0;
  const std::uint32_t pause = pause_ms_;
  waited_ms_ += pause;
  pause_ms_ = pause * 2 > longest_pause_ms ? longest_pause_ms : pause * 2;
  return pause;
}

} // namespace nq::os::common
