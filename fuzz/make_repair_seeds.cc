// Writes the repair fuzzer's seed inputs: cut-off recordings made by the
// module itself, each packed with its dump (see repair_input.h).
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
      Bytes payload(static_cast<size_t>(streams[k].size), static_cast<uint8_t>(i + 1));
      if (streams[k].desc.fourcc == CaptureFourCC("C264")) payload[3] = 1;  // a start code
      CapturePacket packet;
      packet.kind = streams[k].desc.kind;
      packet.pts = packet.dts = i * 400000;
      packet.duration = 400000;
      if (packet.kind == kCaptureStreamVideo || packet.kind == kCaptureStreamEvents) {
        packet.data = payload.data();
        packet.size = streams[k].size;
        packet.flags = i % 3 == 0 ? kCapturePacketKeyFrame : 0;
      } else {
        packet.audioData = payload.data();
        packet.audioSize = streams[k].size;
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
