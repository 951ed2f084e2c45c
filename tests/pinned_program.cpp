// A test build of nqpack or nqwpack (NQ_PROGRAM_NAME, NQ_PROGRAM_WIDTH)
// whose reader takes the kernel that the environment's NQ_TEST_KERNEL names
// for every block, so that the shared cases meet each kernel of the build,
// where the shipped programs read a short table with the portable one.
// Unset, the choice is the shipped programs' own. A kernel that this
// processor does not run, or that its slice of a build for several kinds of
// processor does not hold, ends the run with status 77, which the tests
// take as skipped; reader_test checks that a build for one kind holds every
// kernel that it decided on.
#include "command/build.hpp"
#include "reader/kernels/kernel.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  const nq::program settings{NQ_PROGRAM_NAME, NQ_PROGRAM_WIDTH};
  const char *const chosen = std::getenv("NQ_TEST_KERNEL");
  if (chosen == nullptr)
    return nq::build_command(argc, argv, settings);
  for (const nq::kernels::kernel &way : nq::kernels::all()) {
    if (std::strcmp(way.name, chosen) != 0)
      continue;
    if (!way.runs_here()) {
      std::printf("this processor does not run the %s kernel\n", way.name);
      return 77;
    }
    return nq::build_command(argc, argv, settings, way);
  }
  std::printf("this build holds no kernel %s for this processor\n", chosen);
  return 77;
}
