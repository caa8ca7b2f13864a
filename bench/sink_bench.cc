// capmux_sink_bench: the same looped screen recording fed to four sinks,
// alternating, each run in a child process of its own so that its peak
// memory is its own:
//   raw             write() of the payloads, the floor
//   ffmov           libavformat's "mov" muxer, av_write_frame on the caller's thread
//   capmux          the public interface: AddStream, Open, WritePacket, Close
//   capmux-noflush  the same, its flushes before Close skipped: what the
//                   durability points cost is capmux against it
//   capmux-nochecksum the same, its dump records without checksums: what
//                   the checksums cost is capmux against it
// For capmux it also times the repair of the same recording cut off before
// Close (once the durability point after its last packet is on disk). Prints medians with min and max, and the ratios capmux/ffmov,
// capmux/raw, capmux/capmux-noflush and capmux/capmux-nochecksum.
//
//   capmux_sink_bench [--minutes 10,60,180] [--sizes 1920x1080,1280x720]
//                     [--runs 5] [--paced-seconds 120] [--pace 8] [--dir DIR] [--cache DIR]
//                     [--only raw,ffmov,capmux,capmux-noflush,capmux-nochecksum,repair] [--json FILE]
//                     [--flush-every-mib N] [--repair-cold 1]
//
// The looped recording is fed as fast as each sink takes it (burst), for wall
// time, CPU and throughput; then live: paced-seconds of the same packets,
// each handed over at its time stamp, `pace` times faster than real time (1
// is real time), for the latency of the write call and the CPU a recorded
// hour costs. --json writes every run's figures for the plots. Memory per sample is heap in use at the end of the
// recording (for capmux once its writer has caught up) divided by samples.
// --only takes a comma-separated list. --flush-every-mib N makes capmux's
// durability points flush only once N MiB were written since the last that
// did: what a larger step between points would cost in a burst.
// The repair checks every sample's bytes, so it reads the media data:
// --repair-cold 1 drops both files from the page cache before it, as a
// restart would (by default they stay cached, as the earlier figures had).
//
// Figures differ between machines of the same kind, and what fresh memory
// costs each is a likely cause, so the JSON records it. Its "machine" object,
// measured once before the runs (and printed first): cpu_model, online_cpus,
// kernel_release, thp_enabled and thp_defrag (the transparent-huge-page
// settings, "unknown" without them), and the first write to fresh memory,
// medians over touch_repeats regions of touch_region_mib:
// small_page_touch_ns (a 4 KiB page, huge pages ruled out),
// huge_page_touch_us (a 2 MiB page of a region madvised for huge pages, as
// capmux's buffers are), huge_page_backed_share (0-1, how much of that
// region huge pages backed) and the thp_fault_alloc and thp_fault_fallback
// deltas over it. Each run adds, from Open to Close, its process's
// minor_faults, major_faults, voluntary_switches and involuntary_switches
// (all threads), the system-wide thp_fault_alloc and thp_fault_fallback
// deltas, and anon_huge_kb, the memory huge pages backed just before Close
// (a repair's: over the repair, in the parent). The text output has their
// medians per sink below the other rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <thread>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "capture/capmux.h"
#include "qvlog/qvlog.h"
#include "sinks.h"
#include "workload.h"

namespace capmux::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Write-call latencies binned on a log scale, ten bins a decade from 0.1 µs
// to 100 ms (the first and last bins take what lies beyond).
constexpr int kLatencyBins = 61;
double LatencyBinLowUs(int bin) { return std::pow(10.0, (bin - 10) / 10.0); }
int LatencyBin(double us) {
  const int bin = us <= 0 ? 0 : static_cast<int>(std::floor(std::log10(us) * 10 + 10));
  return std::clamp(bin, 0, kLatencyBins - 1);
}

// What the kernel did for a run, the memory and scheduling costs that vary
// from one machine to another: page faults and context switches of the whole
// process (all its threads) over the span the run's figures cover. The
// transparent-huge-page fault counters come from /proc/vmstat and are
// system-wide: other processes' faults count too. -1 where the kernel does
// not tell.
struct KernelFigures {
  int64_t minorFaults = 0, majorFaults = 0, voluntarySwitches = 0, involuntarySwitches = 0;
  int64_t thpFaultAlloc = -1, thpFaultFallback = -1;
  // The process's memory backed by huge pages at the end of the recording,
  // before Close (for the repair, once it is done: the parent's, clip
  // included): whether the huge pages asked for were had.
  long anonHugeKb = -1;
};

// What one run measures; sent from the child to the parent through a pipe.
struct RunFigures {
  bool ok = false;
  uint32_t latencyHistogram[kLatencyBins] = {};
  double wallSeconds = 0, cpuSeconds = 0, closeMs = 0, closeBeforeSyncMs = -1;
  double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
  double peakRssMb = 0, bytesPerSample = 0;
  uint64_t packets = 0, bytes = 0, samples = 0;
  double repairSeconds = -1;
  uint64_t repairRecords = 0;
  double idleSeconds = 0;  // capmux's writer idle after catching up, left out of the wall time
  FlushFigures flush;
  KernelFigures kernel;
};

// A "Name: value" line's value from a /proc file (kB for memory), -1 if the
// file or the line is missing.
long ProcField(const char* path, const char* field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resident memory in kB: the current size and the peak.
long StatusKb(const char* field) { return ProcField("/proc/self/status", field); }

// The process's anonymous memory backed by transparent huge pages, in kB.
long AnonHugeKb() { return ProcField("/proc/self/smaps_rollup", "AnonHugePages:"); }

// Page faults that wanted a transparent huge page: got one, or fell back to
// small pages (fragmented memory, or compaction not allowed to wait).
struct ThpFaults {
  int64_t alloc = -1, fallback = -1;
};

ThpFaults ReadThpFaults() {
  std::ifstream vmstat("/proc/vmstat");
  std::string name;
  int64_t value = 0;
  ThpFaults faults;
  while (vmstat >> name >> value) {
    if (name == "thp_fault_alloc") faults.alloc = value;
    else if (name == "thp_fault_fallback") faults.fallback = value;
  }
  return faults;
}

int64_t CounterDelta(int64_t before, int64_t after) { return before < 0 || after < 0 ? -1 : after - before; }

// The counters KernelFigures are the differences of, read at a span's start.
struct KernelCounters {
  rusage usage{};
  ThpFaults thp;
};

KernelCounters ReadKernelCounters() {
  KernelCounters counters;
  getrusage(RUSAGE_SELF, &counters.usage);
  counters.thp = ReadThpFaults();
  return counters;
}

KernelFigures KernelSince(const KernelCounters& start) {
  const KernelCounters end = ReadKernelCounters();
  KernelFigures figures;
  figures.minorFaults = end.usage.ru_minflt - start.usage.ru_minflt;
  figures.majorFaults = end.usage.ru_majflt - start.usage.ru_majflt;
  figures.voluntarySwitches = end.usage.ru_nvcsw - start.usage.ru_nvcsw;
  figures.involuntarySwitches = end.usage.ru_nivcsw - start.usage.ru_nivcsw;
  figures.thpFaultAlloc = CounterDelta(start.thp.alloc, end.thp.alloc);
  figures.thpFaultFallback = CounterDelta(start.thp.fallback, end.thp.fallback);
  return figures;
}

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
  return values[index];
}

// Heap bytes in use (not counting memory the allocator keeps free), large
// blocks the allocator maps on their own included.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Feeds `length` of the looped clip to a sink: as fast as it takes it
// (pace 0) or each packet at its time stamp, `pace` times faster than real
// time.
RunFigures RunSink(SinkKind kind, const Clip& clip, int64_t length, const std::string& path, bool closeIt,
                   double pace = 0) {
  RunFigures figures;
  auto sink = MakeSink(kind);
  const double heapBefore = HeapInUse();
  const double cpuBefore = CpuSeconds();
  const KernelCounters kernelBefore = ReadKernelCounters();
  const auto start = Clock::now();
  if (!sink->Open(path, clip)) return figures;
  LoopedWorkload workload(clip, length);
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(length / 10'000'000 * 110));
  LoopedPacket packet{};
  int64_t firstDts = INT64_MIN;
  while (workload.Next(&packet)) {
    if (pace > 0) {
      // Each packet when its time comes, as a capture loop delivers it.
      if (firstDts == INT64_MIN) firstDts = packet.dts;
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<int64_t>((packet.dts - firstDts) / 10 / pace)));
    }
    const auto before = Clock::now();
    sink->Write(packet);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    ++figures.packets;
    figures.bytes += packet.packet->data.size();
  }
  figures.samples = figures.packets;
  if (!closeIt) {
    // A crash before Close (buffers in memory are lost), once the records
    // of every sample are on disk: a dump learns of samples only at
    // durability points, and the repair takes none without its record.
    sink->WaitUntilWritten();
    sink->WaitUntilDurable();
    _exit(0);
  }
  // The index a recorder holds per sample, once its writer has caught up (a
  // backlog in capmux's queue is memory of the moment, not of the samples).
  // Its idling until then is not the sink's time, nor is the polling.
  const double waitCpuStart = CpuSeconds(RUSAGE_THREAD);
  figures.idleSeconds = sink->WaitUntilWritten();
  const double waitCpu = CpuSeconds(RUSAGE_THREAD) - waitCpuStart;
  // The heap probe walks every malloc arena, slowly for a large heap, and
  // the huge-page count every mapping: their time is the benchmark's, not
  // the sink's. The count is taken before Close, which unmaps capmux's
  // buffers: after it no sink holds a huge page, whether it got them or not.
  const auto probeStart = Clock::now();
  const double probeCpuStart = CpuSeconds();
  const double heapEnd = HeapInUse();
  const long anonHugeKb = AnonHugeKb();
  const double probeCpu = CpuSeconds() - probeCpuStart;
  const auto closeStart = Clock::now();
  const double probeWall = std::chrono::duration<double>(closeStart - probeStart).count();
  figures.ok = sink->Close();
  const auto end = Clock::now();
  figures.kernel = KernelSince(kernelBefore);
  figures.kernel.anonHugeKb = anonHugeKb;
  figures.wallSeconds = std::chrono::duration<double>(end - start).count() - probeWall - figures.idleSeconds;
  figures.closeMs = std::chrono::duration<double, std::milli>(end - closeStart).count();
  figures.closeBeforeSyncMs = sink->closeBeforeSyncMs();
  figures.flush = sink->flushes();
  figures.cpuSeconds = CpuSeconds() - cpuBefore - probeCpu - waitCpu;
  figures.p50Us = Percentile(latencies, 0.5);
  figures.p99Us = Percentile(latencies, 0.99);
  figures.p999Us = Percentile(latencies, 0.999);
  figures.maxUs = *std::max_element(latencies.begin(), latencies.end());
  for (const double us : latencies) ++figures.latencyHistogram[LatencyBin(us)];
  // The latency record itself is the benchmark's, not the sink's.
  const double latencyBytes = static_cast<double>(latencies.capacity() * sizeof(double));
  figures.peakRssMb = StatusKb("VmHWM:") / 1024.0;
  figures.bytesPerSample = std::max(0.0, (heapEnd - heapBefore - latencyBytes) / figures.samples);
  return figures;
}

// Runs fn in a child process and returns what it reports.
template <typename Fn>
RunFigures InChild(Fn&& fn) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const RunFigures figures = fn();
    if (write(pipeFds[1], &figures, sizeof figures) != sizeof figures) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  RunFigures figures;
  const bool got = read(pipeFds[0], &figures, sizeof figures) == sizeof figures;
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got ? figures : RunFigures{};
}

// Drops a file's pages from the page cache (it must be on disk).
void Evict(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

RunFigures RunRepair(const Clip& clip, int64_t length, const std::string& path, bool cold) {
  // The recording dies before Close; the repair runs in this process, on
  // files that have reached the disk (as after a restart).
  InChild([&] { return RunSink(SinkKind::kCapmux, clip, length, path, false); });
  SyncPath(path);
  SyncPath(path + ".midx");
  if (cold) {
    Evict(path);
    Evict(path + ".midx");
  }
  const auto dumpSize = std::filesystem::file_size(path + ".midx");
  RunFigures figures;
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  const std::wstring widePath(path.begin(), path.end());
  const KernelCounters kernelBefore = ReadKernelCounters();
  const auto start = Clock::now();
  CaptureFixMP4File(widePath.c_str());
  figures.repairSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.kernel = KernelSince(kernelBefore);
  figures.kernel.anonHugeKb = AnonHugeKb();  // this process's: the clip's pages with the repair's
  QV_SetLogCallback(nullptr, nullptr);
  figures.repairRecords = dumpSize / 44;  // the header is a rounding error next to the records
  figures.ok = !std::filesystem::exists(path + ".midx");
  return figures;
}

struct Summary {
  double median, min, max;
};

Summary Summarize(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

void PrintRow(const char* name, const char* unit, const std::vector<std::vector<double>>& perSink) {
  std::printf("  %-22s", name);
  for (const auto& values : perSink) {
    const Summary s = Summarize(values);
    std::printf(" %10.3f (%8.3f-%8.3f)", s.median, s.min, s.max);
  }
  std::printf("  %s\n", unit);
}

void PrintHeader() {
  std::printf("  %-22s", "");
  for (int k = 0; k < kSinkKinds; ++k) std::printf(" %-31s", SinkName(static_cast<SinkKind>(k)));
  std::printf("\n");
}

// The flushes of capmux's runs, as its fsync and fdatasync were seen: the
// durability points while recording (skipped ones for capmux-noflush, whose
// span is then the points' other work), Open's and Close's.
void PrintFlushes(const std::vector<RunFigures>& withFlushes, const std::vector<RunFigures>& without) {
  auto print = [](const char* name, const std::vector<RunFigures>& results) {
    if (results.empty()) return;
    std::vector<double> points, median, p90, maxima, total, open, close, pointCpu, closeCpu, writebackCpu;
    for (const RunFigures& f : results) {
      points.push_back(f.flush.points);
      median.push_back(f.flush.pointMedianMs);
      p90.push_back(f.flush.pointP90Ms);
      maxima.push_back(f.flush.pointMaxMs);
      total.push_back(f.flush.pointTotalMs);
      open.push_back(f.flush.openMs);
      close.push_back(f.flush.closeMs);
      pointCpu.push_back(f.flush.pointCpuMs);
      closeCpu.push_back(f.flush.closeCpuMs);
      writebackCpu.push_back(f.flush.writebackCpuMs);
    }
    const Summary n = Summarize(points), m = Summarize(median), p = Summarize(p90), x = Summarize(maxima),
                  t = Summarize(total), o = Summarize(open), c = Summarize(close);
    std::printf("  %s durability points: %.0f (%.0f-%.0f); a point %.2f ms (%.2f-%.2f), p90 %.2f, max %.2f (%.2f-%.2f);"
                " %.1f ms in all (%.1f-%.1f)\n",
                name, n.median, n.min, n.max, m.median, m.min, m.max, p.median, x.median, x.min, x.max, t.median,
                t.min, t.max);
    std::printf("  %s flushes of Open %.1f ms (%.1f-%.1f), of Close before its final fsync %.1f ms (%.1f-%.1f)\n",
                name, o.median, o.min, o.max, c.median, c.min, c.max);
    const Summary pc = Summarize(pointCpu), cc = Summarize(closeCpu), wc = Summarize(writebackCpu);
    std::printf("  %s CPU in the points' flushes %.1f ms (%.1f-%.1f), in Close's %.1f ms (%.1f-%.1f),"
                " in writeback starts %.1f ms (%.1f-%.1f)\n",
                name, pc.median, pc.min, pc.max, cc.median, cc.min, cc.max, wc.median, wc.min, wc.max);
  };
  print("capmux", withFlushes);
  print("capmux-noflush", without);
}

// Rows of what the kernel did for each sink's runs: where a machine's
// memory or scheduler makes the figures above differ from another's.
template <typename Column>
void PrintKernelRows(Column column) {
  PrintRow("minor page faults", "k", column([](const RunFigures& f) { return f.kernel.minorFaults / 1e3; }));
  PrintRow("voluntary switches", "k", column([](const RunFigures& f) { return f.kernel.voluntarySwitches / 1e3; }));
  PrintRow("involuntary switches", "k",
           column([](const RunFigures& f) { return f.kernel.involuntarySwitches / 1e3; }));
  PrintRow("huge pages before close", "MB", column([](const RunFigures& f) { return f.kernel.anonHugeKb / 1024.0; }));
}

// The machine, measured once before the runs. Figures of the same benchmark
// differ between machines of the same kind, and what fresh memory costs is
// a likely cause: every sink's buffers fault their pages in, and the kernel
// zeroes each page it hands out; a 2 MiB page may first need memory
// compacted, or not be had at all, depending on the transparent-huge-page
// settings and on how fragmented the machine's memory is.
struct MachineFigures {
  std::string cpuModel, kernelRelease, thpEnabled, thpDefrag;
  long onlineCpus = 0;
  // Medians over kTouchRepeats fresh regions: the first write to a 4 KiB
  // page, to a 2 MiB page of a region madvised for huge pages, the share of
  // that region huge pages backed, and the system-wide huge-page fault
  // counters' deltas over it.
  double smallPageTouchNs = -1, hugePageTouchUs = -1, hugeBackedShare = -1;
  double thpFaultAlloc = -1, thpFaultFallback = -1;
};

constexpr size_t kSmallPage = 4096, kHugePage = 2 << 20, kTouchRegion = 64 << 20;
constexpr int kTouchRepeats = 5;

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    const size_t colon = line.find(':');
    if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
      return line.substr(std::min(line.size(), line.find_first_not_of(" \t", colon + 1)));
    }
  }
  return "unknown";
}

std::string KernelRelease() {
  utsname name{};
  return uname(&name) == 0 ? name.release : "unknown";
}

// The chosen one of a transparent-huge-page setting's values, the one in
// brackets: "always [madvise] never" is "madvise".
std::string ThpSetting(const char* name) {
  std::ifstream in(std::string("/sys/kernel/mm/transparent_hugepage/") + name);
  std::string values;
  std::getline(in, values);
  const size_t open = values.find('['), close = values.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return "unknown";
  return values.substr(open + 1, close - open - 1);
}

// Fresh anonymous memory whose start is aligned to `alignment` (a huge page
// can only back an aligned 2 MiB): maps more, then trims both ends.
char* MapFresh(size_t bytes, size_t alignment) {
  void* mapped = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (begin + alignment - 1) & ~(alignment - 1);
  if (aligned > begin) munmap(mapped, aligned - begin);
  const uintptr_t tail = begin + alignment - aligned;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  return reinterpret_cast<char*>(aligned);
}

// Seconds to write one byte every `step` bytes of fresh memory: a page
// fault each, in which the kernel finds a page and zeroes it.
double TouchSeconds(char* region, size_t bytes, size_t step) {
  volatile char* target = region;
  const auto start = Clock::now();
  for (size_t offset = 0; offset < bytes; offset += step) target[offset] = 1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// kB of [begin, begin + bytes) backed by huge pages: the AnonHugePages of
// the mappings within it, from /proc/self/smaps.
long MappedHugeKb(const char* begin, size_t bytes) {
  const unsigned long low = reinterpret_cast<uintptr_t>(begin), high = low + bytes;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool within = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      within = from >= low && to <= high;
    } else if (within && line.rfind("AnonHugePages:", 0) == 0) {
      kb += std::atol(line.c_str() + std::strlen("AnonHugePages:"));
    }
  }
  return kb;
}

// Nanoseconds a fresh 4 KiB page costs, huge pages ruled out for the region
// whatever the machine's setting.
double SmallPageTouchNs() {
  char* region = MapFresh(kTouchRegion, kSmallPage);
  if (region == nullptr) return -1;
  madvise(region, kTouchRegion, MADV_NOHUGEPAGE);
  const double seconds = TouchSeconds(region, kTouchRegion, kSmallPage);
  munmap(region, kTouchRegion);
  return seconds * 1e9 / (kTouchRegion / kSmallPage);
}

// Fresh 2 MiB pages, madvised as capmux's buffers are: what one costs, and
// whether the kernel gave huge pages at all.
struct HugeTouch {
  double us = -1, backedShare = -1;
  int64_t thpFaultAlloc = -1, thpFaultFallback = -1;
};

HugeTouch TouchHugePages() {
  HugeTouch touch;
  char* region = MapFresh(kTouchRegion, kHugePage);
  if (region == nullptr) return touch;
  madvise(region, kTouchRegion, MADV_HUGEPAGE);
  const ThpFaults before = ReadThpFaults();
  const double seconds = TouchSeconds(region, kTouchRegion, kHugePage);
  const ThpFaults after = ReadThpFaults();
  touch.us = seconds * 1e6 / (kTouchRegion / kHugePage);
  touch.backedShare = MappedHugeKb(region, kTouchRegion) * 1024.0 / kTouchRegion;
  touch.thpFaultAlloc = CounterDelta(before.alloc, after.alloc);
  touch.thpFaultFallback = CounterDelta(before.fallback, after.fallback);
  munmap(region, kTouchRegion);
  return touch;
}

MachineFigures MeasureMachine() {
  MachineFigures machine;
  machine.cpuModel = CpuModel();
  machine.onlineCpus = sysconf(_SC_NPROCESSORS_ONLN);
  machine.kernelRelease = KernelRelease();
  machine.thpEnabled = ThpSetting("enabled");
  machine.thpDefrag = ThpSetting("defrag");
  std::vector<double> small, huge, backed, alloc, fallback;
  for (int i = 0; i < kTouchRepeats; ++i) {
    small.push_back(SmallPageTouchNs());
    const HugeTouch touch = TouchHugePages();
    huge.push_back(touch.us);
    backed.push_back(touch.backedShare);
    alloc.push_back(touch.thpFaultAlloc);
    fallback.push_back(touch.thpFaultFallback);
  }
  machine.smallPageTouchNs = Summarize(small).median;
  machine.hugePageTouchUs = Summarize(huge).median;
  machine.hugeBackedShare = Summarize(backed).median;
  machine.thpFaultAlloc = Summarize(alloc).median;
  machine.thpFaultFallback = Summarize(fallback).median;
  return machine;
}

void PrintMachine(const MachineFigures& m) {
  std::printf("machine: %s, %ld CPUs online, kernel %s; transparent huge pages %s, defrag %s\n", m.cpuModel.c_str(),
              m.onlineCpus, m.kernelRelease.c_str(), m.thpEnabled.c_str(), m.thpDefrag.c_str());
  std::printf("  fresh memory, median of %d regions of %zu MiB: a 4 KiB page %.0f ns, a madvised 2 MiB page %.1f us,"
              " %.0f %% of it backed by huge pages (thp_fault_alloc %+.0f, thp_fault_fallback %+.0f)\n",
              kTouchRepeats, kTouchRegion >> 20, m.smallPageTouchNs, m.hugePageTouchUs, m.hugeBackedShare * 100,
              m.thpFaultAlloc, m.thpFaultFallback);
  std::fflush(stdout);
}

// A JSON string: the CPU model comes from the machine, not from us.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
  }
  return quoted + "\"";
}

// Every run's figures as JSON, for the plots. The
// file is written anew after each measurement, so a cut-off run keeps what
// it measured.
class JsonLog {
 public:
  explicit JsonLog(std::string path) : path_(std::move(path)) {}

  void SetMachine(const MachineFigures& m) {
    if (path_.empty()) return;
    std::ostringstream machine;
    machine << "{\"cpu_model\": " << JsonString(m.cpuModel) << ", \"online_cpus\": " << m.onlineCpus
            << ", \"kernel_release\": " << JsonString(m.kernelRelease)
            << ", \"thp_enabled\": " << JsonString(m.thpEnabled) << ", \"thp_defrag\": " << JsonString(m.thpDefrag)
            << ", \"touch_region_mib\": " << (kTouchRegion >> 20) << ", \"touch_repeats\": " << kTouchRepeats
            << ", \"small_page_touch_ns\": " << m.smallPageTouchNs << ", \"huge_page_touch_us\": " << m.hugePageTouchUs
            << ", \"huge_page_backed_share\": " << m.hugeBackedShare << ", \"thp_fault_alloc\": " << m.thpFaultAlloc
            << ", \"thp_fault_fallback\": " << m.thpFaultFallback << "}";
    machine_ = machine.str();
    Write();
  }

  void Add(const std::string& size, double recordedSeconds, const char* mode, double pace, const char* sink,
           const RunFigures& f) {
    if (path_.empty()) return;
    std::ostringstream run;
    run << "{\"size\": \"" << size << "\", \"recorded_s\": " << recordedSeconds << ", \"mode\": \"" << mode
        << "\", \"pace\": " << pace << ", \"sink\": \"" << sink << "\", \"ok\": " << (f.ok ? "true" : "false")
        << ", \"wall_s\": " << f.wallSeconds << ", \"cpu_s\": " << f.cpuSeconds
        << ", \"cpu_s_per_recorded_hour\": " << f.cpuSeconds * 3600 / recordedSeconds << ", \"close_ms\": " << f.closeMs
        << ", \"close_before_sync_ms\": " << f.closeBeforeSyncMs << ", \"p50_us\": " << f.p50Us
        << ", \"p99_us\": " << f.p99Us << ", \"p999_us\": " << f.p999Us << ", \"max_us\": " << f.maxUs
        << ", \"peak_rss_mb\": " << f.peakRssMb << ", \"bytes_per_sample\": " << f.bytesPerSample
        << ", \"packets\": " << f.packets << ", \"bytes\": " << f.bytes << ", \"repair_s\": " << f.repairSeconds
        << ", \"repair_records\": " << f.repairRecords << ", \"idle_s\": " << f.idleSeconds
        << ", \"open_flush_ms\": " << f.flush.openMs << ", \"points\": " << f.flush.points
        << ", \"point_median_ms\": " << f.flush.pointMedianMs << ", \"point_p90_ms\": " << f.flush.pointP90Ms
        << ", \"point_max_ms\": " << f.flush.pointMaxMs << ", \"point_total_ms\": " << f.flush.pointTotalMs
        << ", \"close_flush_ms\": " << f.flush.closeMs << ", \"point_cpu_ms\": " << f.flush.pointCpuMs
        << ", \"close_flush_cpu_ms\": " << f.flush.closeCpuMs << ", \"writeback_cpu_ms\": " << f.flush.writebackCpuMs
        << ", \"minor_faults\": " << f.kernel.minorFaults << ", \"major_faults\": " << f.kernel.majorFaults
        << ", \"voluntary_switches\": " << f.kernel.voluntarySwitches
        << ", \"involuntary_switches\": " << f.kernel.involuntarySwitches
        << ", \"thp_fault_alloc\": " << f.kernel.thpFaultAlloc
        << ", \"thp_fault_fallback\": " << f.kernel.thpFaultFallback
        << ", \"anon_huge_kb\": " << f.kernel.anonHugeKb << ", \"latency_histogram\": [";
    for (int bin = 0; bin < kLatencyBins; ++bin) run << (bin > 0 ? ", " : "") << f.latencyHistogram[bin];
    run << "]}";
    runs_.push_back(run.str());
    Write();
  }

 private:
  void Write() const {
    std::ofstream out(path_);
    out << "{";
    if (!machine_.empty()) out << "\"machine\": " << machine_ << ",\n ";
    out << "\"latency_bin_low_us\": [";
    for (int bin = 0; bin < kLatencyBins; ++bin) out << (bin > 0 ? ", " : "") << LatencyBinLowUs(bin);
    out << "],\n \"runs\": [\n";
    for (size_t i = 0; i < runs_.size(); ++i) out << "  " << runs_[i] << (i + 1 < runs_.size() ? ",\n" : "\n");
    out << "]}\n";
  }

  std::string path_;
  std::string machine_;
  std::vector<std::string> runs_;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

}  // namespace
}  // namespace capmux::bench

int main(int argc, char** argv) {
  using namespace capmux::bench;
  std::string minutes = "10,60,180", sizes = "1920x1080,1280x720", dir = "/tmp/capmux-bench";
  std::string cache = "bench-cache", only;
  std::string json;
  int runs = 5, pacedSeconds = 120;
  bool repairCold = false;
  double pace = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--minutes") minutes = value;
    else if (flag == "--sizes") sizes = value;
    else if (flag == "--runs") runs = std::atoi(value.c_str());
    else if (flag == "--dir") dir = value;
    else if (flag == "--cache") cache = value;
    else if (flag == "--only") only = value;
    else if (flag == "--paced-seconds") pacedSeconds = std::atoi(value.c_str());
    else if (flag == "--pace") pace = std::atof(value.c_str());
    else if (flag == "--json") json = value;
    else if (flag == "--repair-cold") repairCold = value != "0";
    else if (flag == "--flush-every-mib") FlushDurabilityPointsEvery(std::strtoull(value.c_str(), nullptr, 10) << 20);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  std::filesystem::create_directories(dir);
  const SinkKind kinds[] = {SinkKind::kRaw, SinkKind::kFfmov, SinkKind::kCapmux, SinkKind::kCapmuxNoFlush,
                            SinkKind::kCapmuxNoChecksum};
  const std::vector<std::string> onlyNames = Split(only);
  auto wanted = [&](const std::string& name) {
    return onlyNames.empty() || std::find(onlyNames.begin(), onlyNames.end(), name) != onlyNames.end();
  };
  const int raw = static_cast<int>(SinkKind::kRaw), ffmov = static_cast<int>(SinkKind::kFfmov),
            capmux = static_cast<int>(SinkKind::kCapmux), noFlush = static_cast<int>(SinkKind::kCapmuxNoFlush),
            noChecksum = static_cast<int>(SinkKind::kCapmuxNoChecksum);
  JsonLog log(json);
  // Before the clip is loaded or encoded: the parent's memory is then small
  // and none of its threads fault pages beside the measurement.
  const MachineFigures machine = MeasureMachine();
  PrintMachine(machine);
  log.SetMachine(machine);

  for (const std::string& size : Split(sizes)) {
    const int width = std::atoi(size.c_str());
    const int height = std::atoi(size.c_str() + size.find('x') + 1);
    const Clip clip = LoadOrEncodeClip(cache, width, height, 60, 10);
    for (const std::string& minuteText : Split(minutes)) {
      const int64_t length = std::atoll(minuteText.c_str()) * 60 * 10'000'000LL;
      std::vector<RunFigures> results[kSinkKinds];
      std::vector<RunFigures> repairs;
      for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < kSinkKinds; ++k) {
          const SinkKind kind = kinds[(k + run) % kSinkKinds];  // alternate who goes first
          if (!wanted(SinkName(kind))) continue;
          const std::string path = dir + "/" + SinkName(kind) + ".mp4";
          results[static_cast<int>(kind)].push_back(InChild([&] { return RunSink(kind, clip, length, path, true); }));
          log.Add(size, length / 1e7, "burst", 0, SinkName(kind), results[static_cast<int>(kind)].back());
          std::filesystem::remove(path);
        }
        const std::string path = dir + "/repair.mp4";
        if (!wanted("repair")) continue;
        repairs.push_back(RunRepair(clip, length, path, repairCold));
        log.Add(size, length / 1e7, "repair", 0, "capmux", repairs.back());
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".midx");
      }
      const RunFigures* first = nullptr;
      for (const auto& sinkResults : results) {
        if (first == nullptr && !sinkResults.empty()) first = &sinkResults.front();
      }
      if (first == nullptr) {
        std::vector<double> seconds, rate;
        for (const RunFigures& f : repairs) {
          seconds.push_back(f.repairSeconds);
          rate.push_back(f.repairRecords / f.repairSeconds / 1e6);
        }
        const Summary s = Summarize(seconds), r = Summarize(rate);
        std::printf("\n%dx%d@60, %s minutes: capmux repair %.3f s (%.3f-%.3f), %.2f M records/s (%.2f-%.2f)\n",
                    width, height, minuteText.c_str(), s.median, s.min, s.max, r.median, r.min, r.max);
        continue;
      }
      std::printf("\n%dx%d@60, %s minutes: %llu packets, %.1f MB per run, %d runs; median (min-max)\n", width,
                  height, minuteText.c_str(), static_cast<unsigned long long>(first->packets), first->bytes / 1e6,
                  runs);
      PrintHeader();
      auto column = [&](auto field) {
        std::vector<std::vector<double>> perSink(kSinkKinds);
        for (int k = 0; k < kSinkKinds; ++k) {
          for (const RunFigures& f : results[k]) perSink[k].push_back(field(f));
        }
        return perSink;
      };
      const auto wall = column([](const RunFigures& f) { return f.wallSeconds; });
      const auto cpu = column([](const RunFigures& f) { return f.cpuSeconds; });
      PrintRow("wall to closed file", "s", wall);
      PrintRow("CPU time", "s", cpu);
      PrintRow("throughput", "MB/s", column([](const RunFigures& f) { return f.bytes / 1e6 / f.wallSeconds; }));
      PrintRow("packets per second", "k/s", column([](const RunFigures& f) { return f.packets / 1e3 / f.wallSeconds; }));
      PrintRow("write call p50", "us", column([](const RunFigures& f) { return f.p50Us; }));
      PrintRow("write call p99", "us", column([](const RunFigures& f) { return f.p99Us; }));
      PrintRow("write call p99.9", "us", column([](const RunFigures& f) { return f.p999Us; }));
      PrintRow("write call max", "us", column([](const RunFigures& f) { return f.maxUs; }));
      PrintRow("peak RSS", "MB", column([](const RunFigures& f) { return f.peakRssMb; }));
      PrintRow("memory per sample", "bytes", column([](const RunFigures& f) { return f.bytesPerSample; }));
      PrintRow("close", "ms", column([](const RunFigures& f) { return f.closeMs; }));
      PrintKernelRows(column);
      std::vector<double> beforeSync, repairSeconds, repairRate;
      for (const RunFigures& f : results[capmux]) beforeSync.push_back(f.closeBeforeSyncMs);
      for (const RunFigures& f : repairs) {
        repairSeconds.push_back(f.repairSeconds);
        repairRate.push_back(f.repairRecords / f.repairSeconds / 1e6);
      }
      bool allOk = true;
      for (const auto& sinkResults : results) {
        for (const RunFigures& f : sinkResults) allOk = allOk && f.ok;
      }
      for (const RunFigures& f : repairs) allOk = allOk && f.ok;
      const Summary close = Summarize(beforeSync), repair = Summarize(repairSeconds), rate = Summarize(repairRate);
      std::printf("  capmux close before its final fsync: %.1f ms (%.1f-%.1f)\n", close.median, close.min, close.max);
      std::printf("  capmux repair: %.3f s (%.3f-%.3f), %.2f M records/s (%.2f-%.2f)\n", repair.median, repair.min,
                  repair.max, rate.median, rate.min, rate.max);
      PrintFlushes(results[capmux], results[noFlush]);
      const double wallCapmux = Summarize(wall[capmux]).median, cpuCapmux = Summarize(cpu[capmux]).median;
      std::printf("  ratios: wall capmux/ffmov %.2f, capmux/raw %.2f; CPU capmux/ffmov %.2f%s\n",
                  wallCapmux / Summarize(wall[ffmov]).median, wallCapmux / Summarize(wall[raw]).median,
                  cpuCapmux / Summarize(cpu[ffmov]).median, allOk ? "" : "  (SOME RUNS FAILED)");
      if (!results[capmux].empty() && !results[noFlush].empty()) {
        std::printf("  ratios capmux/capmux-noflush: wall %.3f, CPU %.3f\n",
                    wallCapmux / Summarize(wall[noFlush]).median, cpuCapmux / Summarize(cpu[noFlush]).median);
      }
      if (!results[capmux].empty() && !results[noChecksum].empty()) {
        std::printf("  ratios capmux/capmux-nochecksum: wall %.3f, CPU %.3f\n",
                    wallCapmux / Summarize(wall[noChecksum]).median, cpuCapmux / Summarize(cpu[noChecksum]).median);
      }
      std::fflush(stdout);
    }
    if (pacedSeconds > 0) {
      // Live: packets handed over at their time stamps, while each sink's
      // file goes to a disk that stalls now and then.
      std::vector<RunFigures> live[kSinkKinds];
      for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < kSinkKinds; ++k) {
          const SinkKind kind = kinds[(k + run) % kSinkKinds];
          if (!wanted(SinkName(kind))) continue;
          const std::string path = dir + "/" + SinkName(kind) + "-paced.mp4";
          live[static_cast<int>(kind)].push_back(
              InChild([&] { return RunSink(kind, clip, pacedSeconds * 10'000'000LL, path, true, pace); }));
          log.Add(size, pacedSeconds, "live", pace, SinkName(kind), live[static_cast<int>(kind)].back());
          std::filesystem::remove(path);
        }
      }
      auto column = [&](auto field) {
        std::vector<std::vector<double>> perSink(kSinkKinds);
        for (int k = 0; k < kSinkKinds; ++k) {
          for (const RunFigures& f : live[k]) perSink[k].push_back(field(f));
        }
        return perSink;
      };
      std::printf("\n%dx%d@60 live, %d s at %gx real time, %d runs; median (min-max)\n", width, height, pacedSeconds,
                  pace, runs);
      PrintHeader();
      const auto cpuPerHour = column([&](const RunFigures& f) { return f.cpuSeconds * 3600 / pacedSeconds; });
      const auto p50 = column([](const RunFigures& f) { return f.p50Us; });
      const auto p99 = column([](const RunFigures& f) { return f.p99Us; });
      const auto p999 = column([](const RunFigures& f) { return f.p999Us; });
      const auto maxima = column([](const RunFigures& f) { return f.maxUs; });
      PrintRow("CPU per recorded hour", "s", cpuPerHour);
      PrintRow("write call p50", "us", p50);
      PrintRow("write call p99", "us", p99);
      PrintRow("write call p99.9", "us", p999);
      PrintRow("write call max", "us", maxima);
      PrintRow("close", "ms", column([](const RunFigures& f) { return f.closeMs; }));
      PrintKernelRows(column);
      PrintFlushes(live[capmux], live[noFlush]);
      auto ratio = [](const std::vector<std::vector<double>>& perSink, int over, int under) {
        return Summarize(perSink[over]).median / Summarize(perSink[under]).median;
      };
      if (!live[capmux].empty() && !live[ffmov].empty()) {
        std::printf("  ratios capmux/ffmov: CPU per hour %.2f, p99 %.2f, p99.9 %.2f, max %.2f\n",
                    ratio(cpuPerHour, capmux, ffmov), ratio(p99, capmux, ffmov), ratio(p999, capmux, ffmov),
                    ratio(maxima, capmux, ffmov));
      }
      if (!live[capmux].empty() && !live[noFlush].empty()) {
        std::printf("  ratios capmux/capmux-noflush: CPU per hour %.3f, p50 %.2f, p99 %.2f, p99.9 %.2f\n",
                    ratio(cpuPerHour, capmux, noFlush), ratio(p50, capmux, noFlush), ratio(p99, capmux, noFlush),
                    ratio(p999, capmux, noFlush));
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
