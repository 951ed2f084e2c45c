// The buffer sizes, which a platform may set at build time among its other
// settings. The defaults suit any machine with virtual memory: large blocks
// keep the calls to the system few, and pages that are never touched cost
// nothing. A DOS build, where code, data and stack share one 64 KiB segment,
// sets small ones.
#ifndef NQ_COMMAND_SIZES_HPP
#define NQ_COMMAND_SIZES_HPP

#include <cstddef>

namespace nq::sizes {

#ifndef NQ_INPUT_BLOCK
#define NQ_INPUT_BLOCK (256u << 10)
#endif
#ifndef NQ_OUTPUT_BLOCK
#define NQ_OUTPUT_BLOCK (256u << 10)
#endif
#ifndef NQ_MESSAGE_BUFFER
#define NQ_MESSAGE_BUFFER (64u << 10)
#endif
#ifndef NQ_BATCH
#define NQ_BATCH 4096u
#endif

// Bytes of the number text file read at a time.
constexpr std::size_t input_block = NQ_INPUT_BLOCK;
// Bytes of the value table file written at a time.
constexpr std::size_t output_block = NQ_OUTPUT_BLOCK;
// Bytes of messages held before they are written to standard output.
constexpr std::size_t message_buffer = NQ_MESSAGE_BUFFER;
// Values taken from the reader at a time: few enough that the dots of one
// batch never wait long on a terminal.
constexpr std::size_t batch = NQ_BATCH;

static_assert(input_block >= 128, "the reader's kernels need 65 to 128 bytes");
static_assert(output_block >= 2 * batch, "a batch of words fits one block");

} // namespace nq::sizes

#endif
