// The table build command: everything that nqpack and nqwpack do, from the
// command line to the closing message.
#ifndef NQ_COMMAND_BUILD_HPP
#define NQ_COMMAND_BUILD_HPP

namespace nq {

namespace kernels {
struct kernel;
}

// The two fixed settings that set one program apart from the other.
struct program {
  const char *name; // as the usage line gives it
  unsigned width;   // bytes in each element of the table: 1 or 2
};

// Builds STEM.NQB from STEM.NQT, STEM being the one argument in `argv`, and
// reports on standard output; a lone --help, -h or --version (and /? on
// Windows and DOS) prints the usage or the version instead. Returns the exit
// status: 0 after "Done !", the usage or the version, 2 after the syntax
// line, 1 after every other ending.
int build_command(int argc, char **argv, const program &settings);
// The same with the reader's kernel pinned to `way`, an entry of the
// registry that runs here, for every block: the test builds' way to run each
// case on each kernel.
int build_command(int argc, char **argv, const program &settings,
                  const kernels::kernel &way);

} // namespace nq

#endif
