// Memory from the free store for every layer, which is null where there is
// none, so that the build reports it as an error of its own. Where there is
// a C library it comes from malloc: a hosted library's nothrow operator new
// is built on the throwing one, and with memory short enough its exception
// cannot be made either, which ends the program instead of failing the
// allocation. The DOS runtime's free store (dos/new.cpp) has no exceptions:
// its nothrow operator new just fails.
#ifndef NQ_OS_MEMORY_HPP
#define NQ_OS_MEMORY_HPP

#include <cstddef>
#include <new>
#if __STDC_HOSTED__
#include <cstdlib>
#endif

namespace nq::os {

inline void *allocate(std::size_t size) {
#if __STDC_HOSTED__
  return std::malloc(size);
#else
  return ::operator new(size, std::nothrow);
#endif
}

// Gives back what allocate() gave; null is nothing.
inline void release(void *memory) {
#if __STDC_HOSTED__
  std::free(memory);
#else
  ::operator delete(memory);
#endif
}

// A new T, or null.
template <class T> T *new_object() {
  void *const storage = allocate(sizeof(T));
  return storage == nullptr ? nullptr : new (storage) T;
}

// Destroys what new_object() made; null is nothing.
template <class T> void delete_object(T *object) {
  if (object == nullptr)
    return;
  object->~T();
  release(object);
}

} // namespace nq::os

#endif
