// Throughput of the number reader alone, in memory, for every shape of
// table and every kernel that this build and processor run: bytes and
// numbers per second. The shapes are those of the whole-process benchmark
// (bench/compare.py --shapes), read from the same file, bench/shapes.txt,
// and made here with a generator of their own.
#include "reader/reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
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

// A shape of bench/shapes.txt, the file that the whole-process benchmark's
// generator reads too.
struct shape {
  std::string name;
  std::string low, high;      // the numbers' range, as written there
  std::size_t digits = 0;     // zero-padded to this width when not 0
  std::string before;         // written before each number
  std::string separator;      // between the numbers of a line
  std::string line_end;       // after every `per_line` numbers
  unsigned long per_line = 0; // 0: the whole text one line
};

std::vector<shape> read_shapes() {
  std::ifstream in(NQ_BENCH_SHAPES);
  if (!in) {
    std::fprintf(stderr, "reader_bench: %s cannot be read\n", NQ_BENCH_SHAPES);
    std::exit(2);
  }
  std::vector<shape> found;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    shape s;
    std::string separator, line_end, form;
    words >> s.name >> s.low >> s.high >> s.per_line >> separator >> line_end >>
        form;
    s.separator = separator == "tab" ? "\t" : " ";
    s.line_end = line_end == "crlf" ? "\r\n" : line_end == "lf" ? "\n" : "";
    if (line_end == "none")
      s.per_line = 0;
    if (form == "+")
      s.before = "+";
    else if (form.size() > 1 && form[0] == '0')
      s.digits = std::stoul(form.substr(1));
    found.push_back(s);
  }
  return found;
}

// About 16 MB of the shape. A range beyond 64-bit signed numbers is made
// digit by digit, as many as its top has, the first of them not 0.
std::string make_text(const shape &s) {
  std::mt19937_64 rng(12345);
  const long long low = std::stoll(s.low);
  const bool by_digits = s.high.size() >= 19 && s.high > "9223372036854775807";
  const long long high = by_digits ? 0 : std::stoll(s.high);
  std::string text;
  for (unsigned long i = 1; text.size() < (16u << 20); ++i) {
    text += s.before;
    std::string number;
    if (by_digits) {
      number += static_cast<char>('1' + rng() % 9);
      while (number.size() < s.high.size())
        number += static_cast<char>('0' + rng() % 10);
    } else {
      const auto span = static_cast<unsigned long long>(high - low) + 1;
      number = std::to_string(low + static_cast<long long>(rng() % span));
      if (s.digits != 0)
        number.insert(0, s.digits - number.size(), '0');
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
  static const std::vector<shape> shapes = read_shapes();
  for (const shape &s : shapes)
    for (const nq::kernels::kernel &way : nq::kernels::all())
      benchmark::RegisterBenchmark((s.name + "/" + way.name).c_str(), read_all,
                                   s, &way);
  return 0;
}();

} // namespace

BENCHMARK_MAIN();
