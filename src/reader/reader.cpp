#include "reader.hpp"

#include "byte_classes.hpp"
#include "kernels/kernel.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nq {
namespace {

std::uint16_t low_bits(bool negative, std::uint32_t magnitude) {
  return static_cast<std::uint16_t>(negative ? 0u - magnitude : magnitude);
}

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

} // namespace

number_reader::number_reader(byte_source &source, unsigned char *storage)
    : source_(source), block_(storage + front_padding), p_(block_),
      end_(block_), kernel_(nullptr),
      count_lines_(kernels::portable_line_feeds), choosing_(NQ_KERNELS != 0) {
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
  const kernels::kernel &way =
      short_first ? kernels::portable() : kernels::best();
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
