// The bookkeeping of an input file's reads made ahead: a thread of their own
// reads the blocks that the caller has announced, in the order announced,
// while the caller converts the blocks before them. The operating-system
// units supply the thread, the lock and the reads; this header holds only
// what is the same on every system.
#ifndef NQ_TABLE_READ_AHEAD_HPP
#define NQ_TABLE_READ_AHEAD_HPP

#include "os.hpp"

#include <cstddef>
#include <cstdint>

namespace nq::os {

// `System` supplies, all called with the lock held except read():
//   void sleep_worker();  void wake_worker();   (the thread's own wait)
//   void sleep_caller();  void wake_caller();   (the caller's wait)
//   void lock();  void unlock();
//   long read(void *buffer, std::size_t capacity, error *e);
// A wait may end early; every one is in a loop that checks again.
//
// Reads are counted from the start: taken <= finished <= announced, and
// read k is described in queue_[k % slots].
//
// The thread sleeps once every announced read is done, and is woken only
// when half of what it read ahead has been taken, so that it reads in runs
// of several blocks. Woken for each block, it was so often late (the
// scheduler tends to put it on the caller's own processor) that the caller
// waited for half of the blocks of a large file, and the build was slower
// than one that reads when asked.
template <class System> class read_ahead_queue : public System {
public:
  static constexpr std::size_t slots = 16;

  // The thread's whole work: reads until close().
  void run() {
    this->lock();
    while (!closing_) {
      if (finished_ == announced_) {
        sleeping_ = true;
        while (sleeping_ && !closing_)
          this->sleep_worker();
        continue;
      }
      request &r = queue_[finished_ % slots];
      this->unlock();
      r.failure = 0;
      r.count = this->read(r.buffer, r.capacity, &r.failure);
      this->lock();
      ++finished_;
      if (waiting_)
        this->wake_caller();
    }
    this->unlock();
  }

  // Whether a read has been announced whose outcome take() has not given.
  bool pending() const { return taken_ < announced_; }

  // The outcome of the oldest announced read, once it is done: the count
  // read, or -1 with the error in `*e`.
  long take(error *e) {
    this->lock();
    if (finished_ == taken_) {
      wake();
      waiting_ = true;
      while (finished_ == taken_)
        this->sleep_caller();
      waiting_ = false;
    }
    const request &r = queue_[taken_ % slots];
    ++taken_;
    this->unlock();
    if (r.count < 0)
      *e = r.failure;
    return r.count;
  }

  // Adds a read to those the thread makes; false when it has no room, and
  // then the read was not added.
  bool announce(void *buffer, std::size_t capacity) {
    this->lock();
    const bool room = announced_ - taken_ < slots;
    if (room) {
      queue_[announced_ % slots] = {buffer, capacity, 0, 0};
      ++announced_;
      if (2 * (finished_ - taken_) <= announced_ - taken_)
        wake();
    }
    this->unlock();
    return room;
  }

  // Ends the thread's work once the read under way, if any, is done.
  void close() {
    this->lock();
    closing_ = true;
    this->wake_worker();
    this->unlock();
  }

private:
  struct request {
    void *buffer;
    std::size_t capacity;
    long count;
    error failure;
  };

  void wake() {
    if (sleeping_) {
      sleeping_ = false;
      this->wake_worker();
    }
  }

  request queue_[slots] = {};
  std::uint64_t announced_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t taken_ = 0;
  bool sleeping_ = false;
  bool waiting_ = false;
  bool closing_ = false;
};

} // namespace nq::os

#endif
