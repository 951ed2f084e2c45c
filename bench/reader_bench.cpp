// Throughput of the number reader alone, in memory, on both of its paths:
// bytes and numbers per second for short, mixed and long numbers, with CR LF
// line ends and with LF alone.
#include "table/reader.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Hands out the same text again and again, a block at a time.
class memory_source final : public nq::byte_source {
public:
  explicit memory_source(const std::string &text) : text_(text) {}
  long read(unsigned char *buffer, std::size_t capacity, int *) override {
    const std::size_t n = std::min(capacity, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

private:
  const std::string &text_;
  std::size_t at_ = 0;
};

enum class numbers { short_ones, mixed, long_ones };

// About 16 MB of numbers, 16 to a line.
std::string make_text(numbers kind, bool carriage_returns) {
  std::mt19937 rng(12345);
  std::string text;
  for (std::size_t i = 0; text.size() < (16u << 20); ++i) {
    long value = 0;
    switch (kind) {
    case numbers::short_ones:
      value = static_cast<long>(rng() % 100);
      break;
    case numbers::mixed:
      value = static_cast<long>(rng() % 98304) - 32768;
      break;
    case numbers::long_ones:
      value = static_cast<long>(rng() % 4000000000u);
      break;
    }
    text += std::to_string(value);
    text += i % 16 == 15 ? (carriage_returns ? "\r\n" : "\n") : " ";
  }
  return text;
}

void read_all(benchmark::State &state, numbers kind, bool carriage_returns,
              nq::number_reader::path path) {
  const std::string text = make_text(kind, carriage_returns);
  std::vector<std::uint16_t> values(4096);
  std::vector<unsigned char> storage(nq::number_reader::storage_size);
  std::size_t count = 0;
  for (auto _ : state) {
    memory_source source(text);
    nq::number_reader reader(source, storage.data(), path);
    nq::read_result r{};
    do {
      r = reader.read(values.data(), values.size());
      count += r.count;
      benchmark::DoNotOptimize(values.data());
    } while (r.state == nq::status::more);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(text.size()));
  state.counters["numbers"] = benchmark::Counter(static_cast<double>(count),
                                                 benchmark::Counter::kIsRate);
}

using path = nq::number_reader::path;

BENCHMARK_CAPTURE(read_all, short_crlf_fast, numbers::short_ones, true,
                  path::fast);
BENCHMARK_CAPTURE(read_all, mixed_crlf_fast, numbers::mixed, true, path::fast);
BENCHMARK_CAPTURE(read_all, mixed_lf_fast, numbers::mixed, false, path::fast);
BENCHMARK_CAPTURE(read_all, long_crlf_fast, numbers::long_ones, true,
                  path::fast);
BENCHMARK_CAPTURE(read_all, short_crlf_plain, numbers::short_ones, true,
                  path::plain);
BENCHMARK_CAPTURE(read_all, mixed_crlf_plain, numbers::mixed, true,
                  path::plain);
BENCHMARK_CAPTURE(read_all, mixed_lf_plain, numbers::mixed, false, path::plain);
BENCHMARK_CAPTURE(read_all, long_crlf_plain, numbers::long_ones, true,
                  path::plain);

} // namespace

BENCHMARK_MAIN();
