// The benchmark's workload: a real screen recording (libx264 with B-frames at
// 60 fps, 48 kHz stereo AAC), encoded once and cached on disk, then played in
// a loop with shifted time stamps to stand for a recording of any length.
#ifndef CAPMUX_BENCH_WORKLOAD_H_
#define CAPMUX_BENCH_WORKLOAD_H_

#include <cstdint>
#include <string>
#include <vector>

namespace capmux::bench {

struct Packet {
  std::vector<uint8_t> data;
  int64_t pts = 0, dts = 0, duration = 0;  // 100-ns units
  bool key = false;
};

struct Clip {
  int width = 0, height = 0, fps = 0;
  std::vector<uint8_t> sps, pps;  // H.264 parameter sets without start codes
  std::vector<Packet> video;      // Annex B, decode order
  int sampleRate = 0, channels = 0;
  std::vector<uint8_t> audioConfig;  // AAC AudioSpecificConfig
  std::vector<Packet> audio;
  int64_t videoPeriod = 0, audioPeriod = 0;  // length of one pass, 100-ns units
};

// Loads the clip from cacheDir, encoding and caching it first if needed.
Clip LoadOrEncodeClip(const std::string& cacheDir, int width, int height, int fps, int seconds);

// One packet of the looped workload, in the order a capture loop hands
// them over (by dts across the two streams).
struct LoopedPacket {
  const Packet* packet;
  bool video;
  int64_t pts, dts;
};

class LoopedWorkload {
 public:
  LoopedWorkload(const Clip& clip, int64_t length);  // length in 100-ns units
  // False at the end of the workload.
  bool Next(LoopedPacket* out);
  uint64_t videoPackets() const { return videoCount_; }
  uint64_t audioPackets() const { return audioCount_; }

 private:
  struct Cursor {
    const std::vector<Packet>* packets;
    int64_t period;
    size_t index = 0;
    int64_t loop = 0;
    int64_t dts() const { return (*packets)[index].dts + loop * period; }
  };
  bool Done(const Cursor& cursor) const { return cursor.dts() >= length_; }

  int64_t length_;
  Cursor video_, audio_;
  uint64_t videoCount_ = 0, audioCount_ = 0;
};

}  // namespace capmux::bench

#endif  // CAPMUX_BENCH_WORKLOAD_H_
