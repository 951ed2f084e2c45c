// What a run may lack or share: memory, stack and standard descriptors, a
// disk that fills or fails, huge inputs, and locks and leases that others
// hold, also as root of a user namespace.
#include "hostile_support.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// With descriptors 0 and 1 closed and no /dev/null to open them on, the
// table must still not become descriptor 1, where the messages (more than
// one buffer of dots here) would go into it.
TEST_F(hostile, the_table_never_takes_a_standard_descriptor) {
  const std::string why = bare_root(at("root"));
  if (!why.empty())
    GTEST_SKIP() << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(100000);
  write_file(at("root/T.NQT"), numbers.text);
  launch how{"/nqpack", {"T"}};
  how.output = output_to::closed;
  how.new_root = "root";
  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(0));
  EXPECT_TRUE(read_file(at("root/T.NQB")) == numbers.table);
}

TEST_F(hostile, a_small_stack_is_enough) {
  if (nqtest::under_emulator())
    GTEST_SKIP() << "the emulator's own stack would be measured";
  write_file(at("T.NQT"), "1 2 3");
  write_file(at("T.NQB"), "old table");
  launch how{nqpack, {"T"}};
  how.limits = {{RLIMIT_STACK, 64 << 10}};
  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building() + "...\nDone !");
  EXPECT_TRUE(r.exited(0));
}

// From plenty of memory down to too little to start at all, every run
// either builds the table or says that memory ran out, keeping the old
// table: nothing aborts. A program whose C library is shared and one linked
// statically need different amounts to start, so both are tried.
class low_memory : public hostile {
protected:
  void expect_reported(const std::string &program) {
    write_file(at("T.NQT"), "1 2 3");
    const std::string no_memory =
        "File T.NQB cannot be created: Cannot allocate memory.\n";
    int reported = 0;
    for (rlim_t limit = 6 << 20; limit > (256 << 10); limit -= 8 << 10) {
      SCOPED_TRACE(limit);
      write_file(at("T.NQB"), "old table");
      launch how{program, {"T"}};
      how.limits = {{RLIMIT_AS, limit}};
      const nqtest::result r = run(how);
      EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
      if (r.exited(0)) {
        EXPECT_EQ(read_file(at("T.NQB")), "\x01\x02\x03");
        continue;
      }
      // The kernel or the dynamic loader could not start the program.
      if (r.out.empty() &&
          ((WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV) ||
           r.exited(127)))
        break;
      EXPECT_EQ(r.out, no_memory);
      EXPECT_TRUE(r.exited(1));
      EXPECT_EQ(read_file(at("T.NQB")), "old table");
      ++reported;
    }
    EXPECT_GT(reported, 0);
  }
};

TEST_F(low_memory, is_reported_by_the_program) {
  if (nqtest::under_emulator() || NQ_PROGRAMS_SANITIZED)
    GTEST_SKIP() << "the emulator's or the sanitizers' memory would be "
                    "limited";
  expect_reported(nqpack);
}

TEST_F(low_memory, is_reported_by_a_static_program) {
  if (nqtest::under_emulator() || nqpack_static.empty())
    GTEST_SKIP() << "only a static program's own memory can be limited";
  expect_reported(nqpack_static);
}

// A number text file beyond 4 GiB of offsets is read like any other, also
// by a 32-bit program.
TEST_F(hostile, a_number_text_file_larger_than_two_gigabytes) {
  write_file(at("T.NQT"), "1 2");
  if (::truncate(at("T.NQT").c_str(), off_t{3} << 30) != 0)
    GTEST_SKIP() << "no file of 3 GiB here: " << std::strerror(errno);
  // The rest of the file is a hole: NUL bytes, which are not a number.
  const nqtest::result r = run({nqpack, {"T"}});
  EXPECT_EQ(r.out, building() + "..\nT.NQT:1:4: not a number\n");
  EXPECT_TRUE(r.exited(1));
}

// Runs that finish at once and copy into the same table leave exactly one
// run's table.
TEST_F(copied_into, by_eight_runs_at_once) {
  constexpr int runs = 8;
  constexpr std::size_t count = 1u << 23;
  write_file(at("d/T.NQB"), "old table");
  std::vector<std::unique_ptr<nqtest::child>> programs;
  std::vector<int> writers;
  // Many dots: more than a pipe that nobody reads would hold.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (int i = 0; i < runs; ++i) {
    const fs::path r = at("r" + std::to_string(i));
    fs::create_directory(r);
    fs::permissions(r, fs::perms(0755));
    ASSERT_EQ(::mkfifo((r / "T.NQT").c_str(), 0644), 0);
    fs::create_symlink("../d/T.NQB", r / "T.NQB");
    launch how{nqpack, {"r" + std::to_string(i) + "/T"}};
    how.as_nobody = true;
    how.output = output_to::descriptor;
    how.output_descriptor = quiet;
    programs.push_back(std::make_unique<nqtest::child>(dir.path(), how));
    const int writer = nqtest::open_fifo_writer(r / "T.NQT");
    ASSERT_GE(writer, 0);
    writers.push_back(writer);
  }
  // Every run reads all of its numbers but the end, and then all of them
  // reach the end together.
  for (int i = 0; i < runs; ++i) {
    std::string text(2 * count, '\n');
    for (std::size_t k = 0; k < count; ++k)
      text[2 * k] = static_cast<char>('1' + i);
    ASSERT_EQ(
        ::write(writers[static_cast<std::size_t>(i)], text.data(), text.size()),
        static_cast<ssize_t>(text.size()));
  }
  for (const int writer : writers)
    ::close(writer);
  for (const auto &program : programs)
    EXPECT_EQ(program->wait(), 0);
  ::close(quiet);
  const std::string table = read_file(at("d/T.NQB"));
  ASSERT_EQ(table.size(), count);
  EXPECT_EQ(table, std::string(count, table[0]));
}

// Where the table is copied into the old one, a disk or quota that fills
// or an I/O error is found before a byte of the old table is changed.
struct copy_fault_case {
  const char *name;
  const char *disk;  // the tmpfs's size
  const char *fault; // of the seam's program, or nothing
  const char *reason;
};

const copy_fault_case copy_fault_cases[] = {
    {"full_disk", "1m", nullptr, "No space left on device"},
    {"full_disk_that_reserves_nothing", "1m", "fallocate:95",
     "No space left on device"},
    {"read_error_at_the_start", "16m", "copy-read:5", "Input/output error"},
    {"write_error_at_the_start", "16m", "copy-write:5", "Input/output error"},
};

void PrintTo(const copy_fault_case &c, std::ostream *os) { *os << c.name; }

class copy_fault : public hostile,
                   public testing::WithParamInterface<copy_fault_case> {};

TEST_P(copy_fault, leaves_the_old_table_as_it_was) {
  const copy_fault_case &c = GetParam();
  if (c.fault != nullptr && std::strncmp(c.fault, "fallocate:", 10) == 0)
    SKIP_IN_PORTABLE_BUILD("fallocate");
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  const small_disk disk(at("d"), std::string("size=") + c.disk + ",mode=01777");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  // Another user's table in a sticky directory, which the user nobody may
  // write but not replace; the numbers lie outside the small disk.
  std::string why;
  const std::string old(100000, 'o');
  ASSERT_TRUE(sticky(dir.path(), at("d/T.NQB"), old, &why)) << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(600000);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  const chosen_fault fault(c.fault);
  launch how{c.fault != nullptr ? nqpack_faults : nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      std::string("File d/T.NQB cannot be written: ") + c.reason + ".\n";
  EXPECT_TRUE(ends_with(r.out, message));
  EXPECT_TRUE(read_file(at("d/T.NQB")) == old);
  const names left = nqtest::names_in(at("d"));
  EXPECT_EQ(left, (names{"T.NQB", "T.NQT"}));
}

INSTANTIATE_TEST_SUITE_P(copies, copy_fault,
                         testing::ValuesIn(copy_fault_cases),
                         nqtest::by_case_name());

// Where the file system does not write a file's data before a rename that
// replaces another, the new table is written out first: a failure to do so
// leaves the old table, and nothing else.
TEST_F(hostile, a_table_not_written_out_does_not_replace_the_old_one) {
  if (!portable_build)
    GTEST_SKIP() << "Linux's file systems write the data before such a "
                    "rename; only the portable build writes it out itself";
  write_file(at("T.NQT"), "1 2");
  write_file(at("T.NQB"), "old");
  const chosen_fault fault("fsync:5");
  const nqtest::result r = run({nqpack_faults, {"T"}});
  EXPECT_EQ(r.out, building() + "..\nFile T.NQB cannot be written: "
                                "Input/output error.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("T.NQB")), "old");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// A reader that holds the old table's lock for ever makes the copy into it
// give up after a few seconds, with the old table as it was.
TEST_F(copied_into, gives_up_on_a_lock_held_for_ever) {
  write_file(at("d/T.NQB"), "old table");
  write_file(at("d/T.NQT"), "1 2");
  const int reader = ::open(at("d/T.NQB").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  ::close(reader);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") +
                       "..\nFile d/T.NQB cannot be written: Resource "
                       "temporarily unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("d/T.NQB")), "old table");
}

// The owner of a table that another user copies into holds a read lease
// on it and lets SIGIO pass unheeded: the run waits no longer than for a
// lock, and fails with the old table as it was.
TEST_F(copied_into, gives_up_on_a_lease_that_is_never_let_go) {
  write_file(at("d/T.NQB"), "old table");
  write_file(at("d/T.NQT"), "1 2");
  const lease_holder holder(at("d/T.NQB"), F_RDLCK);
  if (!holder.leased)
    GTEST_SKIP() << "no lease can be taken here";
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;
  how.timeout_ms = 30000;

  const nqtest::result r = run(how);
  EXPECT_EQ(r.out, building("d/T.NQT", "d/T.NQB") +
                       "..\nFile d/T.NQB cannot be written: Resource "
                       "temporarily unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("d/T.NQB")), "old table");
}

// The owner of a table holds a write lease on it and lets SIGIO pass
// unheeded: a run that would read its attributes to replace it waits no
// longer than for a lock, and fails before converting, the old table as it
// was.
TEST_F(hostile, a_write_lease_that_is_never_let_go_is_waited_for_no_longer) {
  write_file(at("T.NQB"), "old table");
  write_file(at("T.NQT"), "1 2");
  launch how{nqpack, {"T"}};
  how.timeout_ms = 30000;
  nqtest::result r{};
  {
    const lease_holder holder(at("T.NQB"), F_WRLCK);
    if (!holder.leased)
      GTEST_SKIP() << "no lease can be taken here";
    r = run(how);
  }
  // Read only once the holder has gone, as the read would wait for it too.
  EXPECT_EQ(r.out, "File T.NQB cannot be created: Resource temporarily "
                   "unavailable.\n");
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(read_file(at("T.NQB")), "old table");
  EXPECT_EQ(dir.names(), (names{"T.NQB", "T.NQT"}));
}

// Where the table is copied into the old one on a disk that cannot hold it
// (another user's table in a sticky directory), the copy starts only when
// it is sure to fit: on a file system that writes every block anew, where a
// reservation proves nothing; on one that reserves nothing, whose indirect
// blocks a count of the data blocks alone misses; and where a reservation
// fails, its blocks are given back.
struct full_disk_case {
  const char *name;
  const char *tool;
  const char *make;
  off_t image;
  std::size_t old_size;
  int new_size; // numbers in the new table
  // Free bytes once the old table is there, which must hold the new table
  // too, as it is written beside the old one before it is copied.
  unsigned long long left;
  // Whether the free space is told at once when a file goes (not on btrfs,
  // which frees the unnamed new table's blocks later).
  bool told_at_once;
};

const full_disk_case full_disk_cases[] = {
    {"copy_on_write", "mkfs.btrfs", "mkfs.btrfs -q -f", 256ll << 20, 3000000,
     3000000, 5000000, false},
    {"without_reservations", "mkfs.ext2", "mkfs.ext2 -q -F -b 1024 -m 0",
     8ll << 20, 3, 300000, (294ull + 296) * 1024, true},
    {"reservation_that_fails", "mkfs.ext4",
     "mkfs.ext4 -q -F -b 1024 -m 0 -O ^has_journal", 16ll << 20, 1000, 600000,
     900000, true},
};

void PrintTo(const full_disk_case &c, std::ostream *os) { *os << c.name; }

class full_disk : public hostile,
                  public testing::WithParamInterface<full_disk_case> {};

TEST_P(full_disk, leaves_the_old_table_and_the_free_space_as_they_were) {
  const full_disk_case &c = GetParam();
  SKIP_UNLESS_ROOT();
  open_to_all(dir.path());
  const loop_disk disk(at("d"), c.make, c.tool, c.image, "");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  std::string why;
  const std::string old(c.old_size, 'o');
  ASSERT_TRUE(sticky(dir.path(), at("d/T.NQB"), old, &why)) << why;
  const nqtest::ramp numbers = nqtest::byte_ramp(c.new_size);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  fill_to(at("d"), c.left);
  const unsigned long long before = free_bytes(at("d"));
  const blkcnt_t blocks = status_of(at("d/T.NQB")).st_blocks;
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      "File d/T.NQB cannot be written: No space left on device.\n";
  EXPECT_TRUE(ends_with(r.out, message));
  EXPECT_TRUE(read_file(at("d/T.NQB")) == old);
  // One block more at most: the block that ext4's tree of extents may have
  // grown while the reservation was made, which it keeps.
  struct statvfs fs = {};
  ::statvfs(at("d").c_str(), &fs);
  EXPECT_LE(status_of(at("d/T.NQB")).st_blocks * 512,
            blocks * 512 + static_cast<blkcnt_t>(fs.f_frsize));
  if (c.told_at_once) {
    EXPECT_GE(free_bytes(at("d")) + fs.f_frsize, before);
  }
}

INSTANTIATE_TEST_SUITE_P(copies, full_disk, testing::ValuesIn(full_disk_cases),
                         nqtest::by_case_name());

// Root of a user namespace (unshare -r, a rootless container) is an
// ordinary user to the disk: where the table is copied into (here in an
// append-only directory) on a file system that reserves nothing (ext2),
// the blocks that the file system keeps for root are not counted as room.
TEST_F(hostile, root_of_a_user_namespace_is_not_root_for_the_disk) {
  SKIP_IN_PORTABLE_BUILD("user namespaces, told by /proc/self/uid_map");
  SKIP_UNLESS_ROOT();
  // The emulator runs threads of its own, and a process with threads may
  // not enter a user namespace of its own.
  if (nqtest::under_emulator())
    GTEST_SKIP()
        << "a process under the emulator cannot enter a user namespace";
  open_to_all(dir.path());
  const loop_disk disk(at("d"), "mkfs.ext2 -q -F -b 1024 -m 10", "mkfs.ext2",
                       8ll << 20, "");
  if (!disk.made)
    GTEST_SKIP() << disk.why;
  ::chmod(at("d").c_str(), 0777);
  write_file(at("d/T.NQB"), "old");
  ASSERT_EQ(::chown(at("d/T.NQB").c_str(), nobody, nobody), 0);
  const nqtest::ramp numbers = nqtest::byte_ramp(300000);
  write_file(at("T.NQT"), numbers.text);
  fs::create_symlink("../T.NQT", at("d/T.NQT"));
  // Room for the new table beside the old one, and for a copy of it only
  // in the blocks kept for root.
  fill_to(at("d"), 400000);
  const append_only_directory append_only(at("d"));
  if (!append_only.made)
    GTEST_SKIP() << "directories cannot be made append-only here";
  launch how{nqpack, {"d/T"}};
  how.as_nobody = true;
  how.own_user_namespace = true;

  const nqtest::result r = run(how);
  EXPECT_TRUE(r.exited(1));
  const std::string message =
      "File d/T.NQB cannot be written: No space left on device.\n";
  EXPECT_TRUE(ends_with(r.out, message));
  EXPECT_TRUE(read_file(at("d/T.NQB")) == "old");
}
} // namespace
