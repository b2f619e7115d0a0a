// Runs a libFuzzer-style target without libFuzzer: every seed file once, then random mutations of the seeds
// (bit flips, byte changes, truncation, duplication, splices) for a fixed number of runs from a start value
// (--seed=N, fixed by default), so a failure is reproducible. Inputs stay within --max_len=N bytes, and about
// sixteen mutated inputs of a run repeat their tail up to a length drawn on a log scale up to that bound, so that
// a few reach a format's cap. Arguments are seed folders or single files; with --runs=0 the files are only
// replayed. A crash or sanitizer report ends the process non-zero and leaves the input that caused it in
// failure-<seed>-<run>.bin in the working folder.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The sanitizers' hook for a report that ends the process; absent from a build without them.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// GCC links UndefinedBehaviorSanitizer as a library of its own, which never calls the hook above: its reports
// abort instead, so that the SIGABRT handler below saves the input.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1"; }

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, kept where a dying process can still write it out.
struct Current {
  const Bytes* input = nullptr;
  std::uint64_t seed = 0;
  long run = -1;  // -1 while the seeds themselves run
} current;

void save_failing_input() {
  if (current.input == nullptr) return;
  char name[96];
  std::snprintf(name, sizeof name, "failure-%llu-%ld.bin", static_cast<unsigned long long>(current.seed), current.run);
  if (std::FILE* out = std::fopen(name, "wb")) {
    std::fwrite(current.input->data(), 1, current.input->size(), out);
    std::fclose(out);
    std::fprintf(stderr, "failing input written to %s (%zu bytes)\n", name, current.input->size());
  }
  current.input = nullptr;
}

// An abort (assertion, uncaught exception) that no sanitizer reports: save, then die as the signal says.
void on_abort(int signal) {
  save_failing_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void run_one(const Bytes& input) {
  current.input = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current.input = nullptr;
}

std::vector<Bytes> read_seeds(const std::filesystem::path& path) {
  std::vector<Bytes> seeds;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_regular_file(path)) files.push_back(path);
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  Bytes out = seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!out.empty()) out[rng() % out.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 3:
        out.insert(out.begin() + static_cast<long>(out.empty() ? 0 : rng() % out.size()),
                   static_cast<std::uint8_t>(rng()));
        break;
      case 4: {
        if (out.empty()) break;
        const std::size_t from = rng() % out.size();
        const std::size_t len = 1 + rng() % std::min<std::size_t>(16, out.size() - from);
        Bytes piece(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(from + len));
        out.insert(out.begin() + static_cast<long>(rng() % out.size()), piece.begin(), piece.end());
        break;
      }
      default: {
        const Bytes& other = seeds[rng() % seeds.size()];
        if (other.empty() || out.empty()) break;
        out.resize(rng() % out.size());
        out.insert(out.end(), other.begin() + static_cast<long>(rng() % other.size()), other.end());
        break;
      }
    }
  }
  return out;
}

void grow(Bytes& out, std::size_t max_len, std::mt19937_64& rng) {
  if (out.empty() || out.size() >= max_len) return;
  const double low = std::log(static_cast<double>(out.size()));
  const double high = std::log(static_cast<double>(max_len));
  const auto target =
      static_cast<std::size_t>(std::exp(low + (high - low) * std::uniform_real_distribution<double>(0, 1)(rng)));
  // The front (headers, lengths) stays as it was; the repeated tail makes many frames, records or elements.
  const Bytes tail(out.begin() + static_cast<long>(rng() % out.size()), out.end());
  while (out.size() + tail.size() <= target) out.insert(out.end(), tail.begin(), tail.end());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::size_t max_len = 65536;
  std::uint64_t seed = 0x7a11;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::stol(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--max_len=", 10) == 0) {
      max_len = std::stoull(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::stoull(argv[i] + 7);
    } else {
      auto more = read_seeds(argv[i]);
      seeds.insert(seeds.end(), more.begin(), more.end());
    }
  }
  if (seeds.empty()) seeds.push_back({});
  current.seed = seed;
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_failing_input);
  std::signal(SIGABRT, on_abort);
  for (const auto& input : seeds) run_one(input);
  std::mt19937_64 rng(seed);
  std::size_t longest = 0;
  for (long i = 0; i < runs; ++i) {
    current.run = i;
    Bytes input = mutate(seeds, rng);
    if (rng() % static_cast<std::uint64_t>(std::max(1L, runs / 16)) == 0) grow(input, max_len, rng);
    if (input.size() > max_len) input.resize(max_len);
    longest = std::max(longest, input.size());
    run_one(input);
  }
  std::printf("%zu seeds, %ld mutated inputs from seed %llu, no crash; the longest had %zu bytes\n", seeds.size(), runs,
              static_cast<unsigned long long>(seed), longest);
  return 0;
}
