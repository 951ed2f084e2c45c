/*
 * Runs the shared build command with two-byte elements, returning its exit status.
 */
#include "command/build.hpp"

int main(int argc, char **argv) {
  return nq::build_command(argc, argv, {"nqwpack", 2});
}
