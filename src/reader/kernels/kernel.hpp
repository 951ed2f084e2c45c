// The reader's kernels: loops that take the common case of a block many
// bytes at a time and leave everything rare to the reader's plain loop. Each
// kernel has a file of its own and is built only where its processor can be
// targeted; which one runs is chosen once, by the processor's own report.
//
// What a kernel may assume and must keep:
//   - `p` stands between numbers, and `p[-1]` is no sign of the token at `p`.
//     The 16 bytes before `p`'s block are readable (the reader's front
//     padding), so a load that ends at a digit may start up to 15 bytes
//     before it.
//   - It reads nothing at or past `end`, and the reader calls it only where
//     `end - p > 64`: the last 64 bytes of a block, where a number may run
//     on into the next block, are always the plain loop's.
//   - It stores values only below `values + capacity`, in the order of the
//     text, and says how many it stored.
//   - `resume` stands between numbers, in the sense above, and the plain loop
//     reads from there past `plain_until` (at least one byte) before the
//     kernel is called again, unless the call filled `values`: so every call
//     makes progress.
//
// This header holds declarations only: a kernel's file is built for its own
// processor, and an inline function shared with it could reach the others.
// A new kernel is its file, its lines in this folder's CMakeLists.txt, its
// declaration here and its entry in the registry (registry.cpp).
#ifndef NQ_READER_KERNELS_KERNEL_HPP
#define NQ_READER_KERNELS_KERNEL_HPP

#include <cstddef>
#include <cstdint>

// The build decides which kernels it holds (this folder's CMakeLists.txt)
// and defines NQ_KERNEL_<NAME> for each, in every file of every layer.
// Where one compile serves several processors (a macOS build for arm64 and
// x86-64 at once), a kernel for one kind of processor is held only in that
// kind's slice, as the compiler's own macros tell it.
#if defined(NQ_KERNEL_AVX2) && defined(__x86_64__)
#define NQ_AVX2_IN_SLICE 1
#else
#define NQ_AVX2_IN_SLICE 0
#endif
// A build with kernels holds the portable one, which the reader takes
// before it asks the processor.
#if defined(NQ_KERNEL_SWAR)
#define NQ_KERNELS 1
#else
#define NQ_KERNELS 0
#endif
#if NQ_AVX2_IN_SLICE && !NQ_KERNELS
#error "a build with kernels holds the portable one"
#endif

namespace nq::kernels {

struct result {
  std::size_t count;                // values stored
  const unsigned char *resume;      // where the plain loop goes on
  const unsigned char *plain_until; // what it reads before a kernel again
};

using function = result (*)(const unsigned char *p, const unsigned char *end,
                            std::uint16_t *values, std::size_t capacity);

// The line feeds in [p, end), which a reader counts once for each block it
// leaves behind.
using line_counter = std::uint64_t (*)(const unsigned char *p,
                                       const unsigned char *end);

// The count of every processor (16 bytes at a time with SSE2), which the
// plain loop and the portable kernel share, and a reader uses until it has
// chosen its kernel.
std::uint64_t portable_line_feeds(const unsigned char *p,
                                  const unsigned char *end);

// 64 bytes a turn, numbers of up to 16 digits converted from 64-bit words:
// the window is classified with SSE2 where the processor has it (every
// x86-64 one) and from the class table elsewhere, so it runs on every
// little-endian processor.
result swar(const unsigned char *p, const unsigned char *end,
            std::uint16_t *values, std::size_t capacity);

#if NQ_AVX2_IN_SLICE
// AVX2: windows of 64 bytes that follow each other at a fixed stride, and
// numbers of up to 127 digits. The reader calls it only where the processor
// reports AVX2, POPCNT and BMI1.
result avx2(const unsigned char *p, const unsigned char *end,
            std::uint16_t *values, std::size_t capacity);
// 128 bytes a turn, where the kernel above runs.
std::uint64_t avx2_line_feeds(const unsigned char *p, const unsigned char *end);
#endif

// Every way of reading, named once; the registry says which of them this
// build holds.
enum class id : unsigned char { avx2, swar, plain };

// One entry of the registry: what the reader calls for the common case, how
// it counts a block's lines, and whether this processor runs them. The plain
// loop's entry has no function, and counts lines as the portable kernel does.
struct kernel {
  kernels::id id;
  const char *name; // for tests and benchmarks
  function run;
  line_counter count_lines;
  bool (*runs_here)();
  // The portable kernel, which every processor that the build is for runs
  // without being asked: one entry of a build with kernels.
  bool portable;
};

// The registry, the one list of kernels that dispatch, the tests, the fuzz
// target and the benchmark all go through: every kernel that this build
// holds, best first, and the plain loop, which runs everywhere, last.
struct registry {
  const kernel *first;
  const kernel *last;
  const kernel *begin() const;
  const kernel *end() const;
};
registry all();

// The entry of `which`, or null where this build does not hold it.
const kernel *find(id which);

// The automatic choice: the first entry that runs on this processor, which
// is asked once, on the first call. The plain loop, last, runs everywhere.
const kernel &best();
// The portable kernel's entry, which needs no question to the processor.
// (A build without kernels has neither.)
const kernel &portable();

} // namespace nq::kernels

#endif
