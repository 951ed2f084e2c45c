// The helpers that the systems' units share: each is pure, so that what
// the Windows and DOS programs rely on is shown here on the build machine.
#include "os/common.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using nq::os::common::directory_length;
using nq::os::common::patience;
using nq::os::common::unique_names;
using nq::os::common::with_crlf;
using nq::os::common::write_with_crlf;

// Names a parameterized case by its `name`.
struct by_case_name {
  // As a template it serves both `crlf_case` and `names_case`; googletest wants the names unique
  // within a suite and made of letters, digits and underscores.
  template <class info> std::string operator()(const info &i) const {
    return i.param.name;
  }
};

// `taken` counts bytes of `input`, `made` is the output: "a\nb\n" gives 4 taken but 6 made.
struct crlf_case {
  const char *name;
  std::string input;
  std::size_t capacity;
  std::string made;
  std::size_t taken;
};

// Taking stops once fewer than two bytes are free, even before an ordinary byte: "abcdef" with
// room for 4 gives "abc", since one free byte could not hold a pair.
const crlf_case crlf_cases[] = {
    {"empty", "", 8, "", 0},
    {"no_line_feed", "abc", 8, "abc", 3},
    {"line_feeds_between", "a\nb\n", 8, "a\r\nb\r\n", 4},
    {"carriage_return_kept_as_it_is", "a\r\nb", 8, "a\r\r\nb", 4},
    {"only_line_feeds", "\n\n\n", 6, "\r\n\r\n\r\n", 3},
    // A pair is never split: a line feed that does not fit waits whole.
    {"line_feed_waits_for_room", "ab\n", 3, "ab", 2},
    {"line_feed_after_odd_room", "a\n", 3, "a\r\n", 2},
    {"full_before_the_end", "abcdef", 4, "abc", 3},
    {"smallest_room", "\nx", 2, "\r\n", 1},
};

class crlf : public testing::TestWithParam<crlf_case> {};

TEST_P(crlf, takes_what_fits_and_expands_line_feeds) {
  const crlf_case &c = GetParam();
  // Bytes past the room must stay as they were.
  std::string out(c.capacity + 4, '#');
  // No case makes 99 bytes, so a call that leaves the count unset fails, even for empty input.
  std::size_t made = 99;
  const std::size_t taken =
      with_crlf(c.input.data(), c.input.size(), out.data(), c.capacity, &made);
  EXPECT_EQ(taken, c.taken);
  // A wrong count ends the case here, before it is used to cut the text to compare.
  ASSERT_EQ(made, c.made.size());
  EXPECT_EQ(out.substr(0, made), c.made);
  EXPECT_EQ(out.substr(c.capacity), "####");
}

INSTANTIATE_TEST_SUITE_P(cases, crlf, testing::ValuesIn(crlf_cases),
                         by_case_name());

TEST(write_with_crlf, hands_on_every_piece_in_order) {
  const std::string text = "1\n22\n\n333\n";
  // Two is the least room that holds a pair. The expanded text has 14 bytes, so even room for 12
  // needs more than one piece.
  for (std::size_t capacity = 2; capacity <= 12; ++capacity) {
    std::string piece(capacity, '\0');
    std::string written;
    const nq::os::error e = write_with_crlf(
        text.data(), text.size(), piece.data(), capacity,
        [&written, capacity](const char *p, std::size_t n) -> nq::os::error {
          // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
          // return an error.
          EXPECT_LE(n, capacity);
          EXPECT_GT(n, 0u);
          written.append(p, n);
          return 0;
        });
    EXPECT_EQ(e, 0);
    EXPECT_EQ(written, "1\r\n22\r\n\r\n333\r\n") << "room " << capacity;
  }
}

// With room for 4 each piece holds three letters: "abc", "def", "gh". The error thus comes with a
// piece still to go, and a third call would show that it was ignored.
TEST(write_with_crlf, stops_at_the_first_error) {
  const std::string text = "abcdefgh";
  char piece[4];
  int calls = 0;
  const nq::os::error e =
      write_with_crlf(text.data(), text.size(), piece, sizeof piece,
                      [&calls](const char *, std::size_t) -> nq::os::error {
                        return ++calls == 2 ? 28 : 0;
                      });
  EXPECT_EQ(e, 28);
  EXPECT_EQ(calls, 2);
}

TEST(write_with_crlf, writes_nothing_for_nothing) {
  char piece[4];
  int calls = 0;
  EXPECT_EQ(write_with_crlf("", 0, piece, sizeof piece,
                            [&calls](const char *, std::size_t) {
                              ++calls;
                              return nq::os::error{0};
                            }),
            0);
  EXPECT_EQ(calls, 0);
}

struct directory_case {
  const char *path;
  std::size_t length;
};

// The length includes the separator itself. Slash, backslash and the colon of a drive all count,
// whichever comes last: "a\b/c" gives 4.
const directory_case directory_cases[] = {
    {"", 0},
    {"SINE.NQB", 0},
    {"C:SINE.NQB", 2},
    {"A:\\TABLES\\SINE.NQB", 10},
    {"tables/sine.nqb", 7},
    {"a\\b/c", 4},
    {"\\\\?\\C:\\t\\x", 9},
    {"\\\\?\\UNC\\host\\share\\x", 19},
    {"dir\\", 4},
    {"\\x", 1},
};

TEST(directory_length, ends_after_the_last_separator) {
  for (const directory_case &c : directory_cases) {
    EXPECT_EQ(directory_length(c.path), c.length) << c.path;
    // Widened character by character, which suits these ASCII paths and keeps the expected length
    // the same.
    const std::wstring wide(c.path, c.path + std::string(c.path).size());
    EXPECT_EQ(directory_length(wide.c_str()), c.length) << c.path;
  }
}

// `base` must equal the number of characters in `digits`, and `count` is the length of the name.
struct names_case {
  const char *name;
  const char *digits;
  unsigned base;
  std::size_t count;
};

const names_case names_cases[] = {
    {"posix", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     62, 6},
    {"windows", "0123456789abcdef", 16, 8},
    {"dos", "0123456789ABCDEF", 16, 6},
};

class names : public testing::TestWithParam<names_case> {};

// Chance alone would not pass: six hexadecimal digits give 16,777,216 names, and 20,000 random
// draws would repeat about twelve times. The sequence itself has to avoid repeats.
TEST_P(names, never_repeat_within_a_run_and_keep_to_their_digits) {
  const names_case &c = GetParam();
  for (const std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x9E3779B9u}) {
    unique_names sequence(seed);
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
      // '#' is in no digit set, so it shows both a write past the end and a position left
      // unwritten.
      std::string name(c.count + 1, '#');
      sequence.next(name.data(), c.count, c.digits, c.base);
      ASSERT_EQ(name.back(), '#') << "wrote past the name";
      name.pop_back();
      ASSERT_EQ(name.find_first_not_of(c.digits), std::string::npos) << name;
      ASSERT_TRUE(seen.insert(name).second)
          << name << " again after " << i << " names, seed " << seed;
    }
  }
}

TEST_P(names, depend_on_the_seed) {
  const names_case &c = GetParam();
  std::set<std::string> first;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    // The product wraps at 32 bits; as the factor is odd, the 1000 seeds stay distinct while
    // spreading over the range.
    unique_names sequence(seed * 2654435761u);
    std::string name(c.count, '#');
    sequence.next(name.data(), c.count, c.digits, c.base);
    first.insert(name);
  }
  EXPECT_EQ(first.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(systems, names, testing::ValuesIn(names_cases),
                         by_case_name());

TEST(patience_pauses, grow_to_half_a_second_for_about_six_seconds) {
  patience p;
  std::vector<std::uint32_t> pauses;
  // Zero marks the end. The bound of 100 makes a sequence that never ends fail the comparison
  // instead of hanging.
  for (std::uint32_t pause = p.next_pause(); pause != 0 && pauses.size() < 100;
       pause = p.next_pause())
    pauses.push_back(pause);
  std::vector<std::uint32_t> expected = {10, 20, 40, 80, 160, 320};
  // Doubling 320 would give 640, so the cap of 500 takes over: 630 + 11 * 500 = 6130 ms in all.
  expected.insert(expected.end(), 11, 500);
  EXPECT_EQ(pauses, expected);
  // Once spent, it stays spent.
  EXPECT_EQ(p.next_pause(), 0u);
  EXPECT_EQ(p.next_pause(), 0u);
}

// The count of pauses belongs to the object: the third pause of one is 40 while a new one still
// begins at 10.
TEST(patience_pauses, start_afresh_for_each_call) {
  patience first;
  first.next_pause();
  first.next_pause();
  EXPECT_EQ(first.next_pause(), 40u);
  EXPECT_EQ(patience().next_pause(), 10u);
}

} // namespace
