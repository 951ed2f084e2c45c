#include "build.hpp"

#include "os.hpp"
#include "reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq {
namespace {

// Messages for standard output. They are buffered, so that a dot is never a
// write call of its own; on a terminal ("live"), what is pending is written
// out before every read of the input and at the end, so that progress shows
// while the work goes on. A failure to write them is dropped: the table is
// the job, the messages are not.
class message_stream {
public:
  explicit message_stream(bool live) : live_(live) {}
  ~message_stream() { flush(); }
  message_stream(const message_stream &) = delete;
  message_stream &operator=(const message_stream &) = delete;

  message_stream &operator<<(std::string_view text) {
    while (!text.empty()) {
      const std::size_t n = room(text.size());
      std::memcpy(buffer_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return *this;
  }

  message_stream &operator<<(std::uint64_t number) {
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, number);
    return *this << std::string_view(digits,
                                     static_cast<std::size_t>(r.ptr - digits));
  }

  void dots(std::size_t count) {
    while (count > 0) {
      const std::size_t n = room(count);
      std::memset(buffer_ + used_, '.', n);
      used_ += n;
      count -= n;
    }
  }

  void flush_if_live() {
    if (live_)
      flush();
  }

  void flush() {
    if (used_ > 0 && !failed_)
      failed_ = os::write_standard_output(buffer_, used_) != 0;
    used_ = 0;
  }

private:
  // Makes room for up to `wanted` bytes and says how many fit.
  std::size_t room(std::size_t wanted) {
    if (used_ == capacity)
      flush();
    const std::size_t free = capacity - used_;
    return wanted < free ? wanted : free;
  }

  static constexpr std::size_t capacity = std::size_t{64} << 10;
  char buffer_[capacity];
  std::size_t used_ = 0;
  bool live_;
  bool failed_ = false;
};

// Elements on their way to the value table file, written out in large
// blocks. The first failure is kept, and nothing is written after it.
class element_buffer {
public:
  explicit element_buffer(os::table_file &file)
      : file_(file), buffer_(new unsigned char[capacity]) {}

  // Room for `size` more bytes, to be taken by commit().
  unsigned char *reserve(std::size_t size) {
    if (capacity - used_ < size)
      flush();
    return buffer_.get() + used_;
  }
  void commit(std::size_t size) { used_ += size; }

  int flush() {
    if (used_ > 0 && error_ == 0)
      error_ = file_.write(buffer_.get(), used_);
    used_ = 0;
    return error_;
  }
  int error() const { return error_; }

private:
  static constexpr std::size_t capacity = std::size_t{256} << 10;
  os::table_file &file_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// The number text file as the reader sees it: on a terminal, pending
// messages are written out before each read, which may block.
class text_source final : public byte_source {
public:
  text_source(os::input_file &file, message_stream &messages)
      : file_(file), messages_(messages) {}
  long read(unsigned char *buffer, std::size_t capacity, int *error) override {
    messages_.flush_if_live();
    return file_.read(buffer, capacity, error);
  }

private:
  os::input_file &file_;
  message_stream &messages_;
};

// Values taken from the reader at a time; small enough that the dots of one
// batch never wait long on a terminal.
constexpr std::size_t batch = 4096;

// The build loop for elements of type T (one or two bytes). Returns the
// exit status.
template <class T>
int convert(number_reader &reader, os::table_file &dataout,
            message_stream &messages, const std::string &input,
            const std::string &output) {
  element_buffer elements(dataout);
  std::uint16_t values[batch];
  status state = status::more;
  while (state == status::more && elements.error() == 0) {
    const read_result r = reader.read(values, batch);
    state = r.state;
    // The dots of a batch come before its elements.
    messages.dots(r.count);
    unsigned char *out = elements.reserve(r.count * sizeof(T));
    // Least significant byte first, whatever the machine's byte order; the
    // compiler turns both loops into wide moves.
    for (std::size_t i = 0; i < r.count; ++i) {
      const T x = static_cast<T>(values[i]);
      out[sizeof(T) * i] = static_cast<unsigned char>(x);
      if constexpr (sizeof(T) == 2)
        out[2 * i + 1] = static_cast<unsigned char>(x >> 8);
    }
    elements.commit(r.count * sizeof(T));
  }

  int e = elements.flush();
  if (e == 0 && state == status::end) {
    e = dataout.commit();
    if (e == 0) {
      messages << "\nDone !";
      return 0;
    }
  }
  if (e != 0) {
    messages << "\nFile " << output
             << " cannot be written: " << std::strerror(e) << ".\n";
  } else if (state == status::not_a_number) {
    const position at = reader.where();
    messages << "\nFile " << input << ", line " << at.line << ", column "
             << at.column << ": not a number.\n";
  } else {
    messages << "\nFile " << input
             << " cannot be read: " << std::strerror(reader.error()) << ".\n";
  }
  return 1;
}

} // namespace

int build_command(int argc, char **argv, const program &settings) {
  const std::vector<std::string> words = os::prepare_process(argc, argv);
  message_stream messages(os::standard_output_is_terminal());
  if (words.size() != 2) {
    messages << "Syntax : " << settings.name << " <name of .NQT file>\n";
    return 2;
  }

  const std::string &stem = words[1];
  std::string input = stem + ".NQT";
  std::string output = stem + ".NQB";
  os::input_file datain;
  int e = datain.open(input);
  // Names are case-sensitive here, unlike on DOS: a table whose files
  // were named in lower case is found too, and keeps that case.
  if (e == ENOENT && datain.open(stem + ".nqt") == 0) {
    input = stem + ".nqt";
    output = stem + ".nqb";
    e = 0;
  }
  if (e != 0) {
    messages << "File " << input << " not found.\n";
    return 1;
  }

  os::table_file dataout;
  if (const int c = dataout.create(output)) {
    messages << "File " << output << " cannot be created: " << std::strerror(c)
             << ".\n";
    return 1;
  }
  messages << "Building file " << input << " into file " << output << " ...\n";

  text_source source(datain, messages);
  number_reader reader(source);
  return settings.width == 2
             ? convert<std::uint16_t>(reader, dataout, messages, input, output)
             : convert<std::uint8_t>(reader, dataout, messages, input, output);
}

} // namespace nq
