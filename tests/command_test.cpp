// nqpack and nqwpack end to end: the real binaries, run in a fresh directory.
#include "end_to_end.hpp"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h> // makedev, which other systems have in sys/types.h
#endif
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string nqwpack = NQWPACK_PATH;

unsigned mode_of(const fs::path &file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

class command : public end_to_end {
protected:
  using end_to_end::run;
  nqtest::result run(const std::string &program,
                     const std::vector<std::string> &args = {"T"}) {
    return run(launch{program, args});
  }
};

TEST_F(command, help_fits_a_screen_of_80_columns) {
  for (const std::string &program : {nqpack, nqwpack}) {
    const std::string out = run(program, {"--help"}).out;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1)
      EXPECT_LT(end - start, 80u) << out.substr(start, end - start);
  }
}

TEST_F(command, a_stem_given_by_its_whole_path) {
  fs::create_directory(at("sub"));
  write_file(at("sub/T.NQT"), "7");
  const std::string stem = (dir.path() / "sub/T").string();
  const nqtest::result r = run(nqpack, {stem});
  EXPECT_EQ(r.out, building(stem + ".NQT", stem + ".NQB") + ".\nDone !");
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(read_file(at("sub/T.NQB")), "\x07");
}

TEST_F(command, lower_case_extensions_when_no_upper_case_file_exists) {
  write_file(at("t.nqt"), "1 2");
  const nqtest::result lower = run(nqpack, {"t"});
  EXPECT_EQ(lower.out, building("t.nqt", "t.nqb") + "..\nDone !");
  EXPECT_EQ(read_file(at("t.nqb")), "\x01\x02");

  write_file(at("t.NQT"), "3");
  const nqtest::result upper = run(nqpack, {"t"});
  EXPECT_EQ(upper.out, building("t.NQT", "t.NQB") + ".\nDone !");
  EXPECT_EQ(read_file(at("t.NQB")), "\x03");
  EXPECT_EQ(read_file(at("t.nqb")), "\x01\x02");
}

TEST_F(command, a_table_that_cannot_be_created) {
  write_file(at("T.NQT"), "1");
  fs::create_directory(at("T.NQB"));
  const nqtest::result r = run(nqpack);
  EXPECT_EQ(r.out, "File T.NQB cannot be created: Is a directory.\n");
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

TEST_F(command, a_table_the_user_may_not_write_is_refused) {
  write_file(at("T.NQT"), "1");
  write_file(at("T.NQB"), "read-only table");
  fs::permissions(at("T.NQB"), fs::perms::owner_read | fs::perms::group_read |
                                   fs::perms::others_read);
  launch how{nqpack, {"T"}};
  if (::geteuid() == 0) {
    // Root may write anything; the check is made as an ordinary user.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(at("T.NQT"), fs::perms::all);
    how.as_nobody = true;
  }
  const nqtest::result r = nqtest::run(dir.path(), how);
  EXPECT_EQ(r.out, "File T.NQB cannot be created: Permission denied.\n");
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(read_file(at("T.NQB")), "read-only table");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// The device nodes are the test's own, in its own directory, so that no
// mistake can ever write over the system's /dev/full or /dev/null.
bool make_device(const fs::path &file, unsigned minor) {
  return ::mknod(file.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Once the build has failed, nothing more is written, so that a full disk
// cannot hide the real reason.
TEST_F(command, a_failed_write_is_reported_and_is_no_success) {
  if (!make_device(at("T.NQB"), 7))
    GTEST_SKIP() << "device nodes cannot be made here";
  const std::pair<std::string, std::string> runs[] = {
      {"1 2 3",
       "...\nFile T.NQB cannot be written: No space left on device.\n"},
      {"1 2 x", "..\nT.NQT:1:5: not a number\n"},
  };
  for (const auto &[text, message] : runs) {
    SCOPED_TRACE(text);
    write_file(at("T.NQT"), text);
    const nqtest::result r = run(nqwpack);
    EXPECT_EQ(r.out, building() + message);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
  }
}

TEST_F(command, a_device_is_written_in_place) {
  write_file(at("T.NQT"), "1 2 3");
  if (!make_device(at("T.NQB"), 3))
    GTEST_SKIP() << "device nodes cannot be made here";
  const nqtest::result r = run(nqpack);
  EXPECT_EQ(r.out, building() + "...\nDone !");
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_TRUE(fs::is_character_file(at("T.NQB")));
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

TEST_F(command, the_file_size_limit_is_a_write_failure) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += std::to_string(i) + "\r\n";
  write_file(at("T.NQT"), text);
  write_file(at("T.NQB"), "old table");
  launch how{nqwpack, {"T"}};
  how.file_size_limit = 4096;
  const nqtest::result r = nqtest::run(dir.path(), how);
  EXPECT_EQ(r.out, building() + std::string(5000, '.') +
                       "\nFile T.NQB cannot be written: File too large.\n");
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(read_file(at("T.NQB")), "old table");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

TEST_F(command, a_failed_read_is_reported) {
  // Reading a process's own memory at address 0 fails with EIO.
  fs::create_symlink("/proc/self/mem", at("T.NQT"));
  const nqtest::result r = run(nqpack);
  EXPECT_EQ(r.out,
            building() + "\nFile T.NQT cannot be read: Input/output error.\n");
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(dir.names(), names{"T.NQT"});
}

TEST_F(command, a_link_at_the_table_is_kept_and_its_target_replaced) {
  write_file(at("T.NQT"), "1 2");
  fs::create_directory(at("real"));
  write_file(at("real/table.bin"), "old table");
  fs::permissions(at("real/table.bin"), fs::perms(0640));
  fs::create_symlink("real/table.bin", at("T.NQB"));
  fs::create_symlink("real/new.bin", at("N.NQB"));
  fs::copy_file(at("T.NQT"), at("N.NQT"));

  EXPECT_EQ(run(nqpack).exit_code(), 0);
  EXPECT_EQ(run(nqpack, {"N"}).exit_code(), 0);

  EXPECT_TRUE(fs::is_symlink(at("T.NQB")));
  EXPECT_EQ(read_file(at("real/table.bin")), "\x01\x02");
  EXPECT_EQ(mode_of(at("real/table.bin")), 0640u);
  EXPECT_TRUE(fs::is_symlink(at("N.NQB")));
  EXPECT_EQ(read_file(at("real/new.bin")), "\x01\x02");
  EXPECT_EQ(dir.names(), (names{"N.NQB", "N.NQT", "T.NQB", "T.NQT", "real"}));
}

TEST_F(command, permissions_of_a_replaced_table_are_kept) {
  write_file(at("T.NQT"), "1");
  write_file(at("T.NQB"), "old");
  fs::permissions(at("T.NQB"), fs::perms(0604));
  EXPECT_EQ(run(nqpack).exit_code(), 0);
  EXPECT_EQ(mode_of(at("T.NQB")), 0604u);

  write_file(at("N.NQT"), "1");
  launch how{nqpack, {"N"}};
  how.umask = 027;
  EXPECT_EQ(nqtest::run(dir.path(), how).exit_code(), 0);
  EXPECT_EQ(mode_of(at("N.NQB")), 0640u);
}

TEST_F(command, a_closed_standard_output_does_not_stop_the_build) {
  write_file(at("T.NQT"), "1 2 3");
  write_file(at("T.NQB"), "old");
  launch how{nqwpack, {"T"}};
  how.output = output_to::closed_pipe;
  const nqtest::result r = nqtest::run(dir.path(), how);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(read_file(at("T.NQB")), std::string("\x01\0\x02\0\x03\0", 6));
}

// With descriptors 0 and 1 closed, the table must not become descriptor 1,
// where the messages (more than one buffer of dots here) would go into it.
TEST_F(command, a_program_started_without_standard_input_and_output) {
  const nqtest::ramp numbers = nqtest::byte_ramp(100000);
  write_file(at("T.NQT"), numbers.text);
  launch how{nqpack, {"T"}};
  how.output = output_to::closed;
  const nqtest::result r = nqtest::run(dir.path(), how);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_TRUE(read_file(at("T.NQB")) == numbers.table);
}

TEST_F(command, dots_show_on_a_terminal_while_the_input_is_still_open) {
  ASSERT_EQ(::mkfifo(at("T.NQT").c_str(), 0600), 0);
  launch how{nqpack, {"T"}};
  how.output = output_to::terminal;
  nqtest::child program(dir.path(), how);
  const int writer = nqtest::open_fifo_writer(at("T.NQT"));
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "1 2 3\n", 6), 6);
  // The terminal turns each line end into CR LF.
  const std::string early = "Building file T.NQT into file T.NQB ...\r\n...";
  EXPECT_EQ(program.read_until(early), early);
  ASSERT_EQ(::write(writer, "4", 1), 1);
  ::close(writer);
  EXPECT_EQ(program.read_all(), early + ".\r\nDone !");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03\x04");
}

// Names reach a terminal with their control bytes escaped, so that a stem
// cannot set the window's title, clear the screen or forge a line of its
// own; a pipe gets them exactly as they are, so that logs stay byte-exact.
TEST_F(command, names_are_escaped_on_a_terminal_only) {
  struct name_case {
    std::string stem;
    std::string shown; // on a terminal
  };
  const name_case cases[] = {
      {"a\033]0;owned\007b", "a\\033]0;owned\\ab"},
      {"x\nDone !", "x\\nDone !"},
      {"c\x9b"
       "2J",
       "c\\x9b2J"},
      {"d\x7f\x01\t", "d\\177\\001\\t"},
      // Characters of UTF-8 stay, even one whose second byte is from 128 to
      // 159; such a byte after a lead byte that starts no character does not.
      {"\xc3\xa9t\xc2\x85\xe2\x82\x9b", "\xc3\xa9t\xc2\x85\xe2\x82\x9b"},
      {"e\xe2\x9bx\xed\xa0\x80", "e\xe2\\x9bx\xed\xa0\\x80"},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.shown);
    write_file(at(c.stem + ".NQT"), "1");
    launch how{nqpack, {c.stem}};
    how.output = output_to::terminal;
    const nqtest::result shown = nqtest::run(dir.path(), how);
    EXPECT_EQ(shown.out, "Building file " + c.shown + ".NQT into file " +
                             c.shown + ".NQB ...\r\n.\r\nDone !");
    EXPECT_EQ(read_file(at(c.stem + ".NQB")), "\x01");
    const nqtest::result piped = nqtest::run(dir.path(), {nqpack, {c.stem}});
    EXPECT_EQ(piped.out,
              building(c.stem + ".NQT", c.stem + ".NQB") + ".\nDone !");

    // A message of failure shows the name the same way.
    fs::remove(at(c.stem + ".NQT"));
    const nqtest::result missing = nqtest::run(dir.path(), how);
    EXPECT_EQ(missing.out, "File " + c.shown + ".NQT not found.\r\n");
  }
}

// A round trip through od, which nobody here wrote: the bytes of a real
// binary file, written out as numbers, come back unchanged.
TEST_F(command, od_round_trip_of_a_binary_file) {
  std::string bytes = read_file(nqpack);
  bytes.resize(bytes.size() & ~std::size_t{1});
  write_file(at("data.bin"), bytes);
  struct trip {
    const char *od;
    const char *line_end_filter;
    std::string program;
  };
  for (const trip &t :
       {trip{"od -An -v -tu1", "cat", nqpack},
        trip{"od -An -v -td1", "sed 's/$/\r/'", nqpack},
        trip{"od -An -v --endian=little -tu2", "cat", nqwpack}}) {
    SCOPED_TRACE(t.od);
    const std::string make = "cd '" + dir.path().string() + "' && " + t.od +
                             " data.bin | " + t.line_end_filter + " > T.NQT";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const nqtest::result r = run(t.program);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(read_file(at("T.NQB")) == bytes);
  }
}

} // namespace
