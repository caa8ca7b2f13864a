// capmux_record_demo OUT.mp4 [SECONDS]
//
// Records a synthetic screen recording: a moving, screen-like picture
// encoded to H.264 by libx264 and a tone encoded to AAC by FFmpeg, handed to
// capmux packet by packet with 100-ns time stamps, exactly as a capture host
// does. Only the public header is used.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/capmux.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Holds one stream's handle and the packets and payload bytes handed to it, printed at the end.
struct Stream {
  ICaptureESStream* stream = nullptr;
  size_t packets = 0;
  size_t bytes = 0;
};


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.mp4 [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string output = argv[1];
  // Defaults to 3 seconds; a zero, negative or non-numeric argument is raised to 1.
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  av_log_set_level(AV_LOG_ERROR);

  capmux::testing::VideoOptions options;
  options.width = 640;
  options.height = 360;
  options.fps = 30;
  options.frames = seconds * options.fps;
  options.gop = 60;
  const auto video = capmux::testing::EncodeH264(options);
  // seconds * 48000 / 1024 AAC frames of 1024 samples, so 3 s gives 140 frames.
  const auto audio = capmux::testing::EncodeAac(48000, 2, seconds * 48000 / 1024);

  IClassFactory* factory = nullptr;
  if (DllGetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
    std::fprintf(stderr, "capmux: no class factory\n");
    return 1;
  }
  ILocalFileMuxerMgr* manager = nullptr;
  factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
  // The factory is released once the manager exists, and the manager once the muxer exists; only
  // the muxer is kept.
  factory->Release();
  // Widens byte by byte, which keeps an ASCII path as it is.
  const std::wstring widePath(output.begin(), output.end());
  manager->SetOutput(CaptureFourCC("CMP4"), widePath.c_str());
  ICaptureMultiplexer* muxer = nullptr;
  manager->CreateMuxer(&muxer);
  manager->Release();

  CaptureStreamDesc videoDesc{};
  videoDesc.kind = kCaptureStreamVideo;
  videoDesc.fourcc = CaptureFourCC("C264");
  videoDesc.width = static_cast<uint32_t>(video.width);
  videoDesc.height = static_cast<uint32_t>(video.height);
  videoDesc.frameRate = video.frameRate;
  CaptureStreamDesc audioDesc{};
  audioDesc.kind = kCaptureStreamAudio;
  audioDesc.audioFourcc = CaptureFourCC("AAC ");
  audioDesc.sampleRate = 48000;
  audioDesc.channels = 2;
  audioDesc.audioBitRate = 128000;
  // The codec configurations come from the encoder's parameter sets and AudioSpecificConfig.
  const CaptureCodecConfig videoConfig = CaptureH264Config(video.sps, video.pps);
  const CaptureCodecConfig audioConfig = CaptureDecoderConfig(audio.config);

  Stream videoStream, audioStream;
  // Both streams are added before Open; either failure ends the program.
  if (muxer->AddStream(&videoDesc, &videoConfig, &videoStream.stream) != S_OK ||
      muxer->AddStream(&audioDesc, &audioConfig, &audioStream.stream) != S_OK) {
    std::fprintf(stderr, "capmux: AddStream failed\n");
    return 1;
  }
  if (muxer->Open() != S_OK) {
    std::fprintf(stderr, "capmux: cannot open %s\n", output.c_str());
    return 1;
  }

  // Both streams in time order, as a capture loop would deliver them.
  size_t v = 0, a = 0;
  while (v < video.packets.size() || a < audio.packets.size()) {
    // Video is taken when audio is exhausted, or when its dts is not later than audio's, so equal
    // time stamps go to video.
    const bool takeVideo = a == audio.packets.size() ||
                           (v < video.packets.size() && video.packets[v].dts <= audio.packets[a].dts);
    const auto& source = takeVideo ? video.packets[v++] : audio.packets[a++];
    CapturePacket packet;
    packet.pts = source.pts;
    packet.dts = source.dts;
    packet.duration = source.duration;
    Stream& target = takeVideo ? videoStream : audioStream;
    // Video packets use data, size and flags; audio packets use audioData and audioSize and carry
    // no key-frame flag.
    if (takeVideo) {
      packet.kind = kCaptureStreamVideo;
      packet.data = source.data.data();
      packet.size = static_cast<int32_t>(source.data.size());
      packet.flags = source.key ? kCapturePacketKeyFrame : 0;
    } else {
      packet.kind = kCaptureStreamAudio;
      packet.audioData = source.data.data();
      packet.audioSize = static_cast<int32_t>(source.data.size());
    }
    // The packet only points into the encoder's buffer, which stays alive until main returns.
    target.stream->WritePacket(&packet, nullptr);
    ++target.packets;
    target.bytes += source.data.size();
  }

  // The stream handles are released before Close; Close's result alone decides the exit code.
  videoStream.stream->Release();
  audioStream.stream->Release();
  const HRESULT closed = muxer->Close();
  muxer->Release();

  std::printf("recorded %s\n", output.c_str());
  std::printf("  video: H.264 %dx%d @ %.0f fps, %zu packets, %zu bytes\n", video.width, video.height,
              video.frameRate, videoStream.packets, videoStream.bytes);
  std::printf("  audio: AAC 48000 Hz stereo, %zu packets, %zu bytes\n", audioStream.packets, audioStream.bytes);
  std::printf("  duration: %d s, Close: 0x%08X\n", seconds, static_cast<unsigned>(closed));
  return closed == S_OK ? 0 : 1;
}
