// The reads made ahead, with the thread and lock of the C++ library in place
// of the system's: every announced read comes back in its order with its
// own bytes or failure, however the two threads' timing falls, and a file
// closed with reads still announced ends cleanly.
#include "table/read_ahead.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file in memory, read in order; read number `failing` fails with EIO.
// Reads take a random while now and then, so that the thread is sometimes
// ahead of the caller and sometimes behind it.
class memory_reads {
public:
  std::string file;
  std::size_t failing = static_cast<std::size_t>(-1);

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void sleep_worker() { worker_.wait(mutex_); }
  void wake_worker() { worker_.notify_one(); }
  void sleep_caller() { caller_.wait(mutex_); }
  void wake_caller() { caller_.notify_one(); }
  long read(void *buffer, std::size_t capacity, nq::os::error *e) {
    if (random_() % 4 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
    if (reads_++ == failing) {
      *e = EIO;
      return -1;
    }
    const std::size_t n = std::min(capacity, file.size() - at_);
    std::memcpy(buffer, file.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

private:
  std::mutex mutex_;
  std::condition_variable_any worker_;
  std::condition_variable_any caller_;
  std::mt19937 random_{7};
  std::size_t reads_ = 0;
  std::size_t at_ = 0;
};

using queue = nq::os::read_ahead_queue<memory_reads>;

// Reads the whole file as the number reader does: with `blocks` buffers
// taking turns, the first read made when asked and then every buffer but
// the one at hand announced. Returns what was read, up to the end or the
// first failure, whose error it keeps.
std::string read_all(queue &q, std::size_t blocks, std::size_t block_size,
                     nq::os::error *failure) {
  std::thread thread([&q] { q.run(); });
  std::vector<std::string> buffers(blocks, std::string(block_size, '\0'));
  std::mt19937 random(11);
  std::string got;
  std::size_t current = 0;
  long n = q.read(buffers[0].data(), block_size, failure);
  for (std::size_t i = 1; i < blocks; ++i)
    EXPECT_TRUE(q.announce(buffers[i].data(), block_size));
  while (n > 0) {
    got.append(buffers[current], 0, static_cast<std::size_t>(n));
    // The caller converts the block for a while, then leaves it.
    if (random() % 3 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    EXPECT_TRUE(q.pending());
    n = q.take(failure);
    EXPECT_TRUE(q.announce(buffers[current].data(), block_size));
    current = (current + 1) % blocks;
  }
  q.close();
  thread.join();
  return got;
}

std::string numbered_file(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += std::to_string(i) + " ";
  text.resize(size);
  return text;
}

TEST(read_ahead, every_block_comes_back_in_its_order) {
  for (const std::size_t blocks :
       {std::size_t{2}, std::size_t{3}, std::size_t{8}, queue::slots + 1}) {
    SCOPED_TRACE(blocks);
    queue q;
    const std::size_t block_size = 4096;
    q.file = numbered_file(200 * block_size + 123);
    nq::os::error failure = 0;
    const std::string got = read_all(q, blocks, block_size, &failure);
    EXPECT_EQ(failure, 0);
    EXPECT_TRUE(got == q.file) << got.size() << " bytes of " << q.file.size();
  }
}

TEST(read_ahead, a_failed_read_comes_back_in_its_place) {
  queue q;
  const std::size_t block_size = 1000;
  q.file = numbered_file(50 * block_size);
  q.failing = 20; // the 21st read, after 20 blocks
  nq::os::error failure = 0;
  const std::string got = read_all(q, 8, block_size, &failure);
  EXPECT_EQ(failure, EIO);
  EXPECT_TRUE(got == q.file.substr(0, 20 * block_size)) << got.size();
}

TEST(read_ahead, no_room_is_said_and_nothing_is_lost) {
  queue q;
  q.file = numbered_file(100);
  std::vector<char> buffers(queue::slots + 1);
  for (std::size_t i = 0; i < queue::slots; ++i)
    EXPECT_TRUE(q.announce(&buffers[i], 1));
  EXPECT_FALSE(q.announce(&buffers[queue::slots], 1));
  std::thread thread([&q] { q.run(); });
  nq::os::error failure = 0;
  for (std::size_t i = 0; i < queue::slots; ++i)
    EXPECT_EQ(q.take(&failure), 1);
  EXPECT_FALSE(q.pending());
  q.close();
  thread.join();
  EXPECT_EQ(std::string(buffers.data(), queue::slots), q.file.substr(0, 16));
}

TEST(read_ahead, closing_with_reads_announced_ends_the_thread) {
  queue q;
  q.file = numbered_file(1 << 20);
  std::vector<char> buffers(4 * 4096);
  std::thread thread([&q] { q.run(); });
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(q.announce(&buffers[i * 4096], 4096));
  q.close();
  thread.join();
}

} // namespace
