#include "reader.hpp"

#include "byte_classes.hpp"
#include "kernel.hpp"

#include <cstring>

#if defined(NQ_AVX2_KERNEL)
#include <cpuid.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nq {
namespace {

std::uint16_t low_bits(bool negative, std::uint32_t magnitude) {
  return static_cast<std::uint16_t>(negative ? 0u - magnitude : magnitude);
}

std::uint64_t portable_line_feeds(const unsigned char *p,
                                  const unsigned char *end) {
  std::uint64_t count = 0;
#if defined(__SSE2__)
  // Per-byte counters, two of them taking 64 bytes a turn, summed before
  // they can overflow: half the instructions of one counter taking 16.
  const __m128i lf = _mm_set1_epi8(static_cast<char>(line_feed));
  const auto line_feeds_in = [&](std::size_t offset) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + offset));
    return _mm_cmpeq_epi8(x, lf);
  };
  while (end - p >= 64) {
    __m128i a = _mm_setzero_si128();
    __m128i b = _mm_setzero_si128();
    for (int i = 0; i < 127 && end - p >= 64; ++i, p += 64) {
      a = _mm_sub_epi8(a, _mm_add_epi8(line_feeds_in(0), line_feeds_in(16)));
      b = _mm_sub_epi8(b, _mm_add_epi8(line_feeds_in(32), line_feeds_in(48)));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(a, _mm_setzero_si128()),
                                       _mm_sad_epu8(b, _mm_setzero_si128()));
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(
                 _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p != end; ++p)
    count += *p == line_feed;
  return count;
}

#if defined(NQ_AVX2_KERNEL)
// Whether the processor runs AVX2, POPCNT and BMI1, and the system saves the
// AVX registers, by the processor's own report. This file is built for every
// x86-64 processor, so asking is safe on any.
bool avx2_runs() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0)
    return false;
  const bool popcnt = (c >> 23 & 1) != 0;
  const bool os_saves = (c >> 27 & 1) != 0; // XGETBV is there
  const bool avx = (c >> 28 & 1) != 0;
  if (!popcnt || !os_saves || !avx)
    return false;
  unsigned saved = 0, high = 0;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  if ((saved & 6) != 6) // the SSE and AVX register state
    return false;
  const unsigned bmi1_avx2 = 1u << 3 | 1u << 5;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
         (b & bmi1_avx2) == bmi1_avx2;
}
#endif

// The last line feed in [p, end), or null. From the end, 16 bytes at a time
// where SSE2 is there: a block of one long line is otherwise read twice byte
// by byte.
const unsigned char *last_line_feed(const unsigned char *p,
                                    const unsigned char *end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(static_cast<char>(line_feed));
  while (end - p >= 16) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf)));
    if (mask != 0)
      return end - 16 + (31 - __builtin_clz(mask));
    end -= 16;
  }
#endif
  while (end != p)
    if (*--end == line_feed)
      return end;
  return nullptr;
}

bool runs_everywhere() { return true; }

#if defined(NQ_AVX2_KERNEL)
// Asked once, and only when the input proves longer than a short first block
// (see number_reader::choose_kernel), so that a small table never asks the
// processor (which traps to the hypervisor on a virtual machine).
bool avx2_runs_here() {
  static const bool answer = avx2_runs();
  return answer;
}
#endif

constexpr kernels::kernel registered[] = {
#if defined(NQ_AVX2_KERNEL)
    {kernels::id::avx2, "avx2", kernels::avx2, kernels::avx2_line_feeds,
     avx2_runs_here},
#endif
#if NQ_KERNELS
    {kernels::id::swar, "swar", kernels::swar, portable_line_feeds,
     runs_everywhere},
#endif
    {kernels::id::plain, "plain", nullptr, portable_line_feeds,
     runs_everywhere},
};
constexpr std::size_t registered_count = sizeof registered / sizeof *registered;

#if NQ_KERNELS
// The automatic choice: the first entry of the registry that runs here,
// found once. The plain loop, last, runs everywhere.
const kernels::kernel &best_way() {
  static const kernels::kernel *const best = [] {
    for (const kernels::kernel &k : registered)
      if (k.runs_here())
        return &k;
    return &registered[registered_count - 1];
  }();
  return *best;
}

// The way that needs no question to the processor: the last entry with a
// kernel, which runs on every processor that this part is built for.
constexpr const kernels::kernel &portable_way() {
  return registered[registered_count - 2];
}
static_assert(portable_way().runs_here == runs_everywhere,
              "the portable kernel must run on every processor");
#endif

} // namespace

namespace kernels {

const kernel *registry::begin() const { return first; }
const kernel *registry::end() const { return last; }

registry all() { return {registered, registered + registered_count}; }

const kernel *find(id which) {
  for (const kernel &k : registered)
    if (k.id == which)
      return &k;
  return nullptr;
}

} // namespace kernels

number_reader::number_reader(byte_source &source, unsigned char *storage)
    : source_(source), block_(storage + front_padding), p_(block_),
      end_(block_), kernel_(nullptr), count_lines_(portable_line_feeds),
      choosing_(NQ_KERNELS != 0) {
  // The kernels' loads may reach into the front padding: it must hold
  // defined bytes, and no sign. The block itself is left untouched until
  // read into, so that a small table costs no more memory than it needs.
  std::memset(storage, 0, front_padding);
}

number_reader::number_reader(byte_source &source, unsigned char *storage,
                             const kernels::kernel &way)
    : number_reader(source, storage) {
  kernel_ = way.run;
  count_lines_ = way.count_lines;
  choosing_ = false;
}

// A first block that the source gave short may be the whole table: it is
// read with the portable kernel, which needs no question to the processor,
// and the processor is asked only once a second block or a full one shows
// that the input is long. A build without kernels has nothing to choose.
void number_reader::choose_kernel() {
#if NQ_KERNELS
  const bool short_first = block_offset_ == 0 && block_length_ < block_size;
  const kernels::kernel &way = short_first ? portable_way() : best_way();
  kernel_ = way.run;
  count_lines_ = way.count_lines;
  choosing_ = short_first;
#endif
}

bool number_reader::refill() {
  // A block of one long line holds no line feed to look for from its end.
  const std::uint64_t line_feeds = count_lines_(block_, end_);
  line_feeds_ += line_feeds;
  if (line_feeds != 0)
    last_line_feed_ =
        block_offset_ +
        static_cast<std::uint64_t>(last_line_feed(block_, end_) - block_) + 1;
  block_offset_ += block_length_;
  block_length_ = 0;
  p_ = end_ = block_;
  if (data_ended_)
    return false;

  const long n = source_.read(block_, block_size, &error_);
  if (n <= 0) {
    data_ended_ = true;
    if (n < 0)
      state_ = status::read_error;
    return false;
  }
  block_length_ = static_cast<std::uint64_t>(n);
  end_ = block_ + n;
  if (NQ_KERNELS != 0 && choosing_)
    choose_kernel();
  return true;
}

// A Ctrl-Z ends the data where the plain loop meets it: the kernels take it
// for a byte outside the format and leave its window to the plain loop, so
// that no block is searched for one beforehand.
void number_reader::end_data_at(const unsigned char *p) {
  end_ = p;
  data_ended_ = true;
  p_ = p;
}

read_result number_reader::read(std::uint16_t *values, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && state_ == status::more) {
    if (p_ == end_) {
      if (n > 0)
        break; // let the caller show progress before a read that may block
      if (!refill()) {
        // A number that runs up to the end of the data is complete; a lone
        // sign there is dropped; a failed read completes nothing.
        if (state_ == status::more) {
          if (phase_ == phase::in_digits)
            values[n++] = low_bits(negative_, magnitude_);
          state_ = status::end;
        }
        phase_ = phase::between;
        break;
      }
    }
    const unsigned char *plain_until = end_;
    // Every kernel leaves the last 64 bytes of a block to the plain loop.
    if (kernel_ != nullptr && end_ - p_ > 64) {
      if (phase_ == phase::between) {
        const kernels::result r = kernel_(p_, end_, values + n, capacity - n);
        n += r.count;
        p_ = r.resume;
        plain_until = r.plain_until;
      } else {
        plain_until = p_; // finish the number at hand, then back to the kernel
      }
    }
    if (n < capacity) // a kernel may have filled it
      n += read_plain(values + n, capacity - n, plain_until);
  }
  return {n, state_};
}

// The exact loop, byte by byte, for everything the kernels leave to it.
// It returns between numbers once it has passed `limit`.
std::size_t number_reader::read_plain(std::uint16_t *values,
                                      std::size_t capacity,
                                      const unsigned char *limit) {
  std::size_t n = 0;
  const unsigned char *p = p_;
  const unsigned char *const end = end_;
  while (p != end) {
    const unsigned char c = *p;
    const byte_class k = classes.of[c];
    switch (phase_) {
    case phase::between:
      if (p >= limit) {
        p_ = p;
        return n;
      }
      if (k == space || k == carriage_return) {
        ++p;
      } else if (k == digit) {
        negative_ = false;
        magnitude_ = 0;
        phase_ = phase::in_digits;
      } else if (k == sign) {
        negative_ = c == '-';
        magnitude_ = 0;
        sign_offset_ = block_offset_ + static_cast<std::uint64_t>(p - block_);
        phase_ = phase::after_sign;
        ++p;
      } else if (c == ctrl_z) {
        end_data_at(p);
        return n;
      } else {
        p_ = p;
        stop_not_a_number(block_offset_ +
                          static_cast<std::uint64_t>(p - block_));
        return n;
      }
      break;
    case phase::after_sign:
      if (k == carriage_return) {
        ++p;
      } else if (k == digit) {
        phase_ = phase::in_digits;
      } else if (c == ctrl_z) {
        end_data_at(p); // the sign is dropped, as at the physical end
        return n;
      } else {
        p_ = p;
        stop_not_a_number(sign_offset_);
        return n;
      }
      break;
    case phase::in_digits:
      if (k == digit) {
        magnitude_ = magnitude_ * 10u + static_cast<std::uint32_t>(c - '0');
        ++p;
      } else if (k == carriage_return) {
        ++p;
      } else {
        // The byte that ends a number is left for the next token.
        values[n++] = low_bits(negative_, magnitude_);
        phase_ = phase::between;
        if (n == capacity) {
          p_ = p;
          return n;
        }
      }
      break;
    }
  }
  p_ = p;
  return n;
}

void number_reader::stop_not_a_number(std::uint64_t token_offset) {
  token_offset_ = token_offset;
  state_ = status::not_a_number;
}

position number_reader::where() const {
  std::uint64_t lines = line_feeds_;
  std::uint64_t line_start = last_line_feed_;
  // A token before this block can only be a sign that carriage returns alone
  // separate from here, so the counts of the blocks before hold for it.
  if (token_offset_ >= block_offset_) {
    const unsigned char *token = block_ + (token_offset_ - block_offset_);
    for (const unsigned char *q = block_; q != token; ++q)
      if (*q == line_feed) {
        ++lines;
        line_start = block_offset_ + static_cast<std::uint64_t>(q - block_) + 1;
      }
  }
  return {lines + 1, token_offset_ - line_start + 1};
}

} // namespace nq
