// Every decoder of peer input, on inputs growing four times a step up to the largest its caller lets through: the
// time per byte and the peak of memory allocated per byte while decoding. Time should grow with the input, so a
// step that takes more than five times the previous one is marked. A step is judged by its time per byte, four times
// over, so that inputs whose sizes are not exactly four times apart (frames and entries come in whole units) are
// judged as if they were. Reports, never fails.
//
// Each size is decoded once to warm up and count memory, then timed at least five times and for at least half a
// second. Time is the thread's CPU time, so that a run the scheduler set aside for others does not count what it
// waited; the median is reported, the fastest beside it, with the share of a core the median run had over its
// wall-clock time, its page faults per MiB, and the machine's load around each row. Memory is what operator new (and
// the XML parser's allocator) handed out beyond what was live before the decode. Inputs are built, and cut into frames
// or segments, before the clock starts; the HTTP/2 rows read a prepared byte stream through one coroutine per decode.
// Where every frame or segment is alike, one block of them is prepared and sent again, so the input stays in the
// caches as a socket's freshly read bytes would, and a row measures the decoder rather than the walk over a cold
// input.
//
// These warm runs follow one another, so a small input and the memory of its result stay in the caches and freed
// heap is reused without page faults, while a large input no longer fits the caches and its results land on fresh
// pages (each row runs in a process of its own, so what it reuses is only what its own sizes left): a warm step across
// the caches' size shows the machine's memory as much as the decoder. The cold columns time every size from the same
// state instead: after the input is handed over and before the clock starts, the caches are emptied (a buffer four
// times the largest cache is read) and freed heap is handed back to the system, so each run reads its input from memory
// and writes its results to fresh pages, as the first large message after an idle spell does (the rows that send one
// block again read it from memory only the first time). The median of a few such runs is reported, with its page faults
// per MiB and its own step. The last column sets the warm median against the cold one: it stays low while the warm runs
// find their input and memory in the caches and reuse warm heap, and rises towards 1 at the step where they no longer
// do, so a warm step over the mark that the machine's memory makes shows there, beside the sizes of the caches at the
// head of the table.
//
// Beside the times stand the instructions of one decode of each size, per byte and their own step. Virtual machines
// often keep the processor's counters from programs, so they are counted by running the decode once more under
// callgrind (when valgrind is installed), which counts every instruction the program executes, none of the kernel's,
// the same on every run and whatever the caches hold: a row whose instructions per byte stay flat does the same
// work per byte at every size, and a time step over the mark beside them is the machine's memory. The C library
// copies a block by a method chosen by its size (vector moves, a string instruction callgrind counts per byte,
// stores past the caches), so a row that mostly copies steps in instructions where the method changes.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/connection.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/remote_pairing/tlv.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/http2/http2.h"
#include "quorlet/xpc/xpc.h"
#include "support/allocation_counter.h"
#include "velmoor/tcp_engine.h"

namespace {

using namespace testsupport::allocations;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// One prepared input: its size and the decode of it (false when it failed, which is reported). `before`, when
// set, runs ahead of each decode and outside its time: it hands a decoder that takes its input over a fresh one.
struct Case {
  std::size_t bytes = 0;
  std::function<bool()> decode;
  std::function<void()> before;
};

struct Row {
  const char* name;
  std::size_t cap;                                // the largest input the decoder's caller lets through
  std::function<Case(std::size_t size)> prepare;  // an input of at most `size` bytes
};

// A decoder taking its bytes from a buffer built before the decode.
Case decoding(Bytes input, std::function<bool(const Bytes&)> decode) {
  auto held = std::make_shared<const Bytes>(std::move(input));
  return {held->size(), [held, decode = std::move(decode)] { return decode(*held); }, {}};
}

// A decoder taking its input over, as its caller hands it the bytes it read: each decode gets a copy of the input
// made before its clock starts.
Case taking(Bytes input, std::function<bool(Bytes&&)> decode) {
  auto held = std::make_shared<const Bytes>(std::move(input));
  auto fresh = std::make_shared<Bytes>();
  return {held->size(), [fresh, decode = std::move(decode)] { return decode(std::move(*fresh)); },
          [held, fresh] { *fresh = *held; }};
}

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of this thread
  long faults = 0;  // minor page faults
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long thread_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

Sample clocked(const Case& c) {
  const long faults = thread_faults();
  const double cpu = thread_cpu_seconds();
  const auto start = Clock::now();
  c.decode();
  return {std::chrono::duration<double>(Clock::now() - start).count(), thread_cpu_seconds() - cpu,
          thread_faults() - faults};
}

Sample timed(const Case& c) {
  if (c.before) c.before();
  return clocked(c);
}

// A data cache of the first core as the kernel describes it.
struct Cache {
  int level = 0;
  std::size_t bytes = 0;
  std::string shared_with;  // the cores that share it, as a list such as "0-14"
};

std::vector<Cache> data_caches() {
  std::vector<Cache> out;
  for (int index = 0;; ++index) {
    const std::string dir = fmt::format("/sys/devices/system/cpu/cpu0/cache/index{}/", index);
    std::ifstream size_file(dir + "size"), level_file(dir + "level"), type_file(dir + "type"),
        shared_file(dir + "shared_cpu_list");
    Cache cache;
    std::size_t amount = 0;
    char unit = 0;
    std::string type;
    if (!(size_file >> amount >> unit) || !(level_file >> cache.level)) break;
    cache.bytes = amount * (unit == 'M' ? MiB : KiB);
    type_file >> type;
    shared_file >> cache.shared_with;
    if (type != "Instruction") out.push_back(cache);
  }
  return out;
}

// The largest cache of the first core, or 32 MiB when the kernel does not describe its caches.
std::size_t largest_cache_bytes() {
  std::size_t largest = 0;
  for (const Cache& cache : data_caches()) largest = std::max(largest, cache.bytes);
  return largest != 0 ? largest : 32 * MiB;
}

// Reading a buffer several times the largest cache, a line at a time, pushes out all a decode left there.
void empty_caches() {
  static const Bytes filler(4 * largest_cache_bytes(), 1);
  unsigned sum = 0;
  for (std::size_t at = 0; at < filler.size(); at += 64) sum += filler[at];
  benchmark::DoNotOptimize(sum);
}

Sample timed_cold(const Case& c) {
  if (c.before) c.before();
  malloc_trim(0);
  empty_caches();
  return clocked(c);
}

std::vector<Sample> sorted_by_cpu(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.cpu < b.cpu; });
  return samples;
}

struct Measure {
  Sample median;
  double fastest = 0;
  std::size_t runs = 0;
  std::size_t peak = 0;
  bool ok = false;
  Sample cold;  // the median of the runs from the same cold start
};

// Each cold run also trims the heap and reads the whole filler, so there are only a few: the timed runs take about a
// minute with them, against half a minute without. Counting the instructions of every step under callgrind takes
// about three minutes more.
constexpr std::size_t kColdRuns = 7;

Measure measure(const Case& c) {
  Measure m;
  {
    if (c.before) c.before();
    const PeakSince since;
    m.ok = c.decode();
    m.peak = since.added();
  }
  std::vector<Sample> samples;
  const auto start = Clock::now();
  while (samples.size() < 5 || (Clock::now() - start < std::chrono::milliseconds(500) && samples.size() < 1000))
    samples.push_back(timed(c));
  samples = sorted_by_cpu(std::move(samples));
  m.median = samples[samples.size() / 2];
  // Now and then the thread's clock reads the same before and after a decode of microseconds; the fastest run is
  // the fastest one the clock saw.
  const auto seen = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.cpu > 0; });
  m.fastest = seen == samples.end() ? 0 : seen->cpu;
  m.runs = samples.size();
  std::vector<Sample> cold;
  while (cold.size() < kColdRuns) cold.push_back(timed_cold(c));
  m.cold = sorted_by_cpu(std::move(cold))[kColdRuns / 2];
  return m;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " " + five;
}

std::string size_text(std::size_t n) {
  return n >= MiB ? fmt::format("{} MiB", n / MiB) : fmt::format("{} KiB", n / KiB);
}

// The allocator sizes what it maps afresh, and the free room it keeps rather than hands back, by the largest block it
// has seen freed, up to 32 MiB and twice that: a program that has run a while has seen one, a new process none, and
// would hand back (and fault in again) the memory of every result of more than 128 KiB. One such block comes and goes.
void settle_allocator() {
  void* block = std::malloc(32 * MiB - 64 * KiB);  // with the allocator's own header, still within what it learns from
  benchmark::DoNotOptimize(block);
  std::free(block);
}

// ---- instructions ---------------------------------------------------------------------------------------------

std::vector<Row> rows();

constexpr std::string_view kCountMode = "--count-instructions";

// In a process started under callgrind with its instrumentation off: the row's input of `size` bytes is prepared
// and decoded once, so that what a process does only once (a first use of a static) stays out of the count, then
// decoded again with the instrumentation on.
int count_one_decode(std::size_t row, std::size_t size) {
  settle_allocator();
  const Case c = rows().at(row).prepare(size);
  if (c.before) c.before();
  c.decode();
  if (c.before) c.before();
  CALLGRIND_START_INSTRUMENTATION;
  const bool ok = c.decode();
  CALLGRIND_STOP_INSTRUMENTATION;
  benchmark::DoNotOptimize(ok);
  return 0;
}

// The instructions of one decode of the row's input of `size` bytes, counted under callgrind; nothing where
// valgrind cannot be started or the count cannot be read.
std::optional<double> instructions(std::size_t row, std::size_t size) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return std::nullopt;
  char out[] = "/tmp/decoder-table-callgrind-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return std::nullopt;
  close(fd);
  const std::string out_option = std::string("--callgrind-out-file=") + out;
  const std::string row_text = std::to_string(row), size_text = std::to_string(size);
  const std::vector<const char*> args = {
      "valgrind",        "--tool=callgrind", "--instr-atstart=no", "-q",   out_option.c_str(), self,
      kCountMode.data(), row_text.c_str(),   size_text.c_str(),    nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::fflush(stdout);
  pid_t child = 0;
  const int spawned =
      posix_spawnp(&child, "valgrind", &actions, nullptr, const_cast<char* const*>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  std::optional<double> count;
  if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream file(out);
    for (std::string line; std::getline(file, line);)
      if (line.rfind("totals: ", 0) == 0) count = std::stod(line.substr(8));
  }
  unlink(out);
  return count;
}

// All steps up to the cap, or only the step of `only_size` bytes (to profile it).
void run(std::size_t index, const Row& row, std::size_t only_size) {
  std::printf("\n%s (cap %s; load %s)\n", row.name, size_text(row.cap).c_str(), load_average().c_str());
  std::printf("  %10s %11s %11s %8s %5s %9s %9s %9s %6s %6s | %10s %7s | %11s %9s %6s | %9s\n", "input", "cpu median",
              "fastest", "ns/byte", "core", "faults/MiB", "peak", "bytes/byte", "x time", "x fast", "instr/byte",
              "x instr", "cold median", "faults/MiB", "x time", "warm/cold");
  Measure previous;
  std::size_t previous_bytes = 0;
  std::optional<double> previous_instructions;
  double worst = 0;
  double worst_fastest = 0;
  double worst_cold = 0;
  double worst_instructions = 0;
  std::size_t counted_steps = 0;
  for (std::size_t size = 4 * KiB; size <= row.cap; size *= 4) {
    if (only_size != 0 && size != only_size) continue;
    const Case c = row.prepare(size);
    const Measure m = measure(c);
    const std::optional<double> counted = instructions(index, size);
    const double n = static_cast<double>(c.bytes);
    // Time per byte against the previous step's, for an input exactly four times as large.
    const double scale = previous.runs ? 4 * static_cast<double>(previous_bytes) / n : 0;
    const double ratio = previous.runs ? scale * m.median.cpu / previous.median.cpu : 0;
    const double ratio_fastest = previous.runs ? scale * m.fastest / previous.fastest : 0;
    const double ratio_cold = previous.runs ? scale * m.cold.cpu / previous.cold.cpu : 0;
    const bool instruction_step = counted && previous_instructions;
    const double ratio_instructions = instruction_step ? scale * *counted / *previous_instructions : 0;
    worst = std::max(worst, ratio);
    worst_fastest = std::max(worst_fastest, ratio_fastest);
    worst_cold = std::max(worst_cold, ratio_cold);
    worst_instructions = std::max(worst_instructions, ratio_instructions);
    counted_steps += instruction_step;
    auto step = [&](double r) { return previous.runs ? fmt::format("{:.2f}", r) : std::string(); };
    const std::string per_byte = counted ? fmt::format("{:.1f}", *counted / n) : std::string("-");
    const std::string instruction_ratio = instruction_step ? fmt::format("{:.2f}", ratio_instructions) : std::string();
    std::printf(
        "  %10zu %8.3f ms %8.3f ms %8.2f %4.0f%% %10.1f %6.1f MB %9.2f %6s %6s | %10s %7s | %8.3f ms %10.1f %6s | "
        "%9.2f%s%s%s%s\n",
        c.bytes, m.median.cpu * 1e3, m.fastest * 1e3, m.median.cpu * 1e9 / n, 100 * m.median.cpu / m.median.wall,
        static_cast<double>(m.median.faults) * MiB / n, static_cast<double>(m.peak) / 1e6,
        static_cast<double>(m.peak) / n, step(ratio).c_str(), step(ratio_fastest).c_str(), per_byte.c_str(),
        instruction_ratio.c_str(), m.cold.cpu * 1e3, static_cast<double>(m.cold.faults) * MiB / n,
        step(ratio_cold).c_str(), m.median.cpu / m.cold.cpu, ratio > 5 ? "  OVER x5" : "",
        ratio_cold > 5 ? "  OVER x5 cold" : "", ratio_instructions > 5 ? "  OVER x5 instructions" : "",
        m.ok ? "" : "  (refused)");
    std::fflush(stdout);
    previous = m;
    previous_bytes = c.bytes;
    previous_instructions = counted;
  }
  const std::string instruction_text =
      counted_steps == 0 ? std::string("not counted")
                         : fmt::format("x{:.2f}{}", worst_instructions, worst_instructions > 5 ? "  OVER x5" : "");
  std::printf("  largest step: x%.2f (fastest runs: x%.2f)%s; instructions: %s; cold: x%.2f%s; load %s\n", worst,
              worst_fastest, worst > 5 ? "  OVER x5" : "", instruction_text.c_str(), worst_cold,
              worst_cold > 5 ? "  OVER x5" : "", load_average().c_str());
}

// A row in a process of its own, so that it starts from a fresh heap. The allocator maps a block larger than it keeps
// in its heap (32 MiB) afresh for each decode, unless the heap holds that much free room: left by the rows before,
// such room would hand a large result warm pages, and a row's figures would depend on which rows ran before it.
void run_alone(std::size_t index, const Row& row, std::size_t only_size) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    settle_allocator();
    run(index, row, only_size);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("  %s: the row's process failed\n", row.name);
}

// ---- inputs ----------------------------------------------------------------------------------------------------

// A device-like dictionary: per entry a text key and a small dictionary of a string, an integer, data and a flag.
quorlet::xpc::XPCObject xpc_dictionary(std::size_t size) {
  quorlet::xpc::XPCDictionary out;
  for (std::size_t i = 0; i * 128 < size; ++i) {
    out.insert(fmt::format("com.example.app{}", i),
               quorlet::xpc::XPCDictionary{{"Name", fmt::format("Application {}", i)},
                                           {"Version", std::int64_t(i)},
                                           {"Tag", quorlet::xpc::XPCData(8, 0x5A)},
                                           {"Enabled", true}});
  }
  return out;
}

platform::plist::Value plist_dictionary(std::size_t size, std::size_t per_entry) {
  platform::plist::Dictionary out;
  for (std::size_t i = 0; i * per_entry < size; ++i) {
    out.insert(fmt::format("com.example.app{}", i),
               platform::plist::Dictionary{{"Name", fmt::format("Application {}", i)},
                                           {"Version", std::int64_t(i)},
                                           {"Tag", platform::plist::Data(8, 0x5A)},
                                           {"Enabled", true}});
  }
  return out;
}

Bytes xml_text(std::size_t size) {
  const auto text = platform::plist::write_xml(plist_dictionary(size, 260));
  return Bytes(text->begin(), text->end());
}

// A binary document of at most `size` bytes: a dictionary of distinct short keys, each to its own integer. The
// document's frame takes 58 bytes and an entry 39 (two references, a 10-byte key, a 5-byte integer, two offsets).
Bytes binary_dictionary(std::size_t size) {
  const std::size_t n = std::max<std::size_t>(1, (size - 58) / 39);
  auto be = [](Bytes& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  const std::uint64_t objects = 1 + 2 * n;
  offsets.push_back(out.size());
  out.push_back(0xDF);
  out.push_back(0x13);
  be(out, n, 8);
  for (std::size_t i = 0; i < n; ++i) be(out, 1 + i, 4);
  for (std::size_t i = 0; i < n; ++i) be(out, 1 + n + i, 4);
  for (std::size_t i = 0; i < n; ++i) {
    offsets.push_back(out.size());
    const std::string key = fmt::format("k{:08x}", i);
    out.push_back(static_cast<std::uint8_t>(0x50 | key.size()));
    out.insert(out.end(), key.begin(), key.end());
  }
  for (std::size_t i = 0; i < n; ++i) {
    offsets.push_back(out.size());
    out.push_back(0x12);
    be(out, i, 4);
  }
  const std::uint64_t table = out.size();
  for (std::uint64_t offset : offsets) be(out, offset, 8);
  out.insert(out.end(), 6, 0);
  out.push_back(8);
  out.push_back(4);
  be(out, objects, 8);
  be(out, 0, 8);
  be(out, table, 8);
  return out;
}

// A little under `size`, so that the largest step stays within the cap of a message body.
Bytes xpc_message(std::size_t size) {
  return quorlet::xpc::XPCMessage::encode({0x101, std::nullopt, xpc_dictionary(size - size / 16)}, 1);
}

// The payload cut into DATA frames of `frame` bytes on one stream, joined as the peer writes them.
Bytes in_frames(const Bytes& payload, std::size_t frame) {
  Bytes out;
  out.reserve(payload.size() + (payload.size() / frame + 1) * quorlet::xpc::http2::kFrameHeaderSize);
  for (std::size_t at = 0; at < payload.size(); at += frame) {
    const auto piece = std::span(payload).subspan(at, std::min(frame, payload.size() - at));
    const auto bytes =
        quorlet::xpc::http2::DataFrame{Bytes(piece.begin(), piece.end()), quorlet::xpc::kRootStream}.serialize();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A peer whose bytes were all written before, sent again and again until `total` bytes went (once through when 0):
// reads take up to a read's size from them, as from a socket with everything waiting; what the client writes is
// dropped. Then the stream ends.
class PreparedSocket final : public quorlet::DeviceSocket {
 public:
  PreparedSocket(asio::any_io_executor executor, std::span<const std::uint8_t> bytes, std::size_t total = 0)
      : executor_(std::move(executor)), all_(bytes), bytes_(bytes), left_(total == 0 ? bytes.size() : total) {}

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    if (bytes_.empty()) bytes_ = all_;
    if (left_ == 0 || bytes_.empty()) co_return std::unexpected(std::error_code(asio::error::eof));
    const std::size_t n = std::min({buffer.size(), bytes_.size(), left_});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    left_ -= n;
    co_return n;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return buffer.size();
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void close() override {}

 private:
  asio::any_io_executor executor_;
  std::span<const std::uint8_t> all_;
  std::span<const std::uint8_t> bytes_;
  std::size_t left_;
};

// Runs `task` on `io`, on this thread alone, until nothing is left to do there; false when it did not finish. A wait
// for its result on another thread (asio::use_future's promise is kept by a thread of asio's own) would spin here
// until that thread ran, and the spin would be timed and counted as the decoder's work.
bool run_once(asio::io_context& io, asio::awaitable<bool> task) {
  std::optional<bool> result;
  asio::co_spawn(io, std::move(task), [&result](std::exception_ptr error, bool value) {
    if (error) std::rethrow_exception(error);
    result = value;
  });
  io.run();
  return result.value_or(false);
}

// Reads the DATA payloads of the frames in `block`, sent again and again as `stream_bytes` bytes, through the client
// until `total` bytes of payload came.
asio::awaitable<bool> read_payloads(std::span<const std::uint8_t> block, std::size_t stream_bytes, std::size_t total) {
  using namespace quorlet::xpc;
  auto executor = co_await asio::this_coro::executor;
  auto client = co_await http2::Http2Client::create(std::make_unique<PreparedSocket>(executor, block, stream_bytes));
  if (!client || !co_await client->open_stream(kRootStream)) co_return false;
  std::size_t got = 0;
  while (got < total) {
    auto payload = co_await client->read_data(kRootStream);
    if (!payload) co_return false;
    got += payload->size();
  }
  co_return true;
}

// As many frames of equal payloads as `size` holds: one block of them (about 1 MiB of payload) is prepared and read
// again, the last time only in part, so the stream stays as warm as a socket's bytes would.
Case http2_payloads(std::size_t size, std::size_t largest_frame) {
  constexpr std::size_t kHeader = quorlet::xpc::http2::kFrameHeaderSize;
  const std::size_t frame = std::min(largest_frame, size - kHeader);
  const std::size_t frames = size / (frame + kHeader);
  const std::size_t block_frames = std::min(frames, std::max<std::size_t>(1, MiB / frame));
  const std::size_t stream_bytes = frames * (frame + kHeader);
  const std::size_t total = frames * frame;
  Case c = decoding(in_frames(Bytes(block_frames * frame, 0x61), frame), [stream_bytes, total](const Bytes& block) {
    asio::io_context io;
    return run_once(io, read_payloads(block, stream_bytes, total));
  });
  c.bytes = stream_bytes;
  return c;
}

asio::awaitable<bool> receive_message(std::span<const std::uint8_t> stream) {
  using namespace quorlet::xpc;
  auto executor = co_await asio::this_coro::executor;
  auto client = co_await RemoteXpcClient::create(std::make_unique<PreparedSocket>(executor, stream));
  if (!client || !co_await client->open_channels()) co_return false;
  co_return (co_await client->recv()).has_value();
}

// TCP: a connection established on a made-up clock, then the peer's segments of mss bytes: in order, or with every
// other segment of each block of the out-of-order limit held back and sent after the rest of the block. One segment
// is prepared and sent again and again with its sequence number moved on, as a receive path reads every packet
// into the same buffer: the input stays as warm as a socket's would, and what is measured is the engine's work on
// it.
struct TcpPeer {
  static constexpr std::uint16_t kHostPort = 50000;
  static constexpr std::uint16_t kPeerPort = 62078;
  static constexpr std::uint32_t kPeerIsn = 7000;

  velmoor::TcpEngine engine{velmoor::packets::Ipv4Address{127, 0, 0, 1}, velmoor::packets::Ipv4Address{127, 0, 0, 2}};
  std::uint32_t isn = 0;

  TcpPeer() {
    isn = engine.open_connection(kHostPort, kPeerPort).seq;
    engine.send_syn(kHostPort);
    auto syn_ack = segment(0, {});
    syn_ack.flags.syn = true;
    syn_ack.sequence_number = kPeerIsn;
    syn_ack.acknowledgment_number = isn + 1;
    syn_ack.options = {1, 3, 3, 8, 4, 2};  // window scale 8, SACK permitted
    engine.process_tcp_segment(syn_ack);
    engine.take_outbox();
  }

  static velmoor::packets::TcpPacket segment(std::size_t offset, Bytes payload) {
    velmoor::packets::TcpPacket s;
    s.source_port = kPeerPort;
    s.destination_port = kHostPort;
    s.sequence_number = static_cast<std::uint32_t>(kPeerIsn + 1 + offset);
    s.flags = {.ack = true};
    s.window = 0xFFFF;
    s.payload = std::move(payload);
    return s;
  }
};

struct TcpInput {
  std::size_t segments = 0;
  std::size_t mss = 0;
  std::size_t block = 0;             // segments per block
  std::vector<std::size_t> order;    // positions in the block, in the order they are sent
  velmoor::packets::TcpPacket sent;  // the segment, with the sequence number of the one sent last

  // Each segment acknowledges our SYN, as the peer's would.
  bool feed() {
    TcpPeer peer;
    auto& engine = peer.engine;
    sent.acknowledgment_number = peer.isn + 1;
    for (std::size_t first = 0; first < segments; first += block) {
      for (std::size_t k : order) {
        if (first + k >= segments) continue;
        sent.sequence_number = static_cast<std::uint32_t>(TcpPeer::kPeerIsn + 1 + (first + k) * mss);
        engine.process_tcp_segment(sent);
        // The reader takes everything at once, so the receive window stays open.
        engine.take_received(TcpPeer::kHostPort);
        engine.reader_consumed(TcpPeer::kHostPort, engine.connection(TcpPeer::kHostPort)->received());
        engine.take_outbox();
      }
    }
    return engine.connection(TcpPeer::kHostPort)->received() == segments * mss;
  }
};

Case tcp_segments(std::size_t size, bool holes) {
  auto input = std::make_shared<TcpInput>();
  input->mss = TcpPeer().engine.mss;
  input->segments = size / input->mss;
  // A block with gaps reaches as far ahead of them as the receive window and the out-of-order buffer allow.
  const std::size_t ahead = std::min(velmoor::kOutOfOrderLimit, velmoor::kReceiveWindow);
  const std::size_t block = std::min(input->segments, holes ? std::max<std::size_t>(2, ahead / input->mss - 1)
                                                            : std::max<std::size_t>(1, MiB / input->mss));
  input->block = block;
  input->sent = TcpPeer::segment(0, Bytes(input->mss, 0x61));
  if (holes) {
    for (std::size_t k = 1; k < block; k += 2) input->order.push_back(k);
    for (std::size_t k = 0; k < block; k += 2) input->order.push_back(k);
  } else {
    for (std::size_t k = 0; k < block; ++k) input->order.push_back(k);
  }
  return {input->segments * input->mss, [input] { return input->feed(); }, {}};
}

bool xpc_decodes(const Bytes& b) { return quorlet::xpc::XPCObject::decode(b).has_value(); }
bool plist_reads(const Bytes& b) { return platform::plist::read(b).has_value(); }

std::vector<Row> rows() {
  using namespace quorlet;
  std::vector<Row> out;
  out.push_back({"XPC decode: dictionary of app-like entries", xpc::kMaxXpcBodySize,
                 [](std::size_t size) { return decoding(xpc_dictionary(size).encode(), xpc_decodes); }});
  out.push_back({"XPC decode: array of nulls", xpc::kMaxXpcBodySize, [](std::size_t size) {
                   return decoding(xpc::XPCObject(xpc::XPCArray(size / 4 - 5)).encode(), xpc_decodes);
                 }});
  out.push_back({"RemoteXPC recv: one message in 16 KiB DATA frames, to a property list", xpc::kMaxXpcBodySize,
                 [](std::size_t size) {
                   return decoding(in_frames(xpc_message(size), xpc::http2::kDataChunkSize), [](const Bytes& stream) {
                     asio::io_context io;
                     return run_once(io, receive_message(stream));
                   });
                 }});
  out.push_back({"HTTP/2 read_data: 16 KiB DATA frames", xpc::http2::kMaxQueuedBytes,
                 [](std::size_t size) { return http2_payloads(size, xpc::http2::kDataChunkSize); }});
  out.push_back({"HTTP/2 read_data: 16-byte DATA frames", xpc::http2::kMaxQueuedBytes,
                 [](std::size_t size) { return http2_payloads(size, 16); }});
  out.push_back({"OPACK decode: dictionary of app-like entries", xpc::kMaxXpcBodySize, [](std::size_t size) {
                   return decoding(remote_pairing::opack_encode(plist_dictionary(size, 84)),
                                   [](const Bytes& b) { return remote_pairing::opack_decode(b).has_value(); });
                 }});
  // A record is handed over by the message that carried it, so its decoder keeps the bytes it was given.
  auto tlv8 = [](Bytes&& b) { return remote_pairing::deserialize_tlv8(std::move(b)).has_value(); };
  out.push_back({"TLV8 deserialize: 255-byte items", xpc::kMaxXpcBodySize, [tlv8](std::size_t size) {
                   Bytes value(size - size / 257 * 2, 0x5A);
                   return taking(remote_pairing::serialize_tlv8(
                                     remote_pairing::split_tlv8_value(remote_pairing::TLV8Type::EncryptedData, value)),
                                 tlv8);
                 }});
  out.push_back({"TLV8 deserialize: 1-byte items", xpc::kMaxXpcBodySize, [tlv8](std::size_t size) {
                   const Bytes state = {1};
                   remote_pairing::TLV8Entries entries;
                   for (std::size_t i = 0; i < size / 3; ++i)
                     entries.push_back({remote_pairing::TLV8Type::State, state});
                   return taking(remote_pairing::serialize_tlv8(entries), tlv8);
                 }});
  // The least a decoder that keeps its input's bytes does: where a row's step is no larger than this one's, what it
  // measures is the machine's memory, not the decoder.
  out.push_back({"reference: the input copied into a new buffer", xpc::kMaxXpcBodySize, [](std::size_t size) {
                   return decoding(Bytes(size, 0x5A), [](const Bytes& b) {
                     Bytes copy(b);
                     benchmark::DoNotOptimize(copy.data());
                     benchmark::ClobberMemory();
                     return true;
                   });
                 }});
  // The least a decoder that is handed its input does, reading 255-byte items: each read gives how far the next one
  // is, as an item's length does, and the input is fetched as far ahead as the TLV8 decoder fetches it.
  out.push_back({"reference: a byte in 256 read from an input handed over", xpc::kMaxXpcBodySize, [](std::size_t size) {
                   return taking(Bytes(size, 0xFF), [](Bytes&& b) {
                     const Bytes held = std::move(b);
                     std::size_t reads = 0;
                     for (std::size_t at = 0; at < held.size(); at += 1 + held[at]) {
                       __builtin_prefetch(held.data() + std::min(at + 4 * KiB, held.size()));
                       ++reads;
                     }
                     benchmark::DoNotOptimize(reads);
                     return true;
                   });
                 }});
  // A frame body holds at most 64 KiB - 1 bytes; the largest step is built to that.
  out.push_back({"JSON control-channel body", remote_pairing::kMaxFrameBody + 1, [](std::size_t size) {
                   nlohmann::json entries = nlohmann::json::object();
                   for (std::size_t i = 0; entries.dump().size() + 64 < std::min(size, remote_pairing::kMaxFrameBody);
                        ++i)
                     entries[fmt::format("key{}", i)] = {{"n", i}, {"s", "text"}, {"b", true}};
                   const std::string text = nlohmann::json{{"message", {{"plain", {{"_0", entries}}}}}}.dump();
                   return decoding(Bytes(text.begin(), text.end()),
                                   [](const Bytes& b) { return remote_pairing::decode_frame_body(b).has_value(); });
                 }});
  out.push_back({"property list, XML: dictionary of app-like entries", kMaxServiceMessageSize,
                 [](std::size_t size) { return decoding(xml_text(size), plist_reads); }});
  out.push_back({"property list, binary: dictionary of short keys", kMaxServiceMessageSize,
                 [](std::size_t size) { return decoding(binary_dictionary(size), plist_reads); }});
  out.push_back({"TCP segment input: in order", 64 * MiB, [](std::size_t size) { return tcp_segments(size, false); }});
  out.push_back({"TCP segment input: every other segment late (out-of-order buffer, SACK)", 64 * MiB,
                 [](std::size_t size) { return tcp_segments(size, true); }});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Warnings about peer input (a message not complete yet) would only slow the decoders down and fill the table.
  platform::log::install({*platform::log::Filter::parse("error"), false, false, {}});
  pugi::set_memory_management_functions(counted_malloc, counted_free);
  // The decode whose instructions a run of the table counts: the index of its row and the size.
  if (argc == 4 && argv[1] == kCountMode) return count_one_decode(std::stoul(argv[2]), std::stoul(argv[3]));
  // [ROW [SIZE]]: only the rows whose name holds ROW, and of them only the step of SIZE bytes.
  const std::string only = argc > 1 ? argv[1] : "";
  const std::size_t only_size = argc > 2 ? std::stoul(argv[2]) : 0;
  std::printf("decoders of peer input: inputs x4 a step up to each cap; %u cores\n",
              std::thread::hardware_concurrency());
  std::string caches;
  for (const Cache& cache : data_caches())
    caches += fmt::format("{}L{} {} (cores {})", caches.empty() ? "" : ", ", cache.level, size_text(cache.bytes),
                          cache.shared_with);
  std::printf("data caches of core 0: %s\n", caches.empty() ? "not described by the kernel" : caches.c_str());
  std::printf(
      "warm/cold: the warm median as a share of the cold one; it rises towards 1 at the step where the warm runs'\n"
      "input and memory no longer stay in the caches, or their results land on fresh pages (faults/MiB)\n");
  const std::vector<Row> all = rows();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (only.empty() || std::string(all[i].name).find(only) != std::string::npos) run_alone(i, all[i], only_size);
  return 0;
}
