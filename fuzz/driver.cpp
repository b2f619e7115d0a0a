// Runs a libFuzzer-style target without libFuzzer: every seed file once, then random mutations of the seeds
// (bit flips, byte changes, truncation, duplication, splices) for a fixed number of runs with a fixed start value,
// so a failure is reproducible. A crash or sanitizer report ends the process non-zero.
#include <algorithm>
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

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> read_seeds(const std::filesystem::path& dir) {
  std::vector<Bytes> seeds;
  if (!std::filesystem::is_directory(dir)) return seeds;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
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

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::stol(argv[i] + 7);
    } else {
      auto more = read_seeds(argv[i]);
      seeds.insert(seeds.end(), more.begin(), more.end());
    }
  }
  if (seeds.empty()) seeds.push_back({});
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  std::mt19937_64 rng(0x7a11);
  for (long i = 0; i < runs; ++i) {
    const Bytes input = mutate(seeds, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu seeds, %ld mutated inputs, no crash\n", seeds.size(), runs);
  return 0;
}
