// Throughput of the number reader alone, in memory, for every shape of
// table and every kernel that this build and processor run: bytes and
// numbers per second. The shapes are those of the whole-process benchmark
// (bench/compare.py --shapes), made here with a generator of their own.
#include "reader/reader.hpp"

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

struct shape {
  const char *name;
  long low, high;        // the numbers' range
  int digits;            // zero-padded or fixed width when not 0
  const char *before;    // written before each number
  const char *separator; // between the numbers of a line
  const char *line_end;  // after every `per_line` numbers; "" for one line
  int per_line;
};

const shape shapes[] = {
    {"mixed", -32768, 65535, 0, "", " ", "\r\n", 16},
    {"one-per-line", -32768, 65535, 0, "", "", "\r\n", 1},
    {"lf", -32768, 65535, 0, "", " ", "\n", 16},
    {"tabs", -32768, 65535, 0, "", "\t", "\r\n", 16},
    {"short", 0, 99, 0, "", " ", "\r\n", 16},
    {"digits8", 10000000, 99999999, 0, "", " ", "\r\n", 16},
    {"digits10", 1000000000, 4294967295, 0, "", " ", "\r\n", 16},
    {"digits19", 0, 0, 19, "", " ", "\r\n", 8},
    {"one-line", -32768, 65535, 0, "", " ", "", 0},
    {"negative", -32768, -1, 0, "", " ", "\r\n", 16},
    {"plus", 0, 65535, 0, "+", " ", "\r\n", 16},
    {"padded", 0, 65535, 5, "", " ", "\r\n", 16},
};

// About 16 MB of the shape.
std::string make_text(const shape &s) {
  std::mt19937_64 rng(12345);
  std::string text;
  for (int i = 1; text.size() < (16u << 20); ++i) {
    text += s.before;
    std::string number;
    if (s.low == s.high) {
      number += static_cast<char>('1' + rng() % 9);
      while (number.size() < static_cast<std::size_t>(s.digits))
        number += static_cast<char>('0' + rng() % 10);
    } else {
      const auto span = static_cast<unsigned long long>(s.high - s.low) + 1;
      number = std::to_string(s.low + static_cast<long>(rng() % span));
      if (s.digits != 0)
        number.insert(0, static_cast<std::size_t>(s.digits) - number.size(),
                      '0');
    }
    text += number;
    text += s.per_line != 0 && i % s.per_line == 0 ? s.line_end : s.separator;
  }
  return text;
}

void read_all(benchmark::State &state, const shape &s,
              const nq::kernels::kernel *way) {
  if (!way->runs_here()) {
    state.SkipWithError("this processor does not run the kernel");
    return;
  }
  const std::string text = make_text(s);
  std::vector<std::uint16_t> values(4096);
  std::vector<unsigned char> storage(nq::number_reader::storage_size);
  std::size_t count = 0;
  for (auto _ : state) {
    memory_source source(text);
    nq::number_reader reader(source, storage.data(), *way);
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

const int registered = [] {
  for (const shape &s : shapes)
    for (const nq::kernels::kernel &way : nq::kernels::all())
      benchmark::RegisterBenchmark(
          (std::string(s.name) + "/" + way.name).c_str(), read_all, s, &way);
  return 0;
}();

} // namespace

BENCHMARK_MAIN();
