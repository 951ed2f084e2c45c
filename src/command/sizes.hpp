// The build command's buffer sizes, which a platform may set at build time
// among its other settings (the reader's block size is the reader's own, in
// reader/reader.hpp). The defaults suit any machine with virtual memory:
// large blocks keep the calls to the system few, and pages that are never
// touched cost nothing. A DOS build, where code, data and stack share one
// 64 KiB segment, sets small ones.
#ifndef NQ_COMMAND_SIZES_HPP
#define NQ_COMMAND_SIZES_HPP

#include <cstddef>

namespace nq::sizes {

#ifndef NQ_OUTPUT_BLOCK
#define NQ_OUTPUT_BLOCK (256u << 10)
#endif
#ifndef NQ_MESSAGE_BUFFER
#define NQ_MESSAGE_BUFFER (64u << 10)
#endif
#ifndef NQ_BATCH
#define NQ_BATCH 4096u
#endif

// Bytes of the value table file written at a time.
constexpr std::size_t output_block = NQ_OUTPUT_BLOCK;
// Bytes of messages held before they are written to standard output.
constexpr std::size_t message_buffer = NQ_MESSAGE_BUFFER;
// Values taken from the reader at a time: few enough that the dots of one
// batch never wait long on a terminal.
constexpr std::size_t batch = NQ_BATCH;

static_assert(output_block >= 2 * batch, "a batch of words fits one block");

} // namespace nq::sizes

#endif
