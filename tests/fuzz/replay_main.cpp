// Replays saved inputs through the fuzz target without libFuzzer, so that
// every normal build checks the seed corpus and every input that ever failed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each argument names a file or a directory, and a directory gives its own regular files, not
// those of its subdirectories. Every file is read whole and passed to the fuzz target in this same
// process, so an abort there ends the replay at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    // Names that begin with README are left out here, but not when given directly as an argument.
    if (fs::is_directory(argv[i])) {
      for (const fs::directory_entry &e : fs::directory_iterator(argv[i]))
        if (e.is_regular_file() &&
            e.path().filename().string().rfind("README", 0) != 0)
          files.push_back(e.path());
    } else {
      files.emplace_back(argv[i]);
    }
    for (const fs::path &file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>()};
      // Reading through the buffer iterators leaves the stream's state alone, so this catches a
      // file that did not open.
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(
          reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  // With no arguments or only empty directories the result is 1, so a run that checked nothing
  // does not pass.
  return replayed > 0 ? 0 : 1;
}
