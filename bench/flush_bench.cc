// capmux_flush_bench: what an fdatasync costs on this disk, to choose how
// often a recording makes its writes durable. No capmux code: plain
// write() of 64 KiB blocks, as the worker's batches go out.
//
//   capmux_flush_bench [--dir DIR] [--total-mib 512] [--repeats 3]
//
// 1. One fdatasync after writing N MiB to a fresh file, for N from 0 (an
//    append of 4 KiB: the fixed cost of a flush) up to 128.
// 2. A burst: total-mib written as fast as write() takes it, with an
//    fdatasync every N MiB (or none), then an fsync, as a recording and its
//    Close would: wall to the file on disk and the time spent in flushes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 64 * 1024;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool WriteBytes(int fd, const std::vector<char>& block, uint64_t bytes) {
  while (bytes > 0) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(bytes, block.size()));
    if (::write(fd, block.data(), size) != static_cast<ssize_t>(size)) return false;
    bytes -= size;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/capmux-bench";
  int totalMib = 512, repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--dir") dir = value;
    else if (flag == "--total-mib") totalMib = std::atoi(value.c_str());
    else if (flag == "--repeats") repeats = std::atoi(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  const std::string path = dir + "/flush-bench.bin";
  // Bytes that no layer below can compress or skip.
  std::vector<char> block(kBlock);
  uint32_t state = 12345;
  for (char& c : block) c = static_cast<char>((state = state * 1664525 + 1013904223) >> 24);

  std::printf("one fdatasync after N MiB written; median (min-max) of %d, ms\n", repeats);
  for (const int mib : {0, 1, 2, 4, 8, 16, 32, 64, 128}) {
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      // A file that already has blocks on disk, as a recording does after
      // its first flush: the flush after N MiB then allocates only those.
      WriteBytes(fd, block, 1 << 20);
      ::fdatasync(fd);
      WriteBytes(fd, block, mib == 0 ? 4096 : static_cast<uint64_t>(mib) << 20);
      const auto start = Clock::now();
      ::fdatasync(fd);
      times.push_back(MsSince(start));
      ::close(fd);
      ::unlink(path.c_str());
    }
    const auto [low, high] = std::minmax_element(times.begin(), times.end());
    const double median = Median(times);
    std::printf("  %4d MiB  %8.2f (%7.2f-%7.2f)", mib, median, *low, *high);
    if (mib > 0) std::printf("  %6.0f MB/s", mib * 1.048576 / median * 1000);
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("\nburst of %d MiB, an fdatasync every N MiB, then fsync; median of %d\n", totalMib, repeats);
  std::printf("  %-9s %10s %10s %12s %12s\n", "every", "wall ms", "MB/s", "in flushes", "worst flush");
  for (const int every : {0, 8, 16, 32, 64, 128}) {
    std::vector<double> walls, flushes, worst;
    for (int r = 0; r < repeats; ++r) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      const auto start = Clock::now();
      double inFlushes = 0, worstFlush = 0;
      for (int written = 0; written < totalMib;) {
        const int step = every > 0 ? std::min(every, totalMib - written) : totalMib;
        WriteBytes(fd, block, static_cast<uint64_t>(step) << 20);
        written += step;
        if (every > 0 && written < totalMib) {
          const auto flushStart = Clock::now();
          ::fdatasync(fd);
          const double ms = MsSince(flushStart);
          inFlushes += ms;
          worstFlush = std::max(worstFlush, ms);
        }
      }
      const auto syncStart = Clock::now();
      ::fsync(fd);
      const double last = MsSince(syncStart);
      walls.push_back(MsSince(start));
      flushes.push_back(inFlushes + last);
      worst.push_back(std::max(worstFlush, last));
      ::close(fd);
      ::unlink(path.c_str());
    }
    const double wall = Median(walls);
    char label[16];
    std::snprintf(label, sizeof label, every > 0 ? "%d MiB" : "never", every);
    std::printf("  %-9s %10.0f %10.0f %12.0f %12.0f\n", label, wall, totalMib * 1.048576 / wall * 1000,
                Median(flushes), Median(worst));
    std::fflush(stdout);
  }
  return 0;
}
