// Fuzz target for the number text reader. The input's first bytes choose how
// the text is cut into blocks and how many values are asked for at a time;
// the rest is the text. Every outcome of every kernel that runs here must match
// the reference reader's.
#include "../reader_support.hpp"
#include "reference.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size < 2)
    return 0;
  // Byte 0: the batch size (low two bits) and how many piece sizes follow
  // (next three bits); each piece size byte gives 1 to 1786 bytes, and none
  // means one piece for the whole text.
  static const std::size_t batches[] = {1, 3, 37, 4096};
  const std::size_t batch = batches[data[0] & 3];
  const std::size_t count = (data[0] >> 2) & 7;
  if (size < 1 + count)
    return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count; ++i)
    pieces.push_back(data[1 + i] * std::size_t{7} + 1);
  const std::string text(reinterpret_cast<const char *>(data) + 1 + count,
                         size - 1 - count);
  if (pieces.empty())
    pieces.push_back(text.size() + 1);

  const std::string expected = nqtest::reference_outcomes(text);
  static const auto kernels = nqtest::running_kernels();
  for (const nq::kernels::kernel *way : kernels) {
    nqtest::pieces_source source(text, pieces);
    const std::string got = nqtest::outcomes(source, batch, way);
    if (got != expected) {
      std::fprintf(stderr,
                   "the %s kernel differs from the reference\n got: %.200s\n"
                   "want: %.200s\n",
                   way->name, got.c_str(), expected.c_str());
      std::abort();
    }
  }
  return 0;
}
