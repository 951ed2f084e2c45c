// A program of the reader alone, linked with no other library of the
// project, so that a call from the reader into the operating-system
// services or the build command fails its link, and the build with it.
// Where the build links it with no C library either (NQ_READER_NO_LIBC), a
// call into the system's I/O fails it too; the few functions that the
// compiler's own code for C++ calls stand in below. That program is only
// linked, never run.
#include "reader/reader.hpp"

#include <cstddef>
#include <cstdint>

namespace {

class no_bytes final : public nq::byte_source {
public:
  long read(unsigned char *, std::size_t, int *) override { return 0; }
};

unsigned char storage[nq::number_reader::storage_size];

// The reader's entry point, called as the programs call it.
int read_nothing() {
  no_bytes source;
  nq::number_reader reader(source, storage);
  std::uint16_t values[4];
  return static_cast<int>(reader.read(values, 4).count);
}

} // namespace

#if NQ_READER_NO_LIBC

// The names that the compiler's code calls by itself: the memory functions
// for copies and fills, and for a function's one-time start-up, unwinding,
// a virtual destructor and the slot of a pure virtual function (which an
// unoptimised build keeps in the interface's own table), the C++ run-time
// library's, which stands on the C library; and the stack protector's
// report, which a hardened build (-fstack-protector-strong) calls.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
int nq_reader_alone_entry() { return read_nothing(); }
void *memcpy(void *, const void *, std::size_t) { __builtin_trap(); }
void *memmove(void *, const void *, std::size_t) { __builtin_trap(); }
void *memset(void *, int, std::size_t) { __builtin_trap(); }
int memcmp(const void *, const void *, std::size_t) { __builtin_trap(); }
int __cxa_guard_acquire(void *) { __builtin_trap(); }
void __cxa_guard_release(void *) { __builtin_trap(); }
void __cxa_guard_abort(void *) { __builtin_trap(); }
void _Unwind_Resume(void *) { __builtin_trap(); }
int __gxx_personality_v0() { __builtin_trap(); }
void __cxa_pure_virtual() { __builtin_trap(); }
void __stack_chk_fail() { __builtin_trap(); }
}
// NOLINTEND(bugprone-reserved-identifier)
void operator delete(void *) noexcept { __builtin_trap(); }
void operator delete(void *, std::size_t) noexcept { __builtin_trap(); }

#else

int main() { return read_nothing(); }

#endif
