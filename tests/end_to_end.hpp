// The start that the Linux programs' end-to-end test files share: the names
// of nqtest that they use, nqpack's path, and the fixture that gives each
// case a fresh directory to run the programs in. Each file includes it
// first, outside any namespace.
#ifndef NQ_TESTS_END_TO_END_HPP
#define NQ_TESTS_END_TO_END_HPP

#include "process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nqtest::building;
using nqtest::launch;
using nqtest::output_to;
using nqtest::read_file;
using nqtest::write_file;
using names = std::vector<std::string>;

const std::string nqpack = NQPACK_PATH;

class end_to_end : public testing::Test {
protected:
  // Runs a program to its end in the case's directory.
  nqtest::result run(const launch &how) { return nqtest::run(dir.path(), how); }
  fs::path at(const std::string &name) const { return dir.path() / name; }

  nqtest::temp_dir dir;
};

#endif
