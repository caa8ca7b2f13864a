// The sinks the benchmark feeds the same packets: write() of the bare
// payloads (the floor), libavformat's own "mov" muxer, and capmux through its
// public interface, with its durability points' flushes and without them.
// Each ends with the file closed and on disk (fsync), so that "a closed file"
// means the same for all.
#ifndef CAPMUX_BENCH_SINKS_H_
#define CAPMUX_BENCH_SINKS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "workload.h"

namespace capmux::bench {

// The flushes capmux made, as the benchmark's own fdatasync and fsync saw
// them (milliseconds; -1 where the sink cannot tell).
struct FlushFigures {
  double openMs = -1;  // Open's flushes of both headers and of the folder
  // Durability points while recording: a flush of the output, the dump's
  // records of what it covered, a flush of the dump; timed from the first
  // flush's call to the second's return.
  uint32_t points = 0;
  double pointMedianMs = -1, pointP90Ms = -1, pointMaxMs = -1, pointTotalMs = -1;
  double closeMs = -1;  // Close's flushes before its final fsync
  // CPU time the recording's threads spent inside the points' flushes,
  // Close's above, and the writer's writeback starts (sync_file_range).
  double pointCpuMs = -1, closeCpuMs = -1, writebackCpuMs = -1;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Open(const std::string& path, const Clip& clip) = 0;
  // One packet, on the caller's thread: the call whose latency is measured.
  virtual void Write(const LoopedPacket& packet) = 0;
  // After the last packet: waits until a sink that writes on a thread of its
  // own has written what it was given, so that its memory is that of the
  // samples, not of a backlog. Returns the seconds of the wait in which the
  // sink had nothing left to do (not its work).
  virtual double WaitUntilWritten() { return 0; }
  // After WaitUntilWritten: waits until a sink whose index reaches the disk
  // only at durability points has made one that covers all it wrote, so
  // that a crash then leaves every sample to repair.
  virtual void WaitUntilDurable() {}
  // Finishes the file and forces it to disk.
  virtual bool Close() = 0;
  // Milliseconds of Close before its final fsync, time spent in flushes
  // before it left out, when the sink can tell.
  virtual double closeBeforeSyncMs() const { return -1; }
  virtual FlushFigures flushes() const { return {}; }
};

// kCapmuxNoFlush is capmux with every fdatasync and fsync it makes before
// Close returning at once: the durability points still run, their flushes
// do not, which is their whole cost. Close flushes as capmux's does.
// kCapmuxNoChecksum is capmux whose dump records carry no checksum of their
// samples: what the checksums cost is capmux against it.
enum class SinkKind { kRaw, kFfmov, kCapmux, kCapmuxNoFlush, kCapmuxNoChecksum };
constexpr int kSinkKinds = 5;
const char* SinkName(SinkKind kind);
std::unique_ptr<Sink> MakeSink(SinkKind kind);

// For capmux's runs in this process and its children: a durability point
// flushes only once `bytes` of media data were written since the last point
// that flushed (the others return at once), as a larger byte step between
// points would. Meant for bursts, whose points come by bytes, not by time.
void FlushDurabilityPointsEvery(uint64_t bytes);

// Forces a closed file's data to disk.
bool SyncPath(const std::string& path);

}  // namespace capmux::bench

#endif  // CAPMUX_BENCH_SINKS_H_
