#include "reader.hpp"

#include <cstring>

namespace nq {
namespace {

// Byte classes of the number text file. Carriage return has a class of its
// own because it is dropped rather than separating: it may stand inside a
// number. Ctrl-Z needs no class: a block is cut short at the first one.
enum byte_class : unsigned char {
  other,
  space,
  digit,
  sign,
  carriage_return
};

constexpr unsigned char ctrl_z = 26;
constexpr unsigned char line_feed = 10;

struct class_table {
  byte_class of[256];
  constexpr class_table() : of{} {
    of[9] = of[10] = of[11] = of[12] = of[32] = space;
    for (int d = '0'; d <= '9'; ++d)
      of[d] = digit;
    of['+'] = of['-'] = sign;
    of[13] = carriage_return;
  }
};
constexpr class_table classes;

std::uint16_t low_bits(bool negative, std::uint32_t magnitude) {
  return static_cast<std::uint16_t>(negative ? 0u - magnitude : magnitude);
}

} // namespace

number_reader::number_reader(byte_source &source)
    : source_(source),
      // Zeroed once, so that wide loads past a block's end read defined bytes.
      buffer_(new unsigned char[block_size + padding]()), p_(buffer_.get()),
      end_(buffer_.get()) {}

bool number_reader::refill() {
  const unsigned char *first = buffer_.get();
  for (const unsigned char *q = end_; q != first;)
    if (*--q == line_feed) {
      last_line_feed_ = block_offset_ + static_cast<std::uint64_t>(q - first) + 1;
      break;
    }
  for (const unsigned char *q = first; q != end_; ++q)
    line_feeds_ += *q == line_feed;
  block_offset_ += block_length_;
  block_length_ = 0;
  p_ = end_ = first;
  if (data_ended_)
    return false;

  const long n = source_.read(buffer_.get(), block_size, &error_);
  if (n <= 0) {
    data_ended_ = true;
    if (n < 0)
      state_ = status::read_error;
    return false;
  }
  block_length_ = static_cast<std::uint64_t>(n);
  end_ = first + n;
  if (const void *z = std::memchr(first, ctrl_z, static_cast<std::size_t>(n))) {
    end_ = static_cast<const unsigned char *>(z);
    data_ended_ = true;
  }
  return true;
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
    n += read_plain(values + n, capacity - n);
  }
  return {n, state_};
}

status number_reader::next(std::uint16_t *value) {
  const read_result r = read(value, 1);
  return r.count == 1 ? status::more : r.state;
}

// The exact loop, byte by byte, for everything the fast path leaves to it.
std::size_t number_reader::read_plain(std::uint16_t *values,
                                      std::size_t capacity) {
  std::size_t n = 0;
  const unsigned char *p = p_;
  const unsigned char *const end = end_;
  const unsigned char *const first = buffer_.get();
  while (p != end) {
    const unsigned char c = *p;
    const byte_class k = classes.of[c];
    switch (phase_) {
    case phase::between:
      if (k == space || k == carriage_return) {
        ++p;
      } else if (k == digit) {
        negative_ = false;
        magnitude_ = 0;
        phase_ = phase::in_digits;
      } else if (k == sign) {
        negative_ = c == '-';
        magnitude_ = 0;
        sign_offset_ = block_offset_ + static_cast<std::uint64_t>(p - first);
        phase_ = phase::after_sign;
        ++p;
      } else {
        p_ = p;
        stop_not_a_number(block_offset_ + static_cast<std::uint64_t>(p - first));
        return n;
      }
      break;
    case phase::after_sign:
      if (k == carriage_return) {
        ++p;
      } else if (k == digit) {
        phase_ = phase::in_digits;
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
    const unsigned char *first = buffer_.get();
    const unsigned char *token = first + (token_offset_ - block_offset_);
    for (const unsigned char *q = first; q != token; ++q)
      if (*q == line_feed) {
        ++lines;
        line_start = block_offset_ + static_cast<std::uint64_t>(q - first) + 1;
      }
  }
  return {lines + 1, token_offset_ - line_start + 1};
}

} // namespace nq
