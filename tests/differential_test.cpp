// Each kernel against the plain loop, outcome by outcome (values, where a
// "not a number" stands, the end), on random and on adversarial inputs. A
// kernel that this processor does not run is reported as skipped.
#include "reader_support.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using nqtest::outcomes;
using nqtest::pieces_source;
using kernel = nq::kernels::kernel;

class differential : public testing::TestWithParam<const kernel *> {
protected:
  void SetUp() override {
    if (!GetParam()->runs_here())
      GTEST_SKIP() << "this processor does not run the " << GetParam()->name
                   << " kernel";
  }

  // Reads `text` in the given pieces with the kernel and with the plain
  // loop alone; true when they agree.
  ::testing::AssertionResult
  same_on_both_paths(const std::string &text,
                     const std::vector<std::size_t> &pieces,
                     std::size_t batch = 4096) const;
};

::testing::AssertionResult
differential::same_on_both_paths(const std::string &text,
                                 const std::vector<std::size_t> &pieces,
                                 std::size_t batch) const {
  pieces_source fast_source(text, pieces);
  pieces_source plain_source(text, pieces);
  const std::string fast = outcomes(fast_source, batch, GetParam());
  const std::string plain =
      outcomes(plain_source, batch, &nqtest::plain_loop());
  if (fast == plain)
    return ::testing::AssertionSuccess();
  std::size_t differ = 0;
  while (differ < fast.size() && differ < plain.size() &&
         fast[differ] == plain[differ])
    ++differ;
  const std::size_t from = differ < 40 ? 0 : differ - 40;
  return ::testing::AssertionFailure()
         << "kernel: ..." << fast.substr(from, 80) << "\nplain: ..."
         << plain.substr(from, 80) << "\ninput of " << text.size() << " bytes";
}

// Ordinary numbers, so that the kernel is at work around what is tested.
std::string filler(std::size_t size) { return nqtest::numbers(size).text; }

// With `rare_long`, numbers of 8 digits or more come one in 500, so that
// the kernels take long stretches of short numbers between them.
std::string random_number(std::mt19937 &rng, bool rare_long) {
  std::string number;
  const auto sign = rng() % 10;
  if (sign < 3)
    number += '-';
  else if (sign == 3)
    number += '+';
  const auto kind = rng() % (rare_long ? 500 : 200);
  const std::size_t digits = rare_long
                                 ? (kind == 0 ? 8 + rng() % 30 : 1 + rng() % 7)
                             : kind == 0 ? 1000 + rng() % 2000
                             : kind < 30 ? 9 + rng() % 32
                                         : 1 + rng() % 8;
  for (std::size_t i = 0; i < digits; ++i)
    number += static_cast<char>('0' + rng() % 10);
  return number;
}

// Numbers and separators of every kind, and now and then (when `strange`)
// something rarer: a byte of any value, a CR inside a number, a lone sign.
std::string random_text(std::mt19937 &rng, std::size_t size, bool strange,
                        bool rare_long = false) {
  static const char *const separators[] = {" ",  "  ", "\t", "\r\n",   "\n",
                                           "\r", "\v", "\f", "\r\r\n", " \r "};
  std::string text;
  while (text.size() < size) {
    text += random_number(rng, rare_long);
    if (strange && rng() % 50 == 0) {
      switch (rng() % 5) {
      case 0:
        text += static_cast<char>(rng() % 256);
        break;
      case 1:
        text += "\r" + std::to_string(rng() % 100);
        break;
      case 2:
        text += std::string(1 + rng() % 3, '\r');
        break;
      case 3:
        text += " -\r\r" + std::to_string(rng() % 100);
        break;
      default:
        text += "-";
        break;
      }
    }
    text += separators[rng() % (sizeof separators / sizeof *separators)];
  }
  return text;
}

std::vector<std::size_t> random_pieces(std::mt19937 &rng) {
  switch (rng() % 3) {
  case 0:
    return {nq::number_reader::block_size};
  case 1:
    return {1 + rng() % 100, 1 + rng() % 1000, 1 + rng() % 70,
            65 + rng() % 200};
  default:
    return {1 + rng() % 5000, 1 + rng() % 5000};
  }
}

TEST_P(differential, random_inputs) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 400; ++round) {
    const bool strange = round % 2 == 1;
    const std::size_t size = round % 50 == 0 ? 600000 : 100 + rng() % 20000;
    const std::string text = random_text(rng, size, strange);
    const std::vector<std::size_t> pieces = random_pieces(rng);
    ASSERT_TRUE(same_on_both_paths(text, pieces, round % 3 == 0 ? 37 : 4096))
        << "round " << round;
  }
}

TEST_P(differential, random_inputs_with_rare_long_numbers) {
  std::mt19937 rng(20261223);
  for (int round = 0; round < 100; ++round) {
    const bool strange = round % 4 == 3;
    const std::size_t size = round % 20 == 0 ? 600000 : 100 + rng() % 60000;
    const std::string text = random_text(rng, size, strange, true);
    const std::vector<std::size_t> pieces = random_pieces(rng);
    ASSERT_TRUE(same_on_both_paths(text, pieces, round % 3 == 0 ? 37 : 4096))
        << "round " << round;
  }
}

// A block boundary at every offset around each of these, with the kernel
// at work before and after it.
TEST_P(differential, every_block_boundary_around_a_token) {
  const std::string tokens[] = {
      "-1",
      "+12345678",
      "123456789",
      "-\r5",
      "1\r2",
      "12\r\r34",
      "5-3",
      "-",
      "+ 5",
      "7\r",
      "\r\r\r\r-9",
      "0x10",
      // Two literals, so that the 5 is not read as a digit of the escape.
      "99\x1a" // NOLINT(bugprone-suspicious-missing-comma)
      "5",
      std::string(40, '9'),
      "12,13",
      "-\r\n5",
  };
  const std::string before = filler(130);
  const std::string after = filler(130);
  for (const std::string &token : tokens) {
    const std::string text = before + token + " " + after;
    for (std::size_t split = 1; split < text.size(); ++split)
      ASSERT_TRUE(same_on_both_paths(text, {split, text.size()}))
          << "token " << testing::PrintToString(token) << ", split at "
          << split;
  }
}

// Each token at every offset of the first 2200 bytes of a block, so that it
// falls at every place of a 64-byte window and across the edges of the
// AVX2 kernel's 1 KiB chunks, with numbers before it for the kernel to take.
TEST_P(differential, every_offset_of_a_window_and_a_chunk) {
  const std::string tokens[] = {
      "-1",
      "7\r",
      "\r\r5",
      "12\r\r\n",
      "-\r5",
      "+0",
      "-1234567",
      "+9999999",
      "12345678",
      "5-3",
      "1\r2",
      "-" + std::string(30, '8'),
      std::string(16, '9'),
      std::string(17, '9'),
      std::string(64, '2'),
      std::string(127, '4'),
      std::string(128, '5'),
      std::string(200, '6'),
  };
  const std::string numbers = filler(2300);
  const std::string after = filler(200);
  for (const std::string &token : tokens) {
    for (std::size_t at = 0; at < 2200; ++at) {
      std::string text = numbers.substr(0, at);
      if (at > 0)
        text.back() = ' ';
      text += token + " " + after;
      ASSERT_TRUE(
          same_on_both_paths(text, {text.size()}, at % 3 == 0 ? 37 : 4096))
          << "token " << testing::PrintToString(token) << " at " << at;
    }
  }
}

TEST_P(differential, long_runs_of_carriage_returns_and_digits) {
  for (const std::size_t run : {63u, 64u, 65u, 200u, 5000u, 300000u}) {
    const std::string returns(run, '\r');
    for (const std::string &text :
         {filler(100) + "1" + returns + "2 " + filler(100),
          filler(100) + "-" + returns + "5 " + filler(100),
          filler(100) + returns + filler(100),
          filler(100) + std::string(run, '7') + " " + filler(100)}) {
      ASSERT_TRUE(same_on_both_paths(text, {nq::number_reader::block_size}))
          << "run of " << run;
      ASSERT_TRUE(same_on_both_paths(text, {97, 4093})) << "run of " << run;
    }
  }
}

// Every byte value at every place in a stretch that holds each position
// class: before a number, after a sign, inside digits, right after digits,
// after a CR, in white space.
TEST_P(differential, every_byte_value_at_every_place) {
  const std::string before = filler(100);
  const std::string stretch = "  -12 +3456\r\n789 -\r5 12345678\t0 ";
  const std::string after = filler(100);
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at <= stretch.size(); ++at) {
      std::string text = before + stretch + after;
      text.insert(before.size() + at, 1, static_cast<char>(value));
      ASSERT_TRUE(same_on_both_paths(text, {text.size()}))
          << "byte " << value << " at " << at;
    }
  }
}

// Every kernel of the registry but the plain loop itself.
std::vector<const kernel *> kernels_but_plain() {
  std::vector<const kernel *> found;
  for (const kernel &k : nq::kernels::all())
    if (k.run != nullptr)
      found.push_back(&k);
  return found;
}

std::string kernel_name(const testing::TestParamInfo<const kernel *> &param) {
  return param.param->name;
}

INSTANTIATE_TEST_SUITE_P(kernels, differential,
                         testing::ValuesIn(kernels_but_plain()), kernel_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(differential);

} // namespace
