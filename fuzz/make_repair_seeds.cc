// Writes the repair fuzzer's seed inputs: cut-off recordings made by the
// module itself, each packed with its dump (see repair_input.h). The HEVC,
// AV1 and Opus packets are made up around real parameter sets and a real
// sequence header (of 64x64 pictures from libx265 and libaom), so that a
// repair builds their records and its checks pass the samples.
//   make_repair_seeds DIR
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capmux.h"
#include "qvlog/qvlog.h"
#include "repair_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Stream {
  CaptureStreamDesc desc{};
  CaptureCodecConfig config;
  int packets = 0;
  int size = 0;
};

const Bytes kHevcVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                        0x9E, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1E, 0xBA, 0x02, 0x40};
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9E, 0x08, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x1E, 0x90, 0x04, 0x10, 0x20, 0xB2, 0xDD, 0x25, 0x26, 0x17, 0x80, 0xB7, 0x02, 0x02,
                        0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x78, 0x20};
const Bytes kHevcPps = {0x44, 0x01, 0xC0, 0x73, 0x18, 0x30, 0x08, 0x90};
// A sequence header OBU with its size.
const Bytes kAv1SequenceHeader = {0x0A, 0x0D, 0x20, 0x00, 0x00, 0x02, 0xAF, 0xFF,
                                  0x9B, 0x5F, 0x24, 0x04, 0x34, 0x00, 0x80};
// OpusHead: version 1, stereo, pre-skip 312, 48 kHz, no gain, family 0.
const Bytes kOpusHead = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};

void AppendAnnexB(Bytes& out, const Bytes& unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

// Packet i of a stream: bytes of the value i + 1, in the form its codec
// needs (a NAL unit, OBUs, an Opus TOC); every third video packet is a key
// frame.
Bytes Payload(const Stream& s, int i) {
  const bool key = i % 3 == 0;
  const Bytes body(static_cast<size_t>(s.size), static_cast<uint8_t>(i + 1));
  Bytes out;
  if (s.desc.kind == kCaptureStreamVideo && s.desc.fourcc == CaptureFourCC("C265")) {
    // Parameter sets in front of each key frame (IDR_N_LP), then the slice.
    if (key) {
      for (const Bytes* set : {&kHevcVps, &kHevcSps, &kHevcPps}) AppendAnnexB(out, *set);
    }
    Bytes slice = {static_cast<uint8_t>((key ? 20 : 1) << 1), 0x01};
    slice.insert(slice.end(), body.begin(), body.end());
    AppendAnnexB(out, slice);
  } else if (s.desc.kind == kCaptureStreamVideo && s.desc.fourcc == CaptureFourCC("CAV1")) {
    out = {0x12, 0x00};  // a temporal delimiter
    if (key) out.insert(out.end(), kAv1SequenceHeader.begin(), kAv1SequenceHeader.end());
    out.insert(out.end(), {0x32, static_cast<uint8_t>(body.size())});  // a frame OBU
    out.insert(out.end(), body.begin(), body.end());
  } else if (s.desc.kind == kCaptureStreamAudio && s.desc.audioFourcc == CaptureFourCC("OPUS")) {
    out = {0xFC};  // CELT, 20 ms, stereo, one frame
    out.insert(out.end(), body.begin(), body.end());
  } else if (s.desc.kind == kCaptureStreamVideo && s.desc.fourcc == CaptureFourCC("C264")) {
    // An IDR or a non-IDR slice, which the repair's check takes for a sample.
    out = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    out.insert(out.end(), body.begin(), body.end());
  } else {
    out = body;
  }
  return out;
}

// Records the streams' packets and lets the muxer go without Close.
void RecordCutOff(const std::string& path, uint32_t type, std::vector<Stream>& streams) {
  IClassFactory* factory = nullptr;
  DllGetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
  ILocalFileMuxerMgr* manager = nullptr;
  factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
  factory->Release();
  const std::wstring wide(path.begin(), path.end());
  manager->SetOutput(type, wide.c_str());
  ICaptureMultiplexer* muxer = nullptr;
  manager->CreateMuxer(&muxer);
  manager->Release();
  std::vector<ICaptureESStream*> handles;
  for (Stream& s : streams) {
    ICaptureESStream* handle = nullptr;
    muxer->AddStream(&s.desc, &s.config, &handle);
    handles.push_back(handle);
  }
  muxer->Open();
  for (int i = 0; i < 6; ++i) {
    for (size_t k = 0; k < streams.size(); ++k) {
      if (i >= streams[k].packets) continue;
      const Bytes payload = Payload(streams[k], i);
      CapturePacket packet;
      packet.kind = streams[k].desc.kind;
      packet.pts = packet.dts = i * 400000;
      packet.duration = 400000;
      if (packet.kind == kCaptureStreamVideo || packet.kind == kCaptureStreamEvents) {
        packet.data = payload.data();
        packet.size = static_cast<int32_t>(payload.size());
        packet.flags = i % 3 == 0 ? kCapturePacketKeyFrame : 0;
      } else {
        packet.audioData = payload.data();
        packet.audioSize = static_cast<int32_t>(payload.size());
      }
      handles[k]->WritePacket(&packet, nullptr);
    }
  }
  for (ICaptureESStream* h : handles) h->Release();
  muxer->Release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  const std::string dir = argv[1];
  static const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x40, 0xA0};
  static const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
  static const uint8_t asc[] = {0x11, 0x90};

  Stream video;
  video.desc.kind = kCaptureStreamVideo;
  video.desc.fourcc = CaptureFourCC("C264");
  video.desc.width = 64;
  video.desc.height = 64;
  video.desc.frameRate = 25;
  video.config.kind = kCaptureConfigH264ParameterSets;
  video.config.data1 = pps;
  video.config.size1 = sizeof pps;
  video.config.data2 = sps;
  video.config.size2 = sizeof sps;
  video.packets = 6;
  video.size = 40;
  Stream audio;
  audio.desc.kind = kCaptureStreamAudio;
  audio.desc.audioFourcc = CaptureFourCC("AAC ");
  audio.desc.sampleRate = 48000;
  audio.desc.channels = 2;
  audio.config.kind = kCaptureConfigDecoderSpecific;
  audio.config.data1 = asc;
  audio.config.size1 = sizeof asc;
  audio.packets = 5;
  audio.size = 12;
  Stream events;
  events.desc.kind = kCaptureStreamEvents;
  events.desc.fourcc = CaptureFourCC("keyb");
  events.packets = 6;
  events.size = 5;
  Stream pcm;
  pcm.desc.kind = kCaptureStreamAudio;
  pcm.desc.audioFourcc = CaptureFourCC("S16L");
  pcm.desc.sampleRate = 96000;
  pcm.desc.channels = 1;
  pcm.packets = 4;
  pcm.size = 8;

  // HEVC with its parameter sets in the configuration (Annex B), and only in
  // band; AV1 with its sequence header; Opus with its OpusHead.
  Bytes hevcSets;
  for (const Bytes* set : {&kHevcVps, &kHevcSps, &kHevcPps}) AppendAnnexB(hevcSets, *set);
  Stream hevc = video;
  hevc.desc.fourcc = CaptureFourCC("C265");
  hevc.config = CaptureCodecConfig{};
  hevc.config.kind = kCaptureConfigDecoderSpecific;
  hevc.config.data1 = hevcSets.data();
  hevc.config.size1 = static_cast<int32_t>(hevcSets.size());
  Stream hevcInBand = hevc;
  hevcInBand.config = CaptureCodecConfig{};
  Stream av1 = video;
  av1.desc.fourcc = CaptureFourCC("CAV1");
  av1.config = CaptureCodecConfig{};
  av1.config.kind = kCaptureConfigDecoderSpecific;
  av1.config.data1 = kAv1SequenceHeader.data();
  av1.config.size1 = static_cast<int32_t>(kAv1SequenceHeader.size());
  Stream opus = audio;
  opus.desc.audioFourcc = CaptureFourCC("OPUS");
  opus.config.data1 = kOpusHead.data();
  opus.config.size1 = static_cast<int32_t>(kOpusHead.size());

  struct Seed {
    std::string name;
    uint32_t type;
    std::vector<Stream> streams;
  };
  const std::vector<Seed> seeds = {
      {"h264_aac", CaptureFourCC("CMP4"), {video, audio}},
      {"aac_events", CaptureFourCC("SMP4"), {audio, events}},
      {"h264_events", CaptureFourCC("SMP4"), {events, video}},
      {"pcm_96k", CaptureFourCC("CMP4"), {pcm}},
      {"no_streams", CaptureFourCC("CMP4"), {}},
      {"hevc_opus", CaptureFourCC("CMP4"), {hevc, opus}},
      {"hevc_in_band_events", CaptureFourCC("SMP4"), {hevcInBand, events}},
      {"av1_opus", CaptureFourCC("CMP4"), {av1, opus}},
  };
  for (Seed seed : seeds) {
    const std::string path = "/tmp/capmux-seed.mp4";
    const std::string side = "/tmp/capmux-seed.exf";
    RecordCutOff(path, seed.type, seed.streams);
    const Bytes joined = capmux::fuzz::JoinRepairInput({Read(path), Read(path + ".midx"), Read(side)});
    std::ofstream(dir + "/" + seed.name + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
    for (const std::string& file : {path, path + ".midx", side}) std::remove(file.c_str());
  }
  return 0;
}
