// The reader's portable kernel: 64 bytes a turn, classified with SSE2 where
// the processor has it and by the class table elsewhere, and numbers of up to
// 16 digits converted from 64-bit words (SIMD within a register), so that it
// runs on every little-endian processor.
#include "reader/byte_classes.hpp"
#include "reader/kernels/kernel.hpp"

#if NQ_KERNELS

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nq::kernels {
namespace {

// The classes of 64 bytes at once, one bit per byte (bit i for byte i).
// White space needs no mask of its own: only whether any byte is of none of
// the classes matters.
struct window {
  std::uint64_t digits;
  std::uint64_t returns;
  std::uint64_t signs;
  bool others; // a byte that is neither white space, digit, sign nor CR
};

#if defined(__SSE2__)
std::uint64_t bits_of(int movemask, int shift) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(movemask)) << shift;
}
#endif

window classify(const unsigned char *p) {
  window w{0, 0, 0, false};
#if defined(__SSE2__)
  // A range test is one addition and one signed comparison: the addition
  // moves the range to the bottom of the signed bytes, so that nothing else
  // (128 to 255 included) can land below its top.
  const __m128i to_digits = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digits_top = _mm_set1_epi8(static_cast<char>(0x80 + 10));
  const __m128i to_spaces = _mm_set1_epi8(static_cast<char>(0x80 - 9));
  const __m128i spaces_top = _mm_set1_epi8(static_cast<char>(0x80 + 5));
  const __m128i carriage = _mm_set1_epi8(13);
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i minus = _mm_set1_epi8('-');
  int masks[4][3];
  __m128i known = _mm_set1_epi8(-1);
  for (std::size_t i = 0; i < 4; ++i) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
    const __m128i d = _mm_cmplt_epi8(_mm_add_epi8(x, to_digits), digits_top);
    // Tab to carriage return, and space: white space, with CR among it here.
    const __m128i s =
        _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(x, to_spaces), spaces_top),
                     _mm_cmpeq_epi8(x, blank));
    const __m128i g =
        _mm_or_si128(_mm_cmpeq_epi8(x, plus), _mm_cmpeq_epi8(x, minus));
    known = _mm_and_si128(known, _mm_or_si128(_mm_or_si128(d, s), g));
    masks[i][0] = _mm_movemask_epi8(d);
    masks[i][1] = _mm_movemask_epi8(_mm_cmpeq_epi8(x, carriage));
    masks[i][2] = _mm_movemask_epi8(g);
  }
  w.digits = bits_of(masks[0][0], 0) | bits_of(masks[1][0], 16) |
             bits_of(masks[2][0], 32) | bits_of(masks[3][0], 48);
  w.returns = bits_of(masks[0][1], 0) | bits_of(masks[1][1], 16) |
              bits_of(masks[2][1], 32) | bits_of(masks[3][1], 48);
  w.signs = bits_of(masks[0][2], 0) | bits_of(masks[1][2], 16) |
            bits_of(masks[2][2], 32) | bits_of(masks[3][2], 48);
  w.others = _mm_movemask_epi8(known) != 0xFFFF;
#else
  // Without SSE2 the same masks come from the class table, branch-free.
  for (unsigned i = 0; i < 64; ++i) {
    const byte_class k = classes.of[p[i]];
    w.digits |= static_cast<std::uint64_t>(k == digit) << i;
    w.returns |= static_cast<std::uint64_t>(k == carriage_return) << i;
    w.signs |= static_cast<std::uint64_t>(k == sign) << i;
    w.others |= k == other;
  }
#endif
  return w;
}

// At most this many numbers end in one window: "1-1-1-..." takes two bytes
// for each.
constexpr std::size_t numbers_per_window = 32;

std::uint64_t lowest_bit(std::uint64_t bits) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The count as the 64-bit register it is: through __builtin_ctzll it
  // becomes an int, and every use pays a sign extension. TZCNT runs as BSF
  // on processors without it, which gives the same count for bits != 0.
  std::uint64_t count;
  __asm__("tzcnt %1, %0" : "=r"(count) : "rm"(bits) : "cc");
  return count;
#else
  return static_cast<std::uint64_t>(__builtin_ctzll(bits));
#endif
}

// All ones for a minus, so that a sign is applied without a branch (a minus
// before one number in three is no pattern that a predictor learns) as
// (magnitude ^ mask) - mask.
struct minus_table {
  std::uint32_t of[256];
  constexpr minus_table() : of{} { of[static_cast<unsigned char>('-')] = ~0u; }
};
constexpr minus_table minus_masks;
constexpr const std::uint32_t *minus_mask = minus_masks.of;

// Which bytes of a word that ends with a number's last digit belong to the
// number, by its length less one.
constexpr std::uint64_t number_bytes[8] = {
    0xFF00000000000000u, 0xFFFF000000000000u, 0xFFFFFF0000000000u,
    0xFFFFFFFF00000000u, 0xFFFFFFFFFF000000u, 0xFFFFFFFFFFFF0000u,
    0xFFFFFFFFFFFFFF00u, 0xFFFFFFFFFFFFFFFFu,
};

// The 1 to 8 digits (`extra` + 1 of them) that end the eight bytes at
// `word`, as digit values in a word: XOR rather than subtraction, so that
// the bytes before the number cannot borrow, and those bytes become leading
// zeros. The most significant digit stands in the lowest byte.
std::uint64_t digit_word(const unsigned char *word, std::uint64_t extra) {
  std::uint64_t v;
  std::memcpy(&v, word, 8);
  return (v ^ 0x3030303030303030u) & number_bytes[extra];
}

// The value of a digit word: pairs, fours and eights of digits are combined
// by multiplication.
std::uint32_t value_of(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

#if defined(__SSE2__)
// Eight numbers at once, from the words that digit_word() made of them and
// their sign masks: pairs of digits, then fours, then eights are combined by
// multiply-adds on 16-bit lanes, the signs applied, and the low 16 bits of
// each value stored: one conversion serves eight numbers, where converting
// each word on its own costs a multiplication chain per number.
void convert_eight(const std::uint64_t *words, const std::uint32_t *signs,
                   std::uint16_t *values) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i hundred_one = _mm_set1_epi32(100 | (1 << 16));
  const __m128i ten_thousand_one = _mm_set1_epi32(10000 | (1 << 16));
  __m128i fours[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // The lower byte of each lane is the more significant digit.
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(words + 2 * i));
    const __m128i pairs =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(x, low_bytes), ten),
                      _mm_srli_epi16(x, 8));
    fours[i] = _mm_madd_epi16(pairs, hundred_one);
  }
  __m128i low[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const __m128i whole = _mm_madd_epi16(
        _mm_packs_epi32(fours[2 * i], fours[2 * i + 1]), ten_thousand_one);
    const __m128i sign =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(signs + 4 * i));
    const __m128i value = _mm_sub_epi32(_mm_xor_si128(whole, sign), sign);
    // Sign-extended low halves pack without saturating.
    low[i] = _mm_srai_epi32(_mm_slli_epi32(value, 16), 16);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(values),
                   _mm_packs_epi32(low[0], low[1]));
}
#endif

// Stores the value of the number whose digits stand at bytes `first` to
// `last` of the window at `p`. The byte before the digits is their sign, if
// it is one: a window starts between numbers, and the front padding is no
// sign.
inline void take(const unsigned char *p, std::uint64_t first,
                 std::uint64_t last, std::uint16_t *value) {
  const std::uint32_t negative = minus_mask[(p - 1)[first]];
  std::uint32_t magnitude =
      value_of(digit_word(p + last - 7, last - first < 7 ? last - first : 7));
  if (__builtin_expect(last - first >= 8, 0)) {
    // 9 to 16 digits: wrapping arithmetic keeps the low 16 bits exact.
    magnitude +=
        value_of(digit_word(p + last - 15, last - first - 8)) * 100000000u;
  }
  *value = static_cast<std::uint16_t>((magnitude ^ negative) - negative);
}

} // namespace

// The common case, 64 bytes at a time: white space, carriage returns at
// line ends and numbers of up to 16 digits with or without a sign.
//
// A window is taken only when nothing in it needs the plain loop's care: no
// byte outside the classes above, no sign without a digit after it, no
// carriage return before a digit (where it may stand inside a number) and
// no run of 17 digits. Everything else, and the last 64 bytes of a block,
// where a number may run on into the next block, goes to the plain loop up
// to `plain_until`.
result swar(const unsigned char *p, const unsigned char *end,
            std::uint16_t *values, std::size_t capacity) {
  std::size_t n = 0;
  const unsigned char *plain_until = end;
#if defined(__SSE2__)
  // Zeroed, so that converting the unused ones past a window's count reads
  // defined memory.
  std::uint64_t words[numbers_per_window] = {};
  std::uint32_t signs[numbers_per_window] = {};
#endif
  while (end - p > 64 && capacity - n >= numbers_per_window) {
    const window w = classify(p);
    // Carriage returns directly before a digit may stand inside a number
    // (the last CR of any run that does); one at the window's end is judged
    // by the byte after it.
    const std::uint64_t return_before_digit = w.returns & (w.digits >> 1);
    const bool last_return =
        (w.returns >> 63) != 0 && classes.of[p[64]] != space;
    const std::uint64_t lone_signs = w.signs & ~(w.digits >> 1) & (~0ull >> 1);
    // Seventeen digits in a row: a number too long for two words.
    std::uint64_t run = w.digits & (w.digits >> 1);
    run &= run >> 2;
    run &= run >> 4;
    [[maybe_unused]] const std::uint64_t nine_digits = run & (w.digits >> 8);
    run &= run >> 8;
    const std::uint64_t long_numbers = run & (w.digits >> 16);
    if (w.others || last_return ||
        (return_before_digit | lone_signs | long_numbers) != 0) {
      plain_until = p + 64;
      break;
    }
    std::uint64_t starts = w.digits & ~(w.digits << 1);
    std::uint64_t ends = w.digits & ~(w.digits >> 1);
    // A digit run that reaches the window's end may go on past it; it is
    // left, with its sign, for the next window.
    const std::uint64_t open = w.digits >> 63;
    ends &= ~(open << 63);
    // Without a branch: whether the window ends inside a number is a coin
    // toss that no predictor learns.
    const int tail = 63 - __builtin_clzll(starts | 1);
    const int tail_token =
        tail - static_cast<int>(((w.signs << 1) >> tail) & 1);
    const unsigned char *next = p + (open != 0 ? tail_token : 63);
    starts &= ~(open << tail);
#if defined(__SSE2__)
    if (__builtin_expect(nine_digits == 0, 1)) {
      // The words and signs first, then all values eight at a time; the
      // last eight may store values past the count, which the next window
      // overwrites (room for them is ensured by numbers_per_window).
      std::size_t count = 0;
      while (starts != 0) {
        const std::uint64_t first = lowest_bit(starts);
        const std::uint64_t last = lowest_bit(ends);
        words[count] = digit_word(p + last - 7, last - first);
        signs[count] = minus_mask[(p - 1)[first]];
        ++count;
        starts &= starts - 1;
        ends &= ends - 1;
      }
      for (std::size_t i = 0; i < count; i += 8)
        convert_eight(words + i, signs + i, values + n + i);
      n += count;
      p = next;
      continue;
    }
#endif
    while (starts != 0) {
      take(p, lowest_bit(starts), lowest_bit(ends), values + n++);
      starts &= starts - 1;
      ends &= ends - 1;
    }
    p = next;
  }
  return {n, p, plain_until};
}

} // namespace nq::kernels

#endif
