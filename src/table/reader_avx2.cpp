// The reader's kernel for x86-64 processors with AVX2 and POPCNT. This file is
// built with those instructions enabled and holds nothing that another file
// could share: the reader calls its one entry only where the processor has
// said that it runs them.
//
// Two passes over a chunk of windows. The first classifies each 64-byte
// window and notes where numbers start and end; the windows follow each
// other at a fixed stride, so that the next one is loaded while this one is
// still being looked at. The second pass converts the numbers from what it
// loads at their ends. Both passes are loops without a dependency from one
// turn to the next but a count, which the processor overlaps: on the mixed
// numbers of the benchmark this is about twice as fast as the SSE2 kernel,
// which has to restart each window at the number left open by the last.
#include "byte_classes.hpp"
#include "kernel.hpp"

#if defined(NQ_AVX2_KERNEL)

#include <immintrin.h>

namespace nq::kernels {
namespace {

// The classes of a window, one bit per byte (bit i for byte i).
struct window {
  std::uint64_t digits;
  std::uint64_t signs;
  std::uint64_t returns;
  bool others; // a byte that is neither white space, digit, sign nor CR
};

std::uint64_t bits_of(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
             << 32;
}

window classify(const unsigned char *p) {
  // A range test is one addition and one signed comparison: the addition
  // moves the range to the bottom of the signed bytes, so that nothing else
  // (128 to 255 included) can land below its top.
  const __m256i to_digits = _mm256_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m256i digits_top = _mm256_set1_epi8(static_cast<char>(0x80 + 10));
  const __m256i to_spaces = _mm256_set1_epi8(static_cast<char>(0x80 - 9));
  const __m256i spaces_top = _mm256_set1_epi8(static_cast<char>(0x80 + 5));
  const __m256i blank = _mm256_set1_epi8(' ');
  const __m256i plus = _mm256_set1_epi8('+');
  const __m256i minus = _mm256_set1_epi8('-');
  const __m256i carriage = _mm256_set1_epi8(13);
  __m256i d[2], g[2], r[2], known[2];
  for (int i = 0; i < 2; ++i) {
    const __m256i x =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
    d[i] = _mm256_cmpgt_epi8(digits_top, _mm256_add_epi8(x, to_digits));
    // Tab to carriage return, and space: white space, with CR among it here.
    const __m256i s = _mm256_or_si256(
        _mm256_cmpgt_epi8(spaces_top, _mm256_add_epi8(x, to_spaces)),
        _mm256_cmpeq_epi8(x, blank));
    g[i] = _mm256_or_si256(_mm256_cmpeq_epi8(x, plus),
                           _mm256_cmpeq_epi8(x, minus));
    r[i] = _mm256_cmpeq_epi8(x, carriage);
    known[i] = _mm256_or_si256(_mm256_or_si256(d[i], s), g[i]);
  }
  return {bits_of(d[0], d[1]), bits_of(g[0], g[1]), bits_of(r[0], r[1]),
          _mm256_testc_si256(_mm256_and_si256(known[0], known[1]),
                             _mm256_set1_epi8(-1)) == 0};
}

// The indices of the set bits of each byte value, lowest first.
struct position_table {
  unsigned char of[256][8];
  constexpr position_table() : of{} {
    for (int byte = 0; byte < 256; ++byte)
      for (int bit = 0, n = 0; bit < 8; ++bit)
        if ((byte >> bit & 1) != 0)
          of[byte][n++] = static_cast<unsigned char>(bit);
  }
};
constexpr position_table positions;

// Writes `base` plus the index of every set bit, lowest first, and returns
// the end of what it wrote; it writes up to 8 slots past that end. A byte of
// the mask at a time, from a table: bit by bit, each bit's index waits for
// the last one's to be cleared, and that chain made this loop the slowest
// part of the kernel.
std::uint16_t *flatten(std::uint64_t bits, std::uint16_t base,
                       std::uint16_t *out) {
  for (unsigned k = 0; k < 8; ++k) {
    const auto byte = static_cast<unsigned>(bits >> (8 * k)) & 0xFFu;
    const __m128i at = _mm_cvtepu8_epi16(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(positions.of[byte])));
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(out),
        _mm_add_epi16(at, _mm_set1_epi16(static_cast<short>(base + 8 * k))));
    out += _mm_popcnt_u32(byte);
  }
  return out;
}

// The weights by which a number's last 16 bytes are multiplied, by its sign
// and by how many of them are its digits: 10 and 1 for each pair of digits,
// negated for a minus, and 0 for the bytes before the number. Only the last
// 16 digits of a longer number count, because 10^16 is a multiple of 65536.
struct weight_table {
  signed char of[2][17][16];
  constexpr weight_table() : of{} {
    for (int negative = 0; negative < 2; ++negative)
      for (int length = 0; length <= 16; ++length)
        for (int j = 16 - length; j < 16; ++j)
          of[negative][length][j] = static_cast<signed char>(
              (j % 2 == 1 ? 1 : 10) * (negative != 0 ? -1 : 1));
  }
};
constexpr weight_table weights;

// The 8 pairs of digits of the number whose first digit stands at `first`
// and whose last stands at `last`, signed.
__m128i pairs_of(const unsigned char *first, const unsigned char *last) {
  const auto length = static_cast<std::size_t>(last - first) + 1;
  const int negative = first[-1] == '-';
  const __m128i x = _mm_xor_si128(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(last - 15)),
      _mm_set1_epi8('0'));
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(
      weights.of[negative][length < 16 ? length : 16]));
  return _mm_maddubs_epi16(x, w);
}

// Groups of four digits of two numbers, then each number's value modulo
// 65536 in a 32-bit lane: 10^12 and 10^8 are taken modulo 65536 (4096 and
// 57600, which is -7936 as a signed 16-bit factor).
__m128i halves_of(__m128i pairs_a, __m128i pairs_b) {
  const __m128i hundred_one = _mm_set1_epi32(100 | (1 << 16));
  const __m128i powers =
      _mm_set_epi16(1, 10000, -7936, 4096, 1, 10000, -7936, 4096);
  const __m128i fours = _mm_packs_epi32(_mm_madd_epi16(pairs_a, hundred_one),
                                        _mm_madd_epi16(pairs_b, hundred_one));
  return _mm_madd_epi16(fours, powers);
}

// The values of four numbers, one in the low half of each 32-bit lane.
__m128i four_values(const unsigned char *base, const std::uint16_t *starts,
                    const std::uint16_t *ends) {
  const __m128i a = halves_of(pairs_of(base + starts[0], base + ends[0]),
                              pairs_of(base + starts[1], base + ends[1]));
  const __m128i b = halves_of(pairs_of(base + starts[2], base + ends[2]),
                              pairs_of(base + starts[3], base + ends[3]));
  return _mm_hadd_epi32(a, b);
}

std::uint16_t one_value(const unsigned char *first, const unsigned char *last) {
  const __m128i h = halves_of(pairs_of(first, last), _mm_setzero_si128());
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_hadd_epi32(h, h)));
}

// Converts `count` numbers into `values`, eight at a time where it can.
void convert(const unsigned char *base, const std::uint16_t *starts,
             const std::uint16_t *ends, std::size_t count,
             std::uint16_t *values) {
  const __m128i low_halves = _mm_set1_epi32(0xFFFF);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i a =
        _mm_and_si128(four_values(base, starts + i, ends + i), low_halves);
    const __m128i b = _mm_and_si128(
        four_values(base, starts + i + 4, ends + i + 4), low_halves);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(values + i),
                     _mm_packus_epi32(a, b));
  }
  for (; i < count; ++i)
    values[i] = one_value(base + starts[i], base + ends[i]);
}

// Windows per chunk: enough that each pass runs long, few enough that the
// positions stay in the first-level cache and fit 16 bits.
constexpr std::size_t chunk_windows = 16;
// At most this many numbers end in one window: "1-1-1-..." takes two bytes
// for each; one more may end just before it.
constexpr std::size_t per_window = 33;
// Room for a chunk's positions and the slots that flatten() writes past
// its count.
constexpr std::size_t slots = chunk_windows * per_window + 8;

} // namespace

// A window is taken only when nothing in it needs the plain loop's care: no
// byte outside the classes, no sign without a digit directly after it, and
// no carriage return directly before a digit or before another carriage
// return that ends the window (where it may stand inside a number). A
// number whose last digit ends a window before a carriage return is ended
// by the next window, once that has shown that no digit follows.
result avx2(const unsigned char *p, const unsigned char *end,
            std::uint16_t *values, std::size_t capacity) {
  const unsigned char *const entry = p;
  std::size_t n = 0;
  // Positions are counted from the byte before the chunk's first window, so
  // that a number ended by the first window's CRs has its last digit at 0.
  std::uint16_t starts[slots];
  std::uint16_t ends[slots];
  const unsigned char *open = nullptr; // first digit of a number still open
  std::uint64_t digit_before = 0;      // the last byte of the last window
  std::uint64_t pending = 0;           // 1 when that digit ends before a CR
  const unsigned char *plain_until = end;
  bool stopped = false;
  while (!stopped) {
    const unsigned char *const chunk = p - 1;
    std::size_t starts_count = 0;
    std::size_t ends_count = 0;
    for (std::size_t w = 0; w < chunk_windows; ++w) {
      if (end - p <= 64) {
        stopped = true;
        break;
      }
      const window m = classify(p);
      const unsigned char next = p[64];
      const std::uint64_t next_digit = classes.of[next] == digit;
      const std::uint64_t next_return = classes.of[next] == carriage_return;
      const std::uint64_t digit_after = (m.digits >> 1) | (next_digit << 63);
      const std::uint64_t ending =
          m.digits & ~digit_after & ~(next_return << 63);
      const std::size_t count =
          static_cast<std::size_t>(_mm_popcnt_u64(ending)) + pending;
      if (m.others ||
          ((m.returns & digit_after) | (m.signs & ~digit_after) |
           (m.returns >> 63 & next_return)) != 0 ||
          count > capacity - n - ends_count) {
        plain_until = p + 64;
        stopped = true;
        break;
      }
      const auto at = static_cast<std::uint16_t>(p - chunk);
      ends[ends_count] = static_cast<std::uint16_t>(at - 1);
      ends_count += pending;
      ends_count = static_cast<std::size_t>(
          flatten(ending, at, ends + ends_count) - ends);
      starts_count = static_cast<std::size_t>(
          flatten(m.digits & ~((m.digits << 1) | digit_before), at,
                  starts + starts_count) -
          starts);
      digit_before = m.digits >> 63;
      pending = digit_before & next_return;
      p += 64;
    }
    // A number left open by the last chunk is the first to end in this one.
    std::size_t carried = 0;
    if (open != nullptr && ends_count != 0) {
      values[n] = one_value(open, chunk + ends[0]);
      carried = 1;
    }
    convert(chunk, starts, ends + carried, ends_count - carried,
            values + n + carried);
    n += ends_count;
    if (open == nullptr || carried != 0)
      open = starts_count > ends_count - carried
                 ? chunk + starts[ends_count - carried]
                 : nullptr;
  }
  // The plain loop goes on at the open number's sign or first digit, or
  // where the windows stopped (at a sign there, if the last window ended
  // with one).
  const unsigned char *resume = p;
  if (open != nullptr)
    resume = open;
  if (resume != entry && classes.of[resume[-1]] == sign)
    --resume;
  return {n, resume, plain_until};
}

} // namespace nq::kernels

#endif
