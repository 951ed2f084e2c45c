// The number text reader: turns the bytes of a number text file (DOS text of
// decimal numbers separated by white space) into 16-bit values.
//
// The byte rules, each stated once:
//   - Carriage return (13) is dropped wherever it stands: "1", CR, "2" is 12.
//   - The first Ctrl-Z (26) ends the data; nothing after it counts, and no
//     block after its own is read.
//   - White space is exactly 9, 10, 11, 12 and 32.
//   - A number is at most one sign, "+" or "-", directly followed by decimal
//     digits; it ends at the first byte that is not a digit, and that byte
//     begins the next token. Every other byte (128 to 255 and NUL included)
//     is neither white space nor a digit.
//   - The value is the number modulo 65536, for numbers of any length: the
//     magnitude is gathered in wrapping unsigned arithmetic, which keeps the
//     low 16 bits exact because 65536 divides 2^32.
//
// Contract, in the manner of std::from_chars: the reader never allocates
// (its caller hands it `storage_size` bytes to keep its block in), never
// throws, and pulls the input through a byte_source in blocks of up to
// `block_size` bytes, one call each. Its kernels load 64 bytes at a time and
// a number's digits in words that end with its last digit: they only do so
// where at least 65 bytes of the block remain, and may load up to 15 bytes
// before a number, which the `front_padding` bytes before the block keep
// inside the buffer. Bytes they load that are not part of the data are never
// used.
//
// A build without kernels (the option NQ_PLAIN_READER, which models DOS and
// big-endian processors) holds only the plain byte-by-byte loop, so that
// every test can be run on it alone.
#ifndef NQ_READER_READER_HPP
#define NQ_READER_READER_HPP

#include "kernels/kernel.hpp"

#include <cstddef>
#include <cstdint>

// Bytes of the number text file read at a time, which a platform may set at
// build time: large blocks keep the calls to the system few where memory is
// plenty, and a DOS build, whose code, data and stack share one 64 KiB
// segment, sets a small one.
#ifndef NQ_INPUT_BLOCK
#define NQ_INPUT_BLOCK (256u << 10)
#endif

namespace nq {

// Where the reader takes its bytes from: the number text file, or a test's
// chosen pieces of one.
class byte_source {
public:
  virtual ~byte_source() = default;
  // Reads at most `capacity` bytes into `buffer`. Returns the count read,
  // 0 at the physical end of the input, or -1 on a failure, with the
  // system's code for it (errno, a Win32 or a DOS error code) stored in
  // `*error`.
  virtual long read(unsigned char *buffer, std::size_t capacity,
                    int *error) = 0;
};

// Why reading stopped, or `more` when it has not.
enum class status : unsigned char {
  more,         // call again: more values may follow
  end,          // the data ended before another number began
  not_a_number, // the next token is not a number; see where()
  read_error,   // the source failed; see error()
};

// Where a token stands: 1-based line (line feeds before it, plus one) and
// 1-based column (bytes from the start of its line, every byte counted).
struct position {
  std::uint64_t line;
  std::uint64_t column;
};

struct read_result {
  std::size_t count; // values stored
  status state;      // `more`, or why reading has stopped for good
};

class number_reader {
public:
  static constexpr std::size_t block_size = NQ_INPUT_BLOCK;
  static_assert(block_size >= 128, "the kernels need 65 to 128 bytes");
  static constexpr std::size_t front_padding = 16;
  // The bytes that the caller hands to the reader, which keeps them until
  // it is destroyed.
  static constexpr std::size_t storage_size = front_padding + block_size;

  // The best kernel that this build and processor run takes the common
  // case (see kernel.hpp), and hands everything rare to the plain loop; a
  // table shorter than a block is read without asking the processor.
  number_reader(byte_source &source, unsigned char *storage);
  // The same with the given entry of the registry, which must run here, so
  // that each kernel can be tested and measured on its own.
  number_reader(byte_source &source, unsigned char *storage,
                const kernels::kernel &way);

  // Stores up to `capacity` values in `values`, in the order of the text.
  // The reader asks its source for a new block only while it has stored
  // nothing yet in this call, so a caller that shows progress between calls
  // shows it before every read that may block. Once the state is not `more`
  // it stays so, and later calls store nothing.
  read_result read(std::uint16_t *values, std::size_t capacity);

  // After not_a_number: where the offending token's first byte stands (for
  // a sign that no digit follows, the sign).
  position where() const;
  // After read_error: the system's code of the failure, as the byte source
  // stored it.
  int error() const { return error_; }

private:
  enum class phase : unsigned char { between, after_sign, in_digits };

  bool refill();
  void choose_kernel();
  std::size_t read_plain(std::uint16_t *values, std::size_t capacity,
                         const unsigned char *limit);
  void stop_not_a_number(std::uint64_t token_offset);
  void end_data_at(const unsigned char *p);

  byte_source &source_;
  unsigned char *block_;     // the block, front_padding bytes into storage
  const unsigned char *p_;   // next byte to look at
  const unsigned char *end_; // end of the data in this block
  bool data_ended_ = false;  // no block follows this one
  // The kernel, or null for the plain loop alone, and its line count.
  kernels::function kernel_;
  kernels::line_counter count_lines_;
  bool choosing_; // the kernel is still to be chosen by the next block

  phase phase_ = phase::between;
  bool negative_ = false;
  std::uint32_t magnitude_ = 0;
  std::uint64_t sign_offset_ = 0; // absolute offset of a pending sign

  status state_ = status::more;
  int error_ = 0;

  // Lines are counted per block, when the block is left behind, so that
  // a position can be told for any token without rereading the input.
  std::uint64_t block_offset_ = 0;   // absolute offset of the block
  std::uint64_t block_length_ = 0;   // bytes in the block, as read
  std::uint64_t line_feeds_ = 0;     // before the block
  std::uint64_t last_line_feed_ = 0; // 1 + offset of the last one before it
  std::uint64_t token_offset_ = 0;   // of the not-a-number token
};

} // namespace nq

#endif
