// The reader's kernel for x86-64 processors with AVX2, POPCNT and BMI1. This
// file is built with those instructions enabled and holds nothing that
// another file could share: the reader calls its one entry only where the
// processor has said that it runs them.
//
// Two paths, both over 64-byte windows that follow each other at a fixed
// stride, each classified one turn ahead, so that no window waits on what
// the last one found:
//   - The short path takes numbers of up to 7 digits, which most tables
//     hold, in one pass: it finds where each number ends, and converts it
//     from the 8 bytes that end with its last digit, which also hold the
//     byte before it (its sign or white space), eight numbers at a time.
//   - The marked path takes any number of up to 127 digits, in two passes
//     over chunks of 16 windows: the first marks where numbers start and
//     end, the second converts them from 16 bytes loaded at their ends. The
//     short path hands it a stretch of the block wherever a longer number
//     stands.
// Unlike the portable kernel, it never restarts a window at the number left
// open by the last, and it keeps numbers of 17 digits or more, which that
// kernel leaves to the plain loop.
#include "reader/byte_classes.hpp"
#include "reader/kernels/kernel.hpp"

#if NQ_AVX2_IN_SLICE

#include <immintrin.h>

#include <cstring>

namespace nq::kernels {
namespace {

// GCC leaves some of these helpers out of line, and a call in the loops
// passes the vectors through memory.
#define NQ_INLINE [[gnu::always_inline]] inline

// The classes of a window, one bit per byte (bit i for byte i).
struct window {
  std::uint64_t digits;
  std::uint64_t signs;
  std::uint64_t returns;
  bool others; // a byte that is neither white space, digit, sign nor CR
};

NQ_INLINE std::uint64_t bits_of(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
             << 32;
}

// A vector that GCC must keep as it is: built once before a loop, it stays
// in a register or is reloaded from the stack. Left to itself, GCC builds
// each constant again in every turn, with three instructions where a load
// would fold into the one that uses it.
NQ_INLINE __m256i kept(__m256i v) {
  __asm__("" : "+x"(v));
  return v;
}

// The byte classes as bits, looked up by a byte's low four bits and by its
// high four: the classes of a byte are the bits that both lookups give it.
// A byte of 128 or more looks up nothing (its class is `other`). The sign
// bit is the one that a mask of top bits reads directly; white space needs
// two bits, one for each row of the table it stands in, so that no byte of
// another class shares both.
constexpr unsigned char sign_bit = 0x80;
constexpr unsigned char return_bit = 0x40; // carriage return
constexpr unsigned char digit_bit = 0x20;
constexpr unsigned char white_low = 0x01;  // 9 to 12
constexpr unsigned char white_high = 0x02; // space
struct nibble_tables {
  // clang-format off
  unsigned char low[16] = {
      white_high | digit_bit, digit_bit, digit_bit, digit_bit,   // 0 to 3
      digit_bit, digit_bit, digit_bit, digit_bit,                // 4 to 7
      digit_bit, digit_bit | white_low, white_low,               // 8 to 10
      white_low | sign_bit, white_low, return_bit | sign_bit,    // 11 to 13
      0, 0};
  unsigned char high[16] = {
      white_low | return_bit, 0, white_high | sign_bit, digit_bit};
  // clang-format on
};
constexpr nibble_tables nibbles;

// The tables give every byte value the class that byte_classes.hpp states.
constexpr bool nibbles_agree() {
  for (int b = 0; b < 256; ++b) {
    const int bits = b >= 128 ? 0 : nibbles.low[b & 15] & nibbles.high[b >> 4];
    const byte_class k = classes.of[b];
    if (((bits & digit_bit) != 0) != (k == digit) ||
        ((bits & sign_bit) != 0) != (k == sign) ||
        ((bits & return_bit) != 0) != (k == carriage_return) ||
        (bits != 0) != (k != other))
      return false;
  }
  return true;
}
static_assert(nibbles_agree(), "the nibble tables must match the classes");

NQ_INLINE __m256i table_of(const unsigned char (&row)[16]) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
  return _mm256_broadcastsi128_si256(t);
}

// The constants of classify().
struct class_constants {
  __m256i low = kept(table_of(nibbles.low));
  __m256i high = kept(table_of(nibbles.high));
  __m256i low_four = kept(_mm256_set1_epi8(0x0F));
};

NQ_INLINE window classify(const unsigned char *p, const class_constants &k) {
  __m256i bits[2];
#pragma GCC unroll 2
  for (std::size_t i = 0; i < 2; ++i) {
    const __m256i x =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
    const __m256i high_four =
        _mm256_and_si256(_mm256_srli_epi16(x, 4), k.low_four);
    bits[i] = _mm256_and_si256(_mm256_shuffle_epi8(k.low, x),
                               _mm256_shuffle_epi8(k.high, high_four));
  }
  // Each class's bit is moved to the top of its byte, where a mask reads it.
  const auto top = [&](int shift, std::size_t i) {
    return shift == 0 ? bits[i] : _mm256_slli_epi16(bits[i], shift);
  };
  const __m256i none = _mm256_cmpeq_epi8(_mm256_min_epu8(bits[0], bits[1]),
                                         _mm256_setzero_si256());
  return {bits_of(top(2, 0), top(2, 1)), bits_of(top(0, 0), top(0, 1)),
          bits_of(top(1, 0), top(1, 1)), _mm256_testz_si256(none, none) == 0};
}

// The bytes of window `m` that need the plain loop's care, by the window
// rules (see marked() below); `next` is the window after it, and
// `digit_after` has bit i set where byte i + 1 is a digit.
NQ_INLINE std::uint64_t needing_care(const window &m, const window &next,
                                     std::uint64_t digit_after) {
  return (m.returns & digit_after) | (m.signs & ~digit_after) |
         (m.returns & (next.returns << 63)) |
         static_cast<std::uint64_t>(m.others);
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
// the last one's to be cleared, and that chain would make this loop the
// slowest part of the kernel.
NQ_INLINE std::uint16_t *flatten(std::uint64_t bits, std::uint16_t base,
                                 std::uint16_t *out) {
  // The offsets of the bytes are made by additions, not loaded: loads are
  // what this processor runs short of first.
  __m128i at = _mm_set1_epi16(static_cast<short>(base));
  const __m128i eight = _mm_set1_epi16(8);
  for (unsigned k = 0; k < 8; ++k) {
    const auto byte = static_cast<unsigned>(bits >> (8 * k)) & 0xFFu;
    const __m128i offsets = _mm_cvtepu8_epi16(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(positions.of[byte])));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_add_epi16(offsets, at));
    out += _mm_popcnt_u32(byte);
    at = _mm_add_epi16(at, eight);
  }
  return out;
}

// The weights by which a number's last 16 bytes are multiplied, by its sign
// and its length: 10 and 1 for each pair of digits, negated for a minus, and
// 0 for the bytes before the number. Only the last 16 digits of a longer
// number count, because 10^16 is a multiple of 65536. A number in the kernel
// has fewer than `longest` digits (see avx2() below), so that its length
// picks a row without a comparison.
constexpr std::size_t longest = 128;
struct weight_table {
  signed char of[2][longest][16];
  constexpr weight_table() : of{} {
    for (std::size_t negative = 0; negative < 2; ++negative)
      for (std::size_t length = 1; length < longest; ++length)
        for (std::size_t j = length < 16 ? 16 - length : 0; j < 16; ++j)
          of[negative][length][j] = static_cast<signed char>(
              (j % 2 == 1 ? 1 : 10) * (negative != 0 ? -1 : 1));
  }
};
constexpr weight_table weights;

// The 8 pairs of digits of the number whose first digit stands at `first`
// and whose last stands at `last`, signed.
NQ_INLINE __m128i pairs_of(const unsigned char *first,
                           const unsigned char *last) {
  const __m128i x = _mm_xor_si128(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(last - 15)),
      _mm_set1_epi8('0'));
  // The sign by a comparison rather than a table: loads are scarcer.
  const signed char *const row =
      &weights.of[first[-1] == '-'][1][0] + 16 * (last - first);
  return _mm_maddubs_epi16(
      x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
}

// Groups of four digits of two numbers, then each number's value modulo
// 65536 in a 32-bit lane: 10^12 and 10^8 are taken modulo 65536 (4096 and
// 57600, which is -7936 as a signed 16-bit factor).
NQ_INLINE __m128i halves_of(__m128i pairs_a, __m128i pairs_b) {
  const __m128i hundred_one = _mm_set1_epi32(100 | (1 << 16));
  const __m128i powers =
      _mm_set_epi16(1, 10000, -7936, 4096, 1, 10000, -7936, 4096);
  const __m128i fours = _mm_packs_epi32(_mm_madd_epi16(pairs_a, hundred_one),
                                        _mm_madd_epi16(pairs_b, hundred_one));
  return _mm_madd_epi16(fours, powers);
}

// The values of four numbers, one in the low half of each 32-bit lane, from
// their marks: each number's first digit and the byte after its last.
NQ_INLINE __m128i four_values(const unsigned char *base,
                              const std::uint16_t *marks) {
  const __m128i a = halves_of(pairs_of(base + marks[0], base + marks[1] - 1),
                              pairs_of(base + marks[2], base + marks[3] - 1));
  const __m128i b = halves_of(pairs_of(base + marks[4], base + marks[5] - 1),
                              pairs_of(base + marks[6], base + marks[7] - 1));
  return _mm_hadd_epi32(a, b);
}

NQ_INLINE std::uint16_t one_value(const unsigned char *first,
                                  const unsigned char *last) {
  const __m128i h = halves_of(pairs_of(first, last), _mm_setzero_si128());
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_hadd_epi32(h, h)));
}

// Converts `count` numbers from their marks into `values`, eight at a time
// where it can.
NQ_INLINE void convert(const unsigned char *base, const std::uint16_t *marks,
                       std::size_t count, std::uint16_t *values) {
  const __m128i low_halves = _mm_set1_epi32(0xFFFF);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i a =
        _mm_and_si128(four_values(base, marks + 2 * i), low_halves);
    const __m128i b =
        _mm_and_si128(four_values(base, marks + 2 * i + 8), low_halves);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(values + i),
                     _mm_packus_epi32(a, b));
  }
  for (; i < count; ++i)
    values[i] = one_value(base + marks[2 * i], base + marks[2 * i + 1] - 1);
}

// Windows per chunk: enough that each pass runs long, few enough that the
// marks stay in the first-level cache and fit 16 bits.
constexpr std::size_t chunk_windows = 16;
// At most this many marks fall in one window: each number leaves two, and
// "1-1-1-..." takes two bytes for each number.
constexpr std::size_t marks_per_window = 64;
// Room for a chunk's marks, one more at its end, and the slots that
// flatten() writes past its count.
constexpr std::size_t slots = chunk_windows * marks_per_window + 1 + 8;

// A window is taken only when nothing in it needs the plain loop's care: no
// byte outside the classes, no sign without a digit directly after it, no
// carriage return directly before a digit or before another carriage return
// that ends the window (where it may stand inside a number), and not digits
// alone: a number of `longest` digits or more fills a whole window, so the
// rest have fewer. A number whose last digit ends a window before a carriage
// return is ended by the next window, once that has shown that no digit
// follows.
//
// Each number leaves two marks, where its first digit stands and the byte
// after its last, in one list: the first is a digit and the second is not,
// so they never fall together, and one pass over the window's bits finds
// both.
result marked(const unsigned char *p, const unsigned char *end,
              std::uint16_t *values, std::size_t capacity) {
  const unsigned char *const entry = p;
  std::size_t n = 0;
  // Marks are counted from the chunk's first byte.
  std::uint16_t marks[slots];
  const unsigned char *open = nullptr; // first digit of a number still open
  std::uint64_t digit_before = 0;      // the last byte of the last window
  std::uint64_t ended_before = 0;      // 1 when that digit ended a number
  std::uint64_t pending = 0;           // 1 when it ends one if no digit follows
  const unsigned char *plain_until = end;
  const class_constants k;
  // Each window is classified one turn ahead, so that the byte after a
  // window is known as a class without a load that waits.
  window m{};
  if (end - p >= 128)
    m = classify(p, k);
  bool stopped = false;
  while (!stopped) {
    const unsigned char *const chunk = p;
    const std::size_t room = capacity - n;
    std::size_t marks_count = 0;
    std::size_t numbers = 0; // ended in this chunk
    for (std::size_t w = 0; w < chunk_windows; ++w) {
      if (end - p < 128) {
        stopped = true;
        break;
      }
      const window next = classify(p + 64, k);
      const std::uint64_t next_return = next.returns & 1;
      const std::uint64_t digit_after = (m.digits >> 1) | (next.digits << 63);
      const std::uint64_t ending =
          m.digits & ~digit_after & ~(next_return << 63);
      const std::size_t count =
          static_cast<std::size_t>(_mm_popcnt_u64(ending)) + pending;
      const std::uint64_t exceptions =
          needing_care(m, next, digit_after) |
          static_cast<std::uint64_t>(m.digits + 1 == 0);
      if (exceptions != 0 || numbers + count > room) {
        plain_until = p + 64;
        stopped = true;
        break;
      }
      const std::uint64_t starting =
          m.digits & ~((m.digits << 1) | digit_before);
      marks_count = static_cast<std::size_t>(
          flatten(starting | (ending << 1) | ended_before | pending,
                  static_cast<std::uint16_t>(p - chunk), marks + marks_count) -
          marks);
      numbers += count;
      digit_before = m.digits >> 63;
      ended_before = ending >> 63;
      pending = digit_before & next_return;
      m = next;
      p += 64;
    }
    // A number whose last digit ended the chunk is marked here, not in the
    // next chunk's first window.
    marks[marks_count] = static_cast<std::uint16_t>(p - chunk);
    marks_count += ended_before;
    ended_before = 0;
    // A number left open by the last chunk is the first to end in this one.
    std::size_t first = 0;
    if (open != nullptr && numbers != 0) {
      values[n] = one_value(open, chunk + marks[0] - 1);
      first = 1;
    }
    convert(chunk, marks + first, numbers - first, values + n + first);
    n += numbers;
    if (open == nullptr || first != 0)
      open = marks_count > first + 2 * (numbers - first)
                 ? chunk + marks[marks_count - 1]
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

// The short path. Its 8-byte words make the marks of where numbers start
// needless, and nothing is stored and loaded again between finding a
// number and converting it, which makes it the faster path wherever no
// number is longer than 7 digits.

// The constants of the short path's conversion, read from memory where
// they are used: kept in registers, they would crowd out the
// classification's and be spilled and reloaded every turn.
struct word_table {
  // Each row is the same 16 bytes twice, one for each lane of a vector.
  alignas(32) unsigned char reverse[32]; // turns each 8-byte word around
  alignas(32) unsigned char zero_digit[32];
  alignas(32) unsigned char minus[32];
  // 1 and 10 for each pair of digits, last digit first, and negated.
  alignas(32) unsigned char tens[32];
  alignas(32) unsigned char minus_tens[32];
  alignas(32) unsigned char hundreds[32];      // 1 and 100, 16 bits each
  alignas(32) unsigned char ten_thousands[32]; // 1 and 10000
  alignas(32) unsigned char low_halves[32];    // of four 32-bit lanes
  constexpr word_table()
      : reverse{}, zero_digit{}, minus{}, tens{}, minus_tens{}, hundreds{},
        ten_thousands{}, low_halves{} {
    for (int lane = 0; lane < 32; ++lane) {
      const int i = lane % 16;
      reverse[lane] = static_cast<unsigned char>(i < 8 ? 7 - i : 23 - i);
      zero_digit[lane] = '0';
      minus[lane] = '-';
      tens[lane] = i % 2 == 0 ? 1 : 10;
      minus_tens[lane] = static_cast<unsigned char>(i % 2 == 0 ? 0xFF : 0xF6);
      const int four = i % 4;
      hundreds[lane] = four == 0 ? 1 : four == 2 ? 100 : 0;
      ten_thousands[lane] = four == 0   ? 1
                            : four == 2 ? 0x10
                            : four == 3 ? 0x27
                                        : 0;
      low_halves[lane] =
          static_cast<unsigned char>(i < 8 ? 4 * (i / 2) + i % 2 : 0x80);
    }
  }
};
constexpr word_table word_constants_table;

NQ_INLINE __m256i at(const unsigned char (&bytes)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(bytes));
}

// Two numbers' 8-byte words, each ending with its last digit, from the bytes
// after them.
NQ_INLINE __m128i two_words(const unsigned char *a, const unsigned char *b) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a - 8));
  return _mm_castpd_si128(_mm_loadh_pd(
      _mm_castsi128_pd(low), reinterpret_cast<const double *>(b - 8)));
}

// The four numbers of `words` as groups of four digits, signed, one group in
// each 32-bit lane, the lower group first. Their bytes are turned around so
// that the last digit comes first: the byte before the number is then the
// lowest non-digit of its word, which one subtraction isolates.
NQ_INLINE __m256i quads_of(__m256i words, const word_table &k) {
  const __m256i x = _mm256_shuffle_epi8(words, at(k.reverse));
  // Below '0' means not a digit here: white space and signs are, and every
  // other byte that reaches this test lies before a number's sign.
  const __m256i other = _mm256_cmpgt_epi8(at(k.zero_digit), x);
  const __m256i before =
      _mm256_and_si256(other, _mm256_sub_epi64(_mm256_setzero_si256(), other));
  const __m256i run = _mm256_add_epi64(before, _mm256_set1_epi64x(-1));
  const __m256i digits =
      _mm256_and_si256(_mm256_sub_epi8(x, at(k.zero_digit)), run);
  const __m256i positive = _mm256_cmpeq_epi64(
      _mm256_and_si256(_mm256_cmpeq_epi8(x, at(k.minus)), before),
      _mm256_setzero_si256());
  const __m256i factors =
      _mm256_blendv_epi8(at(k.minus_tens), at(k.tens), positive);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(digits, factors),
                           at(k.hundreds));
}

// Converts the eight numbers whose ends are the eight lowest bits of `ends`,
// counted from `base`, clears those bits, and stores the eight values. A
// missing number is read from the window's last 8 bytes and stored as
// garbage past the count, never used. Eight at a time, in both lanes of a
// vector: the conversion's instructions are shared by twice the numbers
// that a 16-byte vector holds.
NQ_INLINE void eight_ending(const unsigned char *base, std::uint64_t &ends,
                            std::uint16_t *out, const word_table &k) {
  // Each end is cleared before its place is taken, so that tzcnt may
  // overwrite its own operand: otherwise GCC clears tzcnt's destination
  // first, for processors on which tzcnt waits on it, and those clearings
  // show in this loop.
  const unsigned char *at_end[8];
  std::uint64_t rest = ends;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t next = _blsr_u64(rest);
    at_end[i] = base + _tzcnt_u64(rest);
    rest = next;
  }
  ends = rest;
  // The first four numbers' words in the low lanes, the last four's in the
  // high: the packing below then keeps each lane's values together.
  const auto words = [&](std::size_t first) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(two_words(at_end[first], at_end[first + 1])),
        two_words(at_end[first + 4], at_end[first + 5]), 1);
  };
  const __m256i quads =
      _mm256_packs_epi32(quads_of(words(0), k), quads_of(words(2), k));
  const __m256i v = _mm256_shuffle_epi8(
      _mm256_madd_epi16(quads, at(k.ten_thousands)), at(k.low_halves));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)));
}

// At most this many numbers end in one window: the byte after a number's
// last digit is no digit, so no two ends stand side by side.
constexpr std::size_t numbers_per_window = 32;

// Slots converted in every window whatever its count: a window of the
// common table ends 10 or 11 numbers, and a fixed number of them leaves no
// branch on the count. Two turns of eight measured faster than one of
// eight and a branch for the rest (bench/RESULTS.md).
constexpr std::size_t fixed_slots = 16;

struct short_result {
  std::size_t count;
  const unsigned char *p;           // the window where it stopped
  const unsigned char *plain_until; // as in result
  bool open;        // a number that the window at `p` would end is open there
  bool long_digits; // stopped for a number of 8 digits or more
  bool full;        // stopped for want of room in `values`
  // Where `full`: the byte after each number's last digit in the window at
  // `p`, which holds nothing for the plain loop and no run of 8 digits.
  std::uint64_t ends;
};

// The same window rules as the marked path, and a window stops the short
// path where a run of 8 digits has a byte in it: such a number could be one
// whose word holds no byte before it.
short_result short_numbers(const unsigned char *p, const unsigned char *end,
                           std::uint16_t *values, std::size_t capacity) {
  std::size_t n = 0;
  std::uint64_t digit_before = 0; // the byte before the window is a digit
  std::uint64_t pairs_before = 0; // the last window's runs of 2 and 4
  std::uint64_t fours_before = 0;
  if (end - p < 128)
    return {0, p, end, false, false, false, 0};
  const class_constants classes_k;
  // Through a pointer that GCC cannot see into, so that it reads the
  // constants where they are used rather than building them in registers.
  const word_table *words = &word_constants_table;
  __asm__("" : "+r"(words));
  const word_table &words_k = *words;
  window m = classify(p, classes_k);
  while (end - p >= 128) {
    const window next = classify(p + 64, classes_k);
    const std::uint64_t d = m.digits;
    const std::uint64_t digit_after = (d >> 1) | (next.digits << 63);
    const std::uint64_t exceptions = needing_care(m, next, digit_after);
    // Bit i of `eights`: bytes i - 7 to i are digits.
    const std::uint64_t pairs = d & ((d << 1) | digit_before);
    const std::uint64_t fours = pairs & ((pairs << 2) | (pairs_before >> 62));
    const std::uint64_t eights = fours & ((fours << 4) | (fours_before >> 60));
    // The byte after each number's last digit.
    std::uint64_t ends = ~d & ((d << 1) | digit_before);
    const auto count = static_cast<std::size_t>(_mm_popcnt_u64(ends));
    if ((exceptions | eights) != 0 || count + fixed_slots > capacity - n)
      return {n,
              p,
              p + 64,
              digit_before != 0,
              exceptions == 0 && eights != 0,
              (exceptions | eights) == 0,
              ends};
    std::uint16_t *const out = values + n;
    eight_ending(p, ends, out, words_k);
    eight_ending(p, ends, out + 8, words_k);
    for (std::size_t i = fixed_slots; i < count; i += 8)
      eight_ending(p, ends, out + i, words_k);
    n += count;
    digit_before = d >> 63;
    pairs_before = pairs;
    fours_before = fours;
    m = next;
    p += 64;
  }
  return {n, p, end, digit_before != 0, false, false, 0};
}

// Where the short path stopped for want of room: converts the first `kept`
// (at least one) of the numbers that end in the window at `base`, at
// `ends`, which the short path has found fit for it. The kernel so fills
// `values` to the last slot, which the plain loop would otherwise do at the
// end of every batch. Returns the byte after the last number kept. Out of
// line, so that the short path's loop keeps its registers.
[[gnu::noinline, gnu::cold]] const unsigned char *
fill_up(const unsigned char *base, std::uint64_t ends, std::size_t kept,
        std::uint16_t *values) {
  std::uint16_t spare[numbers_per_window + 8];
  std::uint64_t rest = ends;
  for (std::size_t i = 0; i < kept; i += 8)
    eight_ending(base, rest, spare + i, word_constants_table);
  std::memcpy(values, spare, kept * sizeof *spare);
  for (std::size_t i = 1; i < kept; ++i)
    ends = _blsr_u64(ends);
  return base + _tzcnt_u64(ends);
}

// How far the marked path goes on before the short path is tried again,
// once a long number has stopped it.
constexpr std::size_t marked_stretch = 8192;

} // namespace

result avx2(const unsigned char *p, const unsigned char *end,
            std::uint16_t *values, std::size_t capacity) {
  const unsigned char *const entry = p;
  std::size_t n = 0;
  for (;;) {
    const short_result s = short_numbers(p, end, values + n, capacity - n);
    n += s.count;
    // Where the short path stopped, the number open there begins again.
    const unsigned char *resume = s.p;
    if (s.open)
      while (resume != entry && classes.of[resume[-1]] == digit)
        --resume;
    if (resume != entry && classes.of[resume[-1]] == sign)
      --resume;
    if (s.full && n < capacity && s.ends != 0) {
      const auto count = static_cast<std::size_t>(_mm_popcnt_u64(s.ends));
      const std::size_t kept = count < capacity - n ? count : capacity - n;
      resume = fill_up(s.p, s.ends, kept, values + n);
      n += kept;
    }
    if (!s.long_digits)
      return {n, resume, s.plain_until};
    const unsigned char *const stretch_end =
        static_cast<std::size_t>(end - resume) > marked_stretch + 128
            ? resume + marked_stretch
            : end;
    const result r = marked(resume, stretch_end, values + n, capacity - n);
    n += r.count;
    if (stretch_end == end || r.plain_until != stretch_end)
      return {n, r.resume, r.plain_until};
    p = r.resume;
  }
}

// Per-byte counters, two of them taking 128 bytes a turn, summed before
// they can overflow; the rest 32 bytes at a time, then byte by byte.
std::uint64_t avx2_line_feeds(const unsigned char *p,
                              const unsigned char *end) {
  const __m256i lf = _mm256_set1_epi8(static_cast<char>(line_feed));
  const auto line_feeds_at = [&](std::size_t offset) {
    const __m256i x =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + offset));
    return _mm256_cmpeq_epi8(x, lf);
  };
  __m256i sums = _mm256_setzero_si256();
  while (end - p >= 128) {
    __m256i a = _mm256_setzero_si256();
    __m256i b = _mm256_setzero_si256();
    for (int i = 0; i < 127 && end - p >= 128; ++i, p += 128) {
      a = _mm256_sub_epi8(a,
                          _mm256_add_epi8(line_feeds_at(0), line_feeds_at(32)));
      b = _mm256_sub_epi8(
          b, _mm256_add_epi8(line_feeds_at(64), line_feeds_at(96)));
    }
    sums = _mm256_add_epi64(
        sums, _mm256_add_epi64(_mm256_sad_epu8(a, _mm256_setzero_si256()),
                               _mm256_sad_epu8(b, _mm256_setzero_si256())));
  }
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sums),
                                       _mm256_extracti128_si256(sums, 1));
  auto count = static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
               static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
  for (; end - p >= 32; p += 32)
    count += static_cast<std::uint64_t>(_mm_popcnt_u32(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(line_feeds_at(0)))));
  for (; p != end; ++p)
    count += *p == line_feed;
  return count;
}

} // namespace nq::kernels

#undef NQ_INLINE

#endif
