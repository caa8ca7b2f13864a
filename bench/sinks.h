// The three sinks the benchmark feeds the same packets: write() of the bare
// payloads (the floor), libavformat's own "mov" muxer, and capmux through its
// public interface. Each ends with the file closed and on disk (fsync), so
// that "a closed file" means the same for all three.
#ifndef CAPMUX_BENCH_SINKS_H_
#define CAPMUX_BENCH_SINKS_H_

#include <memory>
#include <string>

#include "workload.h"

namespace capmux::bench {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Open(const std::string& path, const Clip& clip) = 0;
  // One packet, on the caller's thread: the call whose latency is measured.
  virtual void Write(const LoopedPacket& packet) = 0;
  // Finishes the file and forces it to disk.
  virtual bool Close() = 0;
  // Milliseconds of Close before its final fsync, when the sink can tell.
  virtual double closeBeforeSyncMs() const { return -1; }
};

enum class SinkKind { kRaw, kFfmov, kCapmux };
const char* SinkName(SinkKind kind);
std::unique_ptr<Sink> MakeSink(SinkKind kind);

// Forces a closed file's data to disk.
bool SyncPath(const std::string& path);

}  // namespace capmux::bench

#endif  // CAPMUX_BENCH_SINKS_H_
