// The memory and string functions, and the 64-bit division helper, that
// the programs and the compiler call. They are compiled for real mode like
// everything else: the compiler's own helper library is protected-mode code.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

void *memcpy(void *destination, const void *source, size_t size) {
  void *d = destination;
  __asm__ volatile("rep movsb"
                   : "+D"(d), "+S"(source), "+c"(size)
                   :
                   : "memory");
  return destination;
}

void *memset(void *destination, int value, size_t size) {
  void *d = destination;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(size) : "a"(value) : "memory");
  return destination;
}

int memcmp(const void *a, const void *b, size_t size) {
  const auto *p = static_cast<const unsigned char *>(a);
  const auto *q = static_cast<const unsigned char *>(b);
  for (; size > 0; --size, ++p, ++q)
    if (*p != *q)
      return *p < *q ? -1 : 1;
  return 0;
}

size_t strlen(const char *text) {
  const char *p = text;
  while (*p != '\0')
    ++p;
  return static_cast<size_t>(p - text);
}

} // extern "C"

namespace {

// Long division, one bit at a time: the numbers are few (lines and columns
// in a message), so speed does not matter here, and nothing in it may call
// a helper again.
std::uint64_t divide(std::uint64_t n, std::uint64_t d) {
  std::uint64_t q = 0;
  std::uint64_t r = 0;
  for (int i = 63; i >= 0; --i) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= std::uint64_t{1} << i;
    }
  }
  return q;
}

} // namespace

// The one 64-bit division helper that any of the programs links: where
// they need a remainder too, the compiler takes it from the quotient.
extern "C" std::uint64_t __udivdi3(std::uint64_t n, std::uint64_t d) {
  return divide(n, d);
}
