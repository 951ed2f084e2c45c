// The same headers in C++: the arrays keep their types, and the counts are
// constants.
#include <cstdint>
#include <type_traits>

#include "data/wsine.h"
#include "sine.h"

static_assert(
    std::is_same<std::remove_cv<std::remove_extent<decltype(sine)>::type>::type,
                 unsigned char>::value,
    "sine is not of unsigned char");
static_assert(
    std::is_same<
        std::remove_cv<std::remove_extent<decltype(wsine)>::type>::type,
        std::uint16_t>::value,
    "wsine is not of uint16_t");
static_assert(sizeof sine >= SINE_COUNT && sizeof wsine >= 2 * WSINE_COUNT,
              "the counts are not those of the arrays");

// The sum of the words, then the count of bytes, as C++ reads them.
extern "C" unsigned long from_cplusplus(void) {
  unsigned long sum = 0;
  for (unsigned i = 0; i < WSINE_COUNT; i++)
    sum += wsine[i];
  return sum * 1000 + SINE_COUNT;
}
