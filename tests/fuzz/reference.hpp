// A reference reader written straight from the rules of the number text
// file, as plainly as they read, on the whole input at once. It shares no
// code with the reader it checks, and is not meant to be fast.
#ifndef NQ_TESTS_FUZZ_REFERENCE_HPP
#define NQ_TESTS_FUZZ_REFERENCE_HPP

#include <cstdint>
#include <string>

namespace nqtest {

// The outcomes in the words of nqtest::outcomes(): values, then "end" or
// "nan@LINE:COLUMN".
inline std::string reference_outcomes(const std::string &input) {
  // The first Ctrl-Z ends the data.
  const std::string data = input.substr(0, input.find('\x1a'));
  const auto space = [](char c) {
    return c == 9 || c == 10 || c == 11 || c == 12 || c == 32;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto not_a_number = [&](std::size_t token) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t j = 0; j < token; ++j)
      if (data[j] == '\n') {
        ++line;
        line_start = j + 1;
      }
    return "nan@" + std::to_string(line) + ":" +
           std::to_string(token - line_start + 1);
  };

  std::string said;
  std::size_t i = 0;
  const std::size_t n = data.size();
  for (;;) {
    // White space, and carriage returns, which are dropped wherever they
    // stand.
    while (i < n && (space(data[i]) || data[i] == '\r'))
      ++i;
    if (i == n)
      return said + "end";
    const std::size_t token = i;
    bool negative = false;
    if (data[i] == '+' || data[i] == '-') {
      negative = data[i] == '-';
      ++i;
      while (i < n && data[i] == '\r')
        ++i;
      if (i == n)
        return said + "end"; // a lone sign at the very end is dropped
    }
    if (!digit(data[i]))
      return said + not_a_number(token);
    std::uint32_t magnitude = 0;
    while (i < n && (digit(data[i]) || data[i] == '\r')) {
      if (data[i] != '\r')
        magnitude = magnitude * 10 + static_cast<std::uint32_t>(data[i] - '0');
      ++i;
    }
    const auto value =
        static_cast<std::uint16_t>(negative ? 0u - magnitude : magnitude);
    said += std::to_string(value) + " ";
  }
}

} // namespace nqtest

#endif
