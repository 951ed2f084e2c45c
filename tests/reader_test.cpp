// The number text reader against the rules of the number text file: every
// case is read whole, split in two at every position, and one byte at a time,
// so that a block boundary falls everywhere inside every token.
#include "reader_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nq::status;
using nqtest::filler;
using nqtest::numbers;
using nqtest::outcomes;
using nqtest::pieces_source;
using kernel = nq::kernels::kernel;

struct reader_case {
  const char *name; // the test's, after its input's rule
  std::string input;
  std::string expected;
};

const std::string ctrl_z = "\x1a";

const reader_case cases[] = {
    // The edge cases of the format.
    {"empty", "", "end"},
    {"only_white_space", "  \r\n \r\n", "end"},
    {"ctrl_z_first", ctrl_z + "5", "end"},
    {"negative", "  -5\r\n", "65531 end"},
    {"plus", "+7", "7 end"},
    {"leading_zeros", "007\n", "7 end"},
    {"ctrl_z_ends_the_data", "1" + ctrl_z + "2", "1 end"},
    {"unended_number", "42", "42 end"},
    {"lone_sign_at_the_end", "1\n-", "1 end"},
    {"sign_then_space", "- 5", "nan@1:1"},
    {"hex", "0x10", "0 nan@1:2"},
    {"sign_after_digits", "5-3", "5 65533 end"},
    {"comma", "12,13", "12 nan@1:3"},
    {"high_byte",
     "\x80"
     "5",
     "nan@1:1"},
    {"carriage_return_inside", "1\r2", "12 end"},
    {"wraps_at_65536", "65536\n", "0 end"},
    // Beyond them.
    {"every_white_space", "\t\v\f 1\t2\v3\f4 5\n", "1 2 3 4 5 end"},
    {"sixteen_bit_edges", "65535 -1 -65535 -32768", "65535 65535 1 32768 end"},
    {"thirty_two_bit_edges", "4294967295 -4294967295", "65535 1 end"},
    {"beyond_thirty_two_bits", "4294967296 4294967297", "0 1 end"},
    {"forty_thousand_nines", std::string(40000, '9'), "65535 end"},
    {"forty_thousand_digits_negative", "-1" + std::string(39998, '0') + "7",
     "65529 end"},
    {"ctrl_z_after_digits", "12" + ctrl_z + "34", "12 end"},
    {"ctrl_z_after_carriage_return", "12\r" + ctrl_z, "12 end"},
    {"ctrl_z_after_sign", "-" + ctrl_z + "5", "end"},
    {"carriage_returns_after_signs", "-\r5 +\r\r7", "65531 7 end"},
    {"lone_sign", "-", "end"},
    {"lone_sign_then_carriage_return", "-\r", "end"},
    {"sign_then_space_at_the_end", "- ", "nan@1:1"},
    {"sign_then_line_end", "-\r\n", "nan@1:1"},
    {"two_signs", "+-5", "nan@1:1"},
    {"sign_at_the_end_after_digits", "5+", "5 end"},
    {"sign_then_line_feed_after_digits", "5+\n", "5 nan@1:2"},
    {"sign_then_letter_after_digits", "5+x", "5 nan@1:2"},
    {"nul", std::string(1, '\0'), "nan@1:1"},
    {"nul_after_digits", std::string("5\0", 2), "5 nan@1:2"},
    {"byte_255", "\xff", "nan@1:1"},
    {"letter_on_the_second_line", "1 2\r\n 3 x", "1 2 3 nan@2:4"},
    {"question_mark_on_the_third_line", "\n\n  ?", "nan@3:3"},
    {"sign_and_carriage_returns_then_space", "1\n\r\r-\r\r 2", "1 nan@2:3"},
    {"ctrl_z_after_lines", "1\n2\n\r\n" + ctrl_z + "x", "1 2 end"},
    {"control_values_as_numbers", "10 13 26 0 255", "10 13 26 0 255 end"},
};

// The input with its bytes escaped, cut short where it is long.
std::string shown(const std::string &input) {
  std::string out;
  for (const char ch : input.substr(0, 24)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 33 && b < 127) {
      out += ch;
    } else {
      static const char hex[] = "0123456789abcdef";
      out += std::string("\\x") + hex[b >> 4] + hex[b & 15];
    }
  }
  return input.size() > 24
             ? out + "... (" + std::to_string(input.size()) + " bytes)"
             : out;
}

void PrintTo(const reader_case &c, std::ostream *os) {
  *os << '"' << shown(c.input) << '"';
}

class reader_cases : public testing::TestWithParam<reader_case> {};

TEST_P(reader_cases, every_split_gives_the_same_outcomes) {
  const reader_case &c = GetParam();
  for (const kernel *way : nqtest::running_kernels()) {
    SCOPED_TRACE(way->name);
    {
      pieces_source whole(c.input, {c.input.size() + 1});
      EXPECT_EQ(outcomes(whole, 1, way), c.expected) << "whole";
    }
    {
      pieces_source whole(c.input, {c.input.size() + 1});
      EXPECT_EQ(outcomes(whole, 4096, way), c.expected) << "whole, batched";
    }
    {
      pieces_source bytes(c.input, {1});
      EXPECT_EQ(outcomes(bytes, 3, way), c.expected) << "one byte at a time";
    }
    if (c.input.size() > 200)
      continue;
    for (std::size_t split = 1; split < c.input.size(); ++split) {
      pieces_source two(c.input, {split, c.input.size()});
      EXPECT_EQ(outcomes(two, 4096, way), c.expected) << "split at " << split;
    }
  }
}

// The case with whole lines of numbers before it and more text after it,
// which leaves its outcomes as they were: a kernel only takes a window
// where more than 64 bytes of the block follow, so a case alone would only
// ever meet the plain loop. The text after it is numbers on a line of their
// own, unless the case ends with a sign that the end of the data drops:
// there a Ctrl-Z ends the data first.
struct embedded_case {
  std::string input;
  std::string expected;
  std::size_t from, to; // where the case stands in the input
};

embedded_case embedded(const reader_case &c, std::size_t lead_spaces) {
  const filler before = numbers(200, 1);
  const filler after = numbers(200, 2);
  embedded_case e;
  e.input = std::string(lead_spaces, ' ') + before.text;
  e.from = e.input.size();
  e.input += c.input;
  e.to = e.input.size();
  std::string expected = c.expected;
  const std::size_t nan = expected.find("nan@");
  if (nan != std::string::npos) {
    // The case stands at the start of a line: only its lines move.
    const std::size_t colon = expected.find(':', nan);
    const std::uint64_t line =
        std::stoull(expected.substr(nan + 4)) + before.lines;
    expected = expected.substr(0, nan + 4) + std::to_string(line) +
               expected.substr(colon);
  }
  const std::size_t last = c.input.find_last_not_of('\r');
  const bool ends_with_sign = last != std::string::npos &&
                              (c.input[last] == '-' || c.input[last] == '+');
  if (nan != std::string::npos || c.input.find(ctrl_z) != std::string::npos) {
    e.input += "\n" + after.text; // never read as data
  } else if (ends_with_sign) {
    e.input += ctrl_z + after.text;
  } else {
    e.input += "\n" + after.text;
    expected = expected.substr(0, expected.size() - 3) + after.said + "end";
  }
  e.expected = before.said + expected;
  return e;
}

// Each case amid numbers, at every place of a 64-byte window, through every
// kernel, and with a block boundary at every byte in and around it.
TEST_P(reader_cases, every_kernel_meets_the_case_amid_numbers) {
  const reader_case &c = GetParam();
  for (const kernel *way : nqtest::running_kernels()) {
    SCOPED_TRACE(way->name);
    for (std::size_t at = 0; at < 64; ++at) {
      const embedded_case e = embedded(c, at);
      pieces_source whole(e.input, {e.input.size() + 1});
      EXPECT_EQ(outcomes(whole, at % 2 == 0 ? 4096 : 37, way), e.expected)
          << "at " << at << " in its window";
    }
    if (c.input.size() > 200)
      continue;
    const embedded_case e = embedded(c, 0);
    for (std::size_t split = e.from - 70; split < e.to + 70; ++split) {
      pieces_source two(e.input, {split, e.input.size()});
      EXPECT_EQ(outcomes(two, 4096, way), e.expected) << "split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(format, reader_cases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<reader_case> &test) {
                           return std::string(test.param.name);
                         });

// The registry holds what the build decided, in its order, so that the
// shared cases that the build runs on each kernel meet every one. A build
// for several processors at once decides for all of them, and a slice holds
// the kernels of its own kind of processor.
TEST(reader, the_registry_holds_the_kernels_that_the_build_decided) {
  std::string held;
  for (const kernel &way : nq::kernels::all())
    held += std::string(held.empty() ? "" : " ") + way.name;
  if (NQ_BUILD_SLICES > 1 && held != NQ_BUILD_KERNELS)
    GTEST_SKIP() << "the build decided on " << NQ_BUILD_KERNELS
                 << " for all its processors, and this one's slice holds "
                 << held;
  EXPECT_EQ(held, NQ_BUILD_KERNELS);
}

// The tests of every kernel meet those that this processor runs; those of
// the build that it does not run are named here, as skipped.
TEST(reader, every_kernel_of_the_build_runs_here) {
  std::string skipped;
  for (const kernel &way : nq::kernels::all())
    if (!way.runs_here())
      skipped += std::string(skipped.empty() ? "" : ", ") + way.name;
  if (!skipped.empty())
    GTEST_SKIP() << "this processor does not run the kernels of the build "
                 << skipped << ", which the reader's tests skip";
}

TEST(reader, end_and_not_a_number_are_final) {
  for (const std::string input : {"7", "7 x"}) {
    pieces_source source(input, {100});
    nqtest::owned_reader reader(source);
    // The next value alone: `more` with `*value` set, or why reading stopped.
    const auto next = [&](std::uint16_t *value) {
      const nq::read_result r = reader.read(value, 1);
      return r.count == 1 ? status::more : r.state;
    };
    std::uint16_t value = 0;
    EXPECT_EQ(next(&value), status::more);
    EXPECT_EQ(value, 7);
    const status stop = next(&value);
    EXPECT_NE(stop, status::more);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(next(&value), stop) << input;
  }
}

TEST(reader, a_failed_read_completes_no_number) {
  pieces_source source("12 34", {3, 100}, true);
  EXPECT_EQ(outcomes(source, 1), "12 error");
  pieces_source failing("12 34", {100}, true);
  nqtest::owned_reader reader(failing);
  std::uint16_t values[4];
  nq::read_result r = reader.read(values, 4);
  while (r.state == status::more)
    r = reader.read(values, 4);
  EXPECT_EQ(r.state, status::read_error);
  EXPECT_EQ(reader.error(), EIO);
}

// Full blocks from the source, many of them, with numbers and line ends
// across every block boundary.
TEST(reader, many_blocks) {
  std::string text;
  std::vector<std::uint16_t> expected;
  std::uint32_t seed = 12345;
  while (text.size() < 3 * nq::number_reader::block_size + 1000) {
    seed = seed * 1103515245u + 12345u;
    const long number = static_cast<long>(seed >> 8) % 98304 - 32768;
    text += std::to_string(number);
    text += (expected.size() % 16 == 15) ? "\r\n" : " ";
    expected.push_back(static_cast<std::uint16_t>(number));
  }
  // A short first block is read before the processor is asked which kernel
  // to run; the kernel chosen then takes over at the next block.
  const std::vector<std::vector<std::size_t>> splits = {
      {nq::number_reader::block_size},
      {4093},
      {1000, nq::number_reader::block_size}};
  for (const std::vector<std::size_t> &pieces : splits) {
    pieces_source source(text, pieces);
    nqtest::owned_reader reader(source);
    std::vector<std::uint16_t> got;
    std::uint16_t values[1000];
    nq::read_result r{};
    do {
      r = reader.read(values, 1000);
      got.insert(got.end(), values, values + r.count);
    } while (r.state == status::more);
    EXPECT_EQ(r.state, status::end);
    EXPECT_EQ(got, expected) << "first piece of " << pieces[0];
  }
}

// Lines are counted block by block; a token far into the input is placed
// by all of them.
TEST(reader, the_place_of_a_token_after_many_blocks) {
  std::string text;
  std::uint64_t lines = 1;
  for (int i = 0; text.size() < 3 * nq::number_reader::block_size; ++i) {
    text += std::to_string(i % 1000) + (i % 7 == 6 ? "\r\n" : " ");
    lines += i % 7 == 6;
  }
  text += "\n\n  -x";
  // Each kernel counts the lines of the blocks that it reads, and the
  // automatic choice counts a short first block's with the portable kernel.
  std::vector<const kernel *> ways = nqtest::running_kernels();
  ways.push_back(nullptr);
  const std::vector<std::vector<std::size_t>> splits = {
      {nq::number_reader::block_size},
      {65},
      {4093},
      {1000, nq::number_reader::block_size}};
  for (const std::vector<std::size_t> &pieces : splits)
    for (const kernel *way : ways) {
      pieces_source source(text, pieces);
      const std::string said = outcomes(source, 4096, way);
      EXPECT_EQ(said.substr(said.rfind(' ') + 1),
                "nan@" + std::to_string(lines + 2) + ":3")
          << "first piece of " << pieces[0] << ", "
          << (way != nullptr ? way->name : "automatic");
    }
}

// A line that runs on over blocks of no line feed: the column of a token on
// it counts from the last line feed, blocks before.
TEST(reader, the_column_on_a_line_longer_than_blocks) {
  std::string text = "1\r\n2 ";
  const std::size_t line_start = text.size() - 2;
  while (text.size() < 3 * nq::number_reader::block_size)
    text += "12345 -678 ";
  const std::uint64_t column = text.size() - line_start + 2;
  text += " *";
  std::vector<const kernel *> ways = nqtest::running_kernels();
  ways.push_back(nullptr);
  for (const std::size_t piece :
       {nq::number_reader::block_size, std::size_t{65}, std::size_t{4093}})
    for (const kernel *way : ways) {
      pieces_source source(text, {piece});
      const std::string said = outcomes(source, 4096, way);
      EXPECT_EQ(said.substr(said.rfind(' ') + 1),
                "nan@2:" + std::to_string(column))
          << "pieces of " << piece << ", "
          << (way != nullptr ? way->name : "automatic");
    }
}

} // namespace
