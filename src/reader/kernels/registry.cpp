// The registry of the reader's kernels, and the question to the processor
// that chooses among them: the one place that names every kernel, so that a
// new one is its file, its declaration in kernel.hpp and its entry here.
#include "reader/byte_classes.hpp"
#include "reader/kernels/kernel.hpp"

#if NQ_AVX2_IN_SLICE
#include <cpuid.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nq::kernels {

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

namespace {

#if NQ_AVX2_IN_SLICE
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

// Asked once, and only when the input proves longer than a short first block
// (see number_reader::choose_kernel), so that a small table never asks the
// processor (which traps to the hypervisor on a virtual machine).
bool avx2_runs_here() {
  static const bool answer = avx2_runs();
  return answer;
}
#endif

bool runs_everywhere() { return true; }

constexpr kernel registered[] = {
#if NQ_AVX2_IN_SLICE
    {id::avx2, "avx2", avx2, avx2_line_feeds, avx2_runs_here, false},
#endif
#if NQ_KERNELS
    {id::swar, "swar", swar, portable_line_feeds, runs_everywhere, true},
#endif
    {id::plain, "plain", nullptr, portable_line_feeds, runs_everywhere, false},
};
constexpr std::size_t registered_count = sizeof registered / sizeof *registered;

#if NQ_KERNELS
constexpr std::size_t portable_entries() {
  std::size_t count = 0;
  for (const kernel &k : registered)
    count += k.portable ? 1 : 0;
  return count;
}
static_assert(portable_entries() == 1,
              "a build with kernels has one portable kernel");

constexpr const kernel &portable_way() {
  std::size_t i = 0;
  while (!registered[i].portable)
    ++i;
  return registered[i];
}
static_assert(portable_way().id != id::plain &&
                  portable_way().runs_here == runs_everywhere,
              "the portable kernel must run on every processor");
#endif

} // namespace

const kernel *registry::begin() const { return first; }
const kernel *registry::end() const { return last; }

registry all() { return {registered, registered + registered_count}; }

const kernel *find(id which) {
  for (const kernel &k : registered)
    if (k.id == which)
      return &k;
  return nullptr;
}

// A build without kernels has nothing to choose, and its reader asks
// neither.
#if NQ_KERNELS
const kernel &best() {
  static const kernel *const found = [] {
    for (const kernel &k : registered)
      if (k.runs_here())
        return &k;
    return &registered[registered_count - 1];
  }();
  return *found;
}

const kernel &portable() { return portable_way(); }
#endif

} // namespace nq::kernels
