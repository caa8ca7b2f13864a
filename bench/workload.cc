/*
 * Loads a benchmark clip from a binary cache file, or encodes it with the test encoders, writes
 * that file and loads it back, so a returned clip always comes through the read path. The cache is
 * a flat run of raw fields and length-prefixed byte arrays, read back in exactly the order they
 * were written. LoopedWorkload then replays the clip's two streams, merging them by shifted dts
 * and adding one pass's period per loop, until both reach the requested length.
 */
#include "workload.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_media.h"

namespace capmux::bench {
namespace {

// A file whose first two fields differ from these is treated as absent and encoded again, so
// changing the version invalidates every existing cache.
constexpr uint32_t kCacheMagic = 0x43424D43;  // "CMBC"
constexpr uint32_t kCacheVersion = 1;

// Writes the value's bytes as they lie in memory, so a cache reads back only where type sizes and
// byte order are the same.
template <typename T>
void Put(std::ofstream& out, const T& value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}
void PutBytes(std::ofstream& out, const std::vector<uint8_t>& bytes) {
  Put(out, static_cast<uint64_t>(bytes.size()));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
template <typename T>
bool Get(std::ifstream& in, T* value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(value), sizeof *value));
}
// The size cap turns a corrupt length into a failed read before resize allocates for it; any
// failure sends the caller to encoding.
bool GetBytes(std::ifstream& in, std::vector<uint8_t>* bytes) {
  uint64_t size = 0;
  if (!Get(in, &size) || size > (1ull << 32)) return false;
  bytes->resize(size);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size)));
}

void PutPackets(std::ofstream& out, const std::vector<Packet>& packets) {
  Put(out, static_cast<uint64_t>(packets.size()));
  for (const Packet& p : packets) {
    PutBytes(out, p.data);
    Put(out, p.pts), Put(out, p.dts), Put(out, p.duration), Put(out, static_cast<uint8_t>(p.key));
  }
}
bool GetPackets(std::ifstream& in, std::vector<Packet>* packets) {
  uint64_t count = 0;
  if (!Get(in, &count)) return false;
  packets->resize(count);
  for (Packet& p : *packets) {
    uint8_t key = 0;
    if (!GetBytes(in, &p.data) || !Get(in, &p.pts) || !Get(in, &p.dts) || !Get(in, &p.duration) || !Get(in, &key)) {
      return false;
    }
    // Stored as one byte; any nonzero byte reads as a key frame.
    p.key = key != 0;
  }
  return true;
}

std::vector<Packet> Convert(const std::vector<testing::EncodedPacket>& encoded) {
  std::vector<Packet> packets;
  for (const auto& e : encoded) packets.push_back({e.data, e.pts, e.dts, e.duration, e.key});
  return packets;
}

// The length one pass covers: from its first presentation to its last end.
int64_t PeriodOf(const std::vector<Packet>& packets) {
  // Example: packets at pts 0 and 10, each lasting 10, give 20 - 0 = 20; an empty list gives 0.
  int64_t start = INT64_MAX, end = INT64_MIN;
  for (const Packet& p : packets) {
    start = std::min(start, p.pts);
    end = std::max(end, p.pts + p.duration);
  }
  return packets.empty() ? 0 : end - start;
}

}  // namespace

// Every parameter is part of the file name, so each combination has its own cache, e.g.
// clip-1920x1080-60-10s.bin.
Clip LoadOrEncodeClip(const std::string& cacheDir, int width, int height, int fps, int seconds) {
  std::filesystem::create_directories(cacheDir);
  const std::string path = cacheDir + "/clip-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(fps) + "-" + std::to_string(seconds) + "s.bin";
  Clip clip;
  {
    std::ifstream in(path, std::ios::binary);
    uint32_t magic = 0, version = 0;
    // The && chain stops at the first failed read or mismatch, leaving a partly read clip that the
    // encoding below overwrites.
    if (in && Get(in, &magic) && magic == kCacheMagic && Get(in, &version) && version == kCacheVersion &&
        Get(in, &clip.width) && Get(in, &clip.height) && Get(in, &clip.fps) && GetBytes(in, &clip.sps) &&
        GetBytes(in, &clip.pps) && GetPackets(in, &clip.video) && Get(in, &clip.sampleRate) &&
        Get(in, &clip.channels) && GetBytes(in, &clip.audioConfig) && GetPackets(in, &clip.audio)) {
      // Periods are not stored; they are derived from the packets on each load.
      clip.videoPeriod = PeriodOf(clip.video);
      clip.audioPeriod = PeriodOf(clip.audio);
      return clip;
    }
  }
  std::fprintf(stderr, "encoding the %dx%d@%d workload (once; cached in %s)\n", width, height, fps, path.c_str());
  testing::VideoOptions options;
  options.width = width;
  options.height = height;
  options.fps = fps;
  // A GOP of fps * 4 frames spans four seconds of video.
  options.frames = seconds * fps;
  options.bFrames = 3;
  options.gop = fps * 4;
  // B-frames put the first dts before 0; start the clip where that stays positive.
  options.firstPts = 10'000'000;
  const testing::EncodedVideo video = testing::EncodeH264(options);
  // AAC frames of 1024 samples, by integer division: 10 s gives 480000 / 1024 = 468 frames,
  // starting at the same first pts as the video.
  const testing::EncodedAudio audio = testing::EncodeAac(48000, 2, seconds * 48000 / 1024, 10'000'000);
  // The periods stay 0 here; the load below computes them.
  clip = {width, height, fps, video.sps, video.pps, Convert(video.packets), audio.sampleRate, audio.channels,
          audio.config, Convert(audio.packets), 0, 0};
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Put(out, kCacheMagic), Put(out, kCacheVersion), Put(out, clip.width), Put(out, clip.height), Put(out, clip.fps);
    PutBytes(out, clip.sps), PutBytes(out, clip.pps), PutPackets(out, clip.video);
    Put(out, clip.sampleRate), Put(out, clip.channels), PutBytes(out, clip.audioConfig), PutPackets(out, clip.audio);
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write the workload cache %s\n", path.c_str());
      std::exit(1);
    }
  }
  // Reads back the file just written, so both paths return a clip parsed the same way, periods
  // included.
  return LoadOrEncodeClip(cacheDir, width, height, fps, seconds);
}

// Packet pointers and cursors refer into the clip, which must outlive the workload.
LoopedWorkload::LoopedWorkload(const Clip& clip, int64_t length)
    : length_(length), video_{&clip.video, clip.videoPeriod}, audio_{&clip.audio, clip.audioPeriod} {}

bool LoopedWorkload::Next(LoopedPacket* out) {
  const bool videoDone = Done(video_), audioDone = Done(audio_);
  if (videoDone && audioDone) return false;
  // Video goes first when audio is done, or when its shifted dts is not later than audio's; ties
  // go to video.
  const bool takeVideo = audioDone || (!videoDone && video_.dts() <= audio_.dts());
  Cursor& cursor = takeVideo ? video_ : audio_;
  const Packet& packet = (*cursor.packets)[cursor.index];
  *out = {&packet, takeVideo, packet.pts + cursor.loop * cursor.period, packet.dts + cursor.loop * cursor.period};
  (takeVideo ? videoCount_ : audioCount_)++;
  // After the last packet the cursor wraps and counts a loop, so the next dts is the first
  // packet's plus one period.
  if (++cursor.index == cursor.packets->size()) {
    cursor.index = 0;
    ++cursor.loop;
  }
  return true;
}

}  // namespace capmux::bench
