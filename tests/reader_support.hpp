// What the reader's tests share: a source that hands out chosen pieces, the
// whole sequence of a reader's outcomes in words, and ordinary numbers to
// keep a kernel at work around what is tested.
#ifndef NQ_TESTS_READER_SUPPORT_HPP
#define NQ_TESTS_READER_SUPPORT_HPP

#include "reader/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nqtest {

// Hands out `text` in pieces of the given sizes (the last size repeats; a
// size of 0 is skipped), then the end, or a failure when `fail_at_end` is
// set.
class pieces_source final : public nq::byte_source {
public:
  pieces_source(std::string text, std::vector<std::size_t> sizes,
                bool fail_at_end = false)
      : text_(std::move(text)), sizes_(std::move(sizes)),
        fail_at_end_(fail_at_end) {}

  long read(unsigned char *buffer, std::size_t capacity, int *error) override {
    if (at_ == text_.size()) {
      if (fail_at_end_) {
        *error = EIO;
        return -1;
      }
      return 0;
    }
    std::size_t n = 0;
    while (n == 0)
      n = sizes_[std::min(piece_++, sizes_.size() - 1)];
    n = std::min({n, capacity, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

private:
  std::string text_;
  std::vector<std::size_t> sizes_;
  bool fail_at_end_;
  std::size_t at_ = 0;
  std::size_t piece_ = 0;
};

// The reader with storage of its own, as the tests and benchmarks use it.
class reader_storage {
protected:
  std::vector<unsigned char> storage_ =
      std::vector<unsigned char>(nq::number_reader::storage_size);
};

class owned_reader : private reader_storage, public nq::number_reader {
public:
  explicit owned_reader(nq::byte_source &source)
      : nq::number_reader(source, storage_.data()) {}
  owned_reader(nq::byte_source &source, const nq::kernels::kernel &way)
      : nq::number_reader(source, storage_.data(), way) {}
};

// Every entry of the registry that runs on this processor, the plain loop
// last.
inline std::vector<const nq::kernels::kernel *> running_kernels() {
  std::vector<const nq::kernels::kernel *> found;
  for (const nq::kernels::kernel &k : nq::kernels::all())
    if (k.runs_here())
      found.push_back(&k);
  return found;
}

// The plain loop's entry, which every build holds.
inline const nq::kernels::kernel &plain_loop() {
  return *nq::kernels::find(nq::kernels::id::plain);
}

// Every outcome, in words: values as the 16-bit value, then "end",
// "nan@LINE:COLUMN" or "error", reading `batch` values at a time with the
// kernel `way`, or the automatic choice where it is null.
inline std::string outcomes(nq::byte_source &source, std::size_t batch,
                            const nq::kernels::kernel *way = nullptr) {
  std::optional<owned_reader> made;
  if (way != nullptr)
    made.emplace(source, *way);
  else
    made.emplace(source);
  owned_reader &reader = *made;
  std::string said;
  std::vector<std::uint16_t> values(batch);
  for (;;) {
    const nq::read_result r = reader.read(values.data(), batch);
    for (std::size_t i = 0; i < r.count; ++i)
      said += std::to_string(values[i]) + " ";
    switch (r.state) {
    case nq::status::more:
      continue;
    case nq::status::end:
      return said + "end";
    case nq::status::not_a_number: {
      const nq::position at = reader.where();
      return said + "nan@" + std::to_string(at.line) + ":" +
             std::to_string(at.column);
    }
    case nq::status::read_error:
      return said + "error";
    }
  }
}

// Whole lines of ordinary numbers, eight to a line, of at least `size`
// bytes, for a kernel to take before and after what is tested, and the
// outcomes they give; `seed` gives other numbers.
struct filler {
  std::string text;
  std::string said; // the values, as outcomes() words them
  std::uint64_t lines = 0;
};

inline filler numbers(std::size_t size, int seed = 0) {
  filler f;
  for (int i = 0; f.text.size() < size || i % 8 != 0; ++i) {
    const int number = (i + seed) * 7919 % 100000 - 30000;
    f.text += std::to_string(number) + (i % 8 == 7 ? "\r\n" : " ");
    f.said += std::to_string(static_cast<std::uint16_t>(number)) + " ";
    f.lines += i % 8 == 7;
  }
  return f;
}

} // namespace nqtest

#endif
