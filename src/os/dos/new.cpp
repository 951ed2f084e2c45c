// The free store: a fixed arena in the program's segment, taken from the
// bottom up. The programs make a few allocations and free them in the
// reverse order, so a block freed at the top is given back and nothing
// more is needed; a block freed below the top stays taken until the run
// ends. Exhaustion is reported by a null pointer, which the build reports
// as an error of its own.
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// The system's arena, sized where the system's sizes are set, and checked by
// the build command, which knows what it allocates; a test build may give a
// smaller one.
#if defined(NQ_TEST_ARENA_SIZE)
constexpr std::size_t arena_size = NQ_TEST_ARENA_SIZE;
#else
constexpr std::size_t arena_size = NQ_ARENA_SIZE;
#endif
constexpr std::size_t header = 4; // each block's size, rounded up, before it

alignas(4) unsigned char arena[arena_size];
std::size_t used = 0;

void *allocate(std::size_t size) {
  if (size > arena_size)
    return nullptr;
  const std::size_t need = header + ((size + 3) & ~std::size_t{3});
  if (arena_size - used < need)
    return nullptr;
  unsigned char *const block = arena + used;
  *reinterpret_cast<std::uint32_t *>(block) = static_cast<std::uint32_t>(need);
  used += need;
  return block + header;
}

void release(void *pointer) {
  if (pointer == nullptr)
    return;
  unsigned char *const block = static_cast<unsigned char *>(pointer) - header;
  const std::size_t need = *reinterpret_cast<std::uint32_t *>(block);
  if (block + need == arena + used)
    used -= need;
}

} // namespace

namespace std {
const nothrow_t nothrow{};
} // namespace std

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, std::size_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t) noexcept { release(block); }
