#include "build.hpp"

#include "os/memory.hpp"
#include "os/os.hpp"
#include "reader/reader.hpp"
#include "sizes.hpp"

#include <cstdint>
#include <cstring>

namespace nq {
namespace {

// Where messages wait for standard output. It is static rather than on the
// stack, so that a small stack limit cannot matter, and it is needed before
// anything could be allocated, to say that nothing could.
char message_storage[sizes::message_buffer];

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

  message_stream &put(const char *text, std::size_t size) {
    while (size > 0) {
      const std::size_t n = room(size);
      std::memcpy(message_storage + used_, text, n);
      used_ += n;
      text += n;
      size -= n;
    }
    return *this;
  }

  message_stream &operator<<(const char *text) {
    return put(text, std::strlen(text));
  }

  // A file name: on a terminal its control bytes are shown escaped, so that
  // a name cannot set the window's title, clear the screen or forge a line
  // of its own; to a file or a pipe it is written exactly as it is.
  message_stream &name(const char *text) {
    if (!live_)
      return *this << text;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
      const std::size_t sequence = utf8_sequence(p);
      if (sequence > 1) {
        put(reinterpret_cast<const char *>(p), sequence);
        p += sequence;
        continue;
      }
      escape(*p++);
    }
    return *this;
  }

  message_stream &operator<<(std::uint64_t number) {
    char digits[20];
    std::size_t n = sizeof digits;
    do {
      digits[--n] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    return put(digits + n, sizeof digits - n);
  }

  void dots(std::size_t count) {
    while (count > 0) {
      const std::size_t n = room(count);
      std::memset(message_storage + used_, '.', n);
      used_ += n;
      count -= n;
    }
  }

  void flush_if_live() {
    if (live_)
      flush();
  }

  void flush() {
    if (used_ > 0 && !stopped_)
      stopped_ = os::write_standard_output(message_storage, used_) != 0;
    used_ = 0;
  }

  // Drops every message from now on: standard output is the table itself.
  void silence() { stopped_ = true; }

private:
  // The length of the well-formed UTF-8 sequence of two bytes or more that
  // starts at `p`, or 1: a byte from 128 to 159 within one is part of a
  // character, not a C1 control.
  static std::size_t utf8_sequence(const unsigned char *p) {
    const unsigned lead = p[0];
    std::size_t length = 1;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0; // no overlong forms
      else if (lead == 0xED)
        high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      else if (lead == 0xF4)
        high = 0x8F; // nothing beyond U+10FFFF
    } else {
      return 1;
    }
    if (p[1] < low || p[1] > high)
      return 1;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF)
        return 1;
    return length;
  }

  // One byte of a name, escaped if it is a control: the usual letters for
  // the common ones, octal for the other C0 controls and DEL, hexadecimal
  // for a C1 control byte. In a DOS code page bytes 128 to 159 are letters
  // (Ç, ü, É), which the console shows as they are.
  void escape(unsigned char byte) {
#if NQ_CODE_PAGE_NAMES
    constexpr bool code_page_names = true;
#else
    constexpr bool code_page_names = false;
#endif
    constexpr char letters[] = "abtnvfr"; // bytes 7 to 13
    constexpr char hex[] = "0123456789abcdef";
    char text[4] = {'\\'};
    std::size_t size = 1;
    if (byte >= 7 && byte <= 13) {
      text[size++] = letters[byte - 7];
    } else if (byte < 32 || byte == 127) {
      text[size++] = static_cast<char>('0' + (byte >> 6));
      text[size++] = static_cast<char>('0' + ((byte >> 3) & 7));
      text[size++] = static_cast<char>('0' + (byte & 7));
    } else if (byte >= 128 && byte <= 159 && !code_page_names) {
      text[size++] = 'x';
      text[size++] = hex[byte >> 4];
      text[size++] = hex[byte & 15];
    } else {
      text[0] = static_cast<char>(byte);
    }
    put(text, size);
  }

  // Makes room for up to `wanted` bytes and says how many fit.
  std::size_t room(std::size_t wanted) {
    if (used_ == sizeof message_storage)
      flush();
    const std::size_t free = sizeof message_storage - used_;
    return wanted < free ? wanted : free;
  }

  std::size_t used_ = 0;
  bool live_;
  // No message is written any more: a write failed, or standard output is
  // the table.
  bool stopped_ = false;
};

// Memory from the free store (os/memory.hpp), released when it goes out of
// scope; null when there was none to be had.
class memory {
public:
  explicit memory(std::size_t size)
      : bytes_(static_cast<unsigned char *>(os::allocate(size))) {}
  ~memory() { os::release(bytes_); }
  memory(const memory &) = delete;
  memory &operator=(const memory &) = delete;
  unsigned char *get() const { return bytes_; }

private:
  unsigned char *bytes_;
};

// The two file names: the stem with an extension appended. Each is held
// with room for the extension and its terminator, so that the other case of
// the extensions can be put in place without moving anything.
class file_names {
public:
  explicit file_names(const char *stem)
      : stem_length_(std::strlen(stem)), storage_(2 * (stem_length_ + 5)) {
    if (storage_.get() == nullptr)
      return;
    std::memcpy(input(), stem, stem_length_);
    std::memcpy(output(), stem, stem_length_);
    extensions(".NQT", ".NQB");
  }
  bool ok() const { return storage_.get() != nullptr; }
  char *input() const { return reinterpret_cast<char *>(storage_.get()); }
  char *output() const { return input() + stem_length_ + 5; }
  void extensions(const char *in, const char *out) {
    std::memcpy(input() + stem_length_, in, 5);
    std::memcpy(output() + stem_length_, out, 5);
  }

private:
  std::size_t stem_length_;
  memory storage_;
};

// Elements on their way to the value table file, written out in blocks of
// `sizes::output_block` bytes. The first failure is kept, and nothing is
// written after it.
class element_buffer {
public:
  element_buffer(os::table_file &file, unsigned char *storage)
      : file_(file), buffer_(storage) {}

  // Room for `size` more bytes, to be taken by commit().
  unsigned char *reserve(std::size_t size) {
    if (sizes::output_block - used_ < size)
      flush();
    return buffer_ + used_;
  }
  void commit(std::size_t size) { used_ += size; }

  os::error flush() {
    if (used_ > 0 && error_ == 0)
      error_ = file_.write(buffer_, used_);
    used_ = 0;
    return error_;
  }
  os::error error() const { return error_; }

private:
  os::table_file &file_;
  unsigned char *buffer_;
  std::size_t used_ = 0;
  os::error error_ = 0;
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

// What a build needs beyond the names, in one allocation made before the
// table is created: the values of a batch, the elements on their way out
// and the reader's block.
constexpr std::size_t values_offset = 0;
constexpr std::size_t elements_offset = values_offset + 2 * sizes::batch;
constexpr std::size_t reader_offset = elements_offset + sizes::output_block;
constexpr std::size_t work_size = reader_offset + number_reader::storage_size;
#if defined(NQ_ARENA_SIZE)
// A system whose free store is of a fixed size gives it room for this one
// allocation and 1024 bytes of small ones (the names, the table's state).
static_assert(NQ_ARENA_SIZE >= work_size + 1024,
              "the system's arena cannot hold a build");
#endif

#if NQ_LATE_FAILURES
constexpr bool late_failures = true;
#else
constexpr bool late_failures = false;
#endif

// The build loop for elements of type T (one or two bytes). Returns the
// exit status.
template <class T>
int convert(number_reader &reader, os::table_file &dataout, unsigned char *work,
            message_stream &messages, const file_names &names) {
  element_buffer elements(dataout, work + elements_offset);
  auto *const values = reinterpret_cast<std::uint16_t *>(work + values_offset);
  status state = status::more;
  while (state == status::more && elements.error() == 0) {
    const read_result r = reader.read(values, sizes::batch);
    state = r.state;
    // The dots of a batch come before its elements.
    messages.dots(r.count);
    if (state != status::more && state != status::end)
      break; // the build has failed: nothing more goes into the table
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

  os::error e = elements.error();
  if (e == 0 && state == status::end) {
    e = elements.flush();
    if (e == 0)
      e = dataout.commit();
    if (e == 0) {
      if (const os::error late = late_failures ? dataout.late_failure() : 0;
          late != 0) {
        messages << "\nWarning: file ";
        messages.name(names.output())
            << " is in place, but the system then said: " << os::reason(late)
            << ".";
      }
      messages << "\nDone !";
      return 0;
    }
  }
  if (e != 0) {
    messages << "\nFile ";
    messages.name(names.output())
        << " cannot be written: " << os::reason(e) << ".\n";
  } else if (state == status::not_a_number) {
    // In the form compilers use, FILE:LINE:COLUMN: MESSAGE, which editors'
    // error parsers (Emacs' compile mode, Vim's quickfix, IDEs) open at the
    // place.
    const position at = reader.where();
    messages << "\n";
    messages.name(names.input())
        << ":" << at.line << ":" << at.column << ": not a number\n";
  } else {
    messages << "\nFile ";
    messages.name(names.input())
        << " cannot be read: " << os::reason(reader.error()) << ".\n";
  }
  return 1;
}

// Windows and DOS users ask for help with /? and write paths with
// backslashes; their downloads carry the manual as README.TXT.
#if NQ_DOS_COMMANDS
constexpr bool dos_commands = true;
#else
constexpr bool dos_commands = false;
#endif

// What a single argument may ask for instead of naming a stem.
enum class request { build, help, version };

bool is(const char *word, const char *option) {
  const std::size_t n = std::strlen(option);
  return std::strlen(word) == n && std::memcmp(word, option, n) == 0;
}

request asked_for(const char *word) {
  if (is(word, "--help") || is(word, "-h") || (dos_commands && is(word, "/?")))
    return request::help;
  if (is(word, "--version"))
    return request::version;
  return request::build;
}

void syntax(message_stream &messages, const program &settings) {
  messages << "Syntax : " << settings.name << " <name of .NQT file>\n";
}

// Kept within 80 columns, the width of a DOS screen.
void help(message_stream &messages, const program &settings) {
  messages << settings.name
           << " turns a DOS text file of decimal numbers, STEM.NQT, into a "
              "binary table\nSTEM.NQB of "
           << (settings.width == 2
                   ? "one 16-bit word for each number, least significant "
                     "byte first.\n"
                   : "one byte for each number.\n");
  syntax(messages, settings);
  messages << "The name is given without its extension, which is always "
              "added:\n  "
           << settings.name << " SINE    reads SINE.NQT and writes SINE.NQB\n"
           << "A table named like an option is built with its directory: "
           << settings.name << (dos_commands ? " .\\" : " ./") << "--help\n"
           << settings.name
           << " --version prints the version and the licence.\n"
           << "The manual: ";
  if (dos_commands)
    messages << "README.TXT, which comes with the program.\n";
  else
    messages << "man " << settings.name << "\n";
}

// As GNU's programs say it: the name and version, then the copyright and
// the licence.
void version(message_stream &messages, const program &settings) {
  messages
      << settings.name << " " NQ_VERSION "\n" NQ_COPYRIGHT "\n"
      << "MIT License: you may use, copy, change and pass it on, with this "
         "notice.\nThere is NO WARRANTY, to the extent permitted by law.\n";
}

// Opens the number text file. Where names are case-sensitive, a table whose
// files were named in lower case is found too, and keeps that case.
bool open_input(os::input_file &datain, file_names &names) {
  const os::error e = datain.open(names.input());
  if (e == 0)
    return true;
  if (!os::not_found(e))
    return false;
  names.extensions(".nqt", ".nqb");
  if (datain.open(names.input()) == 0)
    return true;
  names.extensions(".NQT", ".NQB");
  return false;
}

// Builds the table of `stem`, reporting to `messages`, with the reader's
// kernel pinned to `way` where it is not null; returns the exit status.
int build(const char *stem, message_stream &messages, const program &settings,
          const kernels::kernel *way) {
  file_names names(stem);
  if (!names.ok()) {
    messages << "File ";
    messages.name(stem) << ".NQB cannot be created: "
                        << os::reason(os::out_of_memory) << ".\n";
    return 1;
  }
  os::input_file datain;
  if (!open_input(datain, names)) {
    messages << "File ";
    messages.name(names.input()) << " not found.\n";
    return 1;
  }

  const memory work(work_size);
  os::table_file dataout;
  const os::error c = work.get() == nullptr ? os::out_of_memory
                                            : dataout.create(names.output());
  if (dataout.is_standard_output())
    messages.silence();
  if (c != 0) {
    messages << "File ";
    messages.name(names.output())
        << " cannot be created: " << os::reason(c) << ".\n";
    return 1;
  }
  messages << "Building file ";
  messages.name(names.input()) << " into file ";
  messages.name(names.output()) << " ...\n";

  text_source source(datain, messages);
  unsigned char *const storage = work.get() + reader_offset;
  number_reader reader = way != nullptr ? number_reader(source, storage, *way)
                                        : number_reader(source, storage);
  return settings.width == 2
             ? convert<std::uint16_t>(reader, dataout, work.get(), messages,
                                      names)
             : convert<std::uint8_t>(reader, dataout, work.get(), messages,
                                     names);
}

// The command line's request, and the build that it asks for with the
// reader's kernel pinned to `way` where it is not null.
int run(int argc, char **argv, const program &settings,
        const kernels::kernel *way) {
  const os::arguments words = os::prepare_process(argc, argv);
  message_stream messages(os::standard_output_is_terminal());
  if (words.count != 2) {
    syntax(messages, settings);
    return 2;
  }
  switch (asked_for(words.words[1])) {
  case request::help:
    help(messages, settings);
    return 0;
  case request::version:
    version(messages, settings);
    return 0;
  case request::build:
    break;
  }
  return build(words.words[1], messages, settings, way);
}

} // namespace

int build_command(int argc, char **argv, const program &settings) {
  return run(argc, argv, settings, nullptr);
}

int build_command(int argc, char **argv, const program &settings,
                  const kernels::kernel &way) {
  // A build without kernels reads in one way, the plain loop's, and carries
  // no other.
  return NQ_KERNELS != 0 ? run(argc, argv, settings, &way)
                         : build_command(argc, argv, settings);
}

} // namespace nq
