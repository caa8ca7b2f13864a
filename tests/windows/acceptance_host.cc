// A Windows capture host in miniature, written against capmux's public
// header only. It loads capmux.dll from beside itself, records real H.264 +
// AAC + keyboard events ('SMP4') into FOLDER/Zürich-録画-1.mp4 and closes it;
// then starts itself again for a second recording, FOLDER/Zürich-録画-2.mp4,
// ends that process with TerminateProcess in the middle of it, keeps a copy
// of what the crash left, and repairs the file with CaptureFixMP4File.
//   capmux_acceptance_host FOLDER
//   capmux_acceptance_host --record-until-ended PATH EVENT   (the second recording)
// The arguments come from the wide command line: Windows hands main() its
// ANSI code page's spelling, which has no room for the folder's name.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acceptance_recording.h"
#include "capture/capmux.h"
#include "synth/audio_encoder.h"
#include "synth/video_encoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using capmux::synth::Packet;
namespace rec = capmux::acceptance;

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::wstring ThisProgram() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

// capmux.dll's two exports, from the folder of this program.
struct Capmux {
  HMODULE module = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  CaptureFixMP4FileFn fixFile = nullptr;

  bool Load() {
    module = LoadLibraryW((FolderOf(ThisProgram()) + L"capmux.dll").c_str());
    if (module == nullptr) return false;
    // Through void*: FARPROC is a function type of its own.
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    fixFile =
        reinterpret_cast<CaptureFixMP4FileFn>(reinterpret_cast<void*>(GetProcAddress(module, "CaptureFixMP4File")));
    return getClassObject != nullptr && fixFile != nullptr;
  }
  ICaptureMultiplexer* CreateMuxer(const std::wstring& path) const {
    IClassFactory* factory = nullptr;
    if (getClassObject(CLSID_CaptureMuxerMgr, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
      return nullptr;
    }
    ILocalFileMuxerMgr* manager = nullptr;
    factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
    factory->Release();
    if (manager == nullptr) return nullptr;
    ICaptureMultiplexer* muxer = nullptr;
    if (manager->SetOutput(CaptureFourCC("SMP4"), path.c_str()) == S_OK) manager->CreateMuxer(&muxer);
    manager->Release();
    return muxer;
  }
};

// The screen and the microphone, encoded before the recording starts.
struct Media {
  std::vector<Packet> video, audio;
  capmux::synth::ParameterSets sets;
  std::vector<uint8_t> audioConfig;
};

bool Encode(Media& media) {
  std::string error;
  capmux::synth::VideoSettings v;
  v.width = rec::kWidth;
  v.height = rec::kHeight;
  v.fps = rec::kFps;
  v.gop = 2 * rec::kFps;
  capmux::synth::VideoEncoder video;
  if (!video.Open(v, error)) return std::fprintf(stderr, "host: %s\n", error.c_str()), false;
  for (int i = 0; i < rec::kFrames; ++i) {
    if (!video.EncodeNext(media.video, error)) return std::fprintf(stderr, "host: %s\n", error.c_str()), false;
  }
  if (!video.Finish(media.video, error)) return false;
  media.sets = video.parameterSets();

  capmux::synth::AudioSettings a;
  a.sampleRate = rec::kSampleRate;
  a.channels = rec::kChannels;
  capmux::synth::AudioEncoder audio;
  if (!audio.Open(a, error)) return std::fprintf(stderr, "host: %s\n", error.c_str()), false;
  while (static_cast<int>(media.audio.size()) < rec::kAacFrames) {
    if (!audio.EncodeNext(media.audio, error)) return false;
  }
  media.audio.resize(rec::kAacFrames);
  media.audioConfig = audio.config();
  return media.sets.complete() && static_cast<int>(media.video.size()) == rec::kFrames;
}

// One recording through the public interface. `paced` hands the packets over
// at twice real time, as a live capture would (only faster), and sets
// `halfway` once half of them are in; otherwise as fast as they come.
bool Record(const Capmux& capmux, const Media& media, const std::wstring& path, bool paced, HANDLE halfway) {
  ICaptureMultiplexer* muxer = capmux.CreateMuxer(path);
  if (muxer == nullptr) return false;
  CaptureStreamDesc videoDesc{};
  videoDesc.kind = kCaptureStreamVideo;
  videoDesc.fourcc = CaptureFourCC("C264");
  videoDesc.width = rec::kWidth;
  videoDesc.height = rec::kHeight;
  videoDesc.frameRate = rec::kFps;
  videoDesc.bitRate = 2000000;
  CaptureStreamDesc audioDesc{};
  audioDesc.kind = kCaptureStreamAudio;
  audioDesc.audioFourcc = CaptureFourCC("AAC ");
  audioDesc.sampleRate = rec::kSampleRate;
  audioDesc.channels = rec::kChannels;
  audioDesc.audioBitRate = 128000;
  CaptureStreamDesc keyboardDesc{};
  keyboardDesc.kind = kCaptureStreamEvents;
  keyboardDesc.fourcc = CaptureFourCC("keyb");
  const CaptureCodecConfig videoConfig = CaptureH264Config(media.sets.sps, media.sets.pps);
  const CaptureCodecConfig audioConfig = CaptureDecoderConfig(media.audioConfig);
  ICaptureESStream *video = nullptr, *audio = nullptr, *keyboard = nullptr;
  bool ok = muxer->AddStream(&videoDesc, &videoConfig, &video) == S_OK &&
            muxer->AddStream(&audioDesc, &audioConfig, &audio) == S_OK &&
            muxer->AddStream(&keyboardDesc, nullptr, &keyboard) == S_OK && muxer->Open() == S_OK;

  const ULONGLONG start = GetTickCount64();
  size_t v = 0, a = 0;
  const size_t total = media.video.size() + media.audio.size();
  while (ok && v + a < total) {
    const bool takeVideo = a == media.audio.size() || (v < media.video.size() && media.video[v].dts <= media.audio[a].dts);
    const Packet& p = takeVideo ? media.video[v++] : media.audio[a++];
    if (paced) {
      const int64_t due = p.dts / 2 / 10000;  // ms at twice real time; B-frames start below 0
      const auto now = static_cast<int64_t>(GetTickCount64() - start);
      if (due > now) Sleep(static_cast<DWORD>(due - now));
    }
    CapturePacket packet;
    packet.pts = p.pts;
    packet.dts = p.dts;
    packet.duration = p.duration;
    if (takeVideo) {
      packet.kind = kCaptureStreamVideo;
      packet.data = p.data.data();
      packet.size = static_cast<int32_t>(p.data.size());
      packet.flags = p.key ? kCapturePacketKeyFrame : 0;
      ok = video->WritePacket(&packet, nullptr) == S_OK;
      // A key press after every frame: a few bytes of its own.
      const uint8_t press[4] = {'k', static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0x2A};
      CapturePacket event;
      event.kind = kCaptureStreamEvents;
      event.data = press;
      event.size = sizeof press;
      event.pts = event.dts = p.pts;
      ok = ok && keyboard->WritePacket(&event, nullptr) == S_OK;
    } else {
      packet.kind = kCaptureStreamAudio;
      packet.audioData = p.data.data();
      packet.audioSize = static_cast<int32_t>(p.data.size());
      ok = audio->WritePacket(&packet, nullptr) == S_OK;
    }
    if (halfway != nullptr && v + a == total / 2) SetEvent(halfway);
  }
  for (ICaptureESStream* s : {video, audio, keyboard}) {
    if (s != nullptr) s->Release();
  }
  ok = muxer->Close() == S_OK && ok;
  muxer->Release();
  return ok;
}

bool CopyIfThere(const std::wstring& from, const std::wstring& to) {
  return GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES || CopyFileW(from.c_str(), to.c_str(), FALSE);
}

// The second recording in a process of its own, ended once it is halfway.
bool RecordAndEnd(const std::wstring& path, const std::wstring& folder) {
  const std::wstring eventName = L"capmux-acceptance-halfway-" + std::to_wstring(GetCurrentProcessId());
  HANDLE halfway = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  const std::wstring program = ThisProgram();
  std::wstring commandLine = L"\"" + program + L"\" --record-until-ended \"" + path + L"\" " + eventName;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (halfway == nullptr || !CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                            nullptr, &startup, &child)) {
    return std::fprintf(stderr, "host: the second recording did not start\n"), false;
  }
  const HANDLE either[2] = {halfway, child.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 120000);
  bool ok = woke == WAIT_OBJECT_0;
  if (ok) {
    Sleep(300);  // well inside the second half
    DWORD code = 0;
    ok = GetExitCodeProcess(child.hProcess, &code) && code == STILL_ACTIVE;
  }
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(halfway);
  if (!ok) return std::fprintf(stderr, "host: the second recording ended before it could be cut off\n"), false;

  // What the crash left, kept for the judge: the file, its dump, the events.
  const std::wstring copies = folder + Wide(rec::kCrashCopies) + L"\\";
  const std::wstring name = Wide(rec::kCutName);
  const std::wstring stem = name.substr(0, name.rfind(L'.'));
  return CreateDirectoryW(copies.c_str(), nullptr) && CopyFileW(path.c_str(), (copies + name).c_str(), FALSE) &&
         CopyIfThere(path + L".midx", copies + name + L".midx") &&
         CopyIfThere(folder + stem + L".exf", copies + stem + L".exf");
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);

  av_log_set_level(AV_LOG_ERROR);
  Capmux capmux;
  if (!capmux.Load()) return std::fprintf(stderr, "host: capmux.dll did not load\n"), 1;
  Media media;
  if (!Encode(media)) return std::fprintf(stderr, "host: encoding failed\n"), 1;

  if (args.size() == 4 && args[1] == L"--record-until-ended") {
    HANDLE halfway = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[3].c_str());
    Record(capmux, media, args[2], true, halfway);
    return 3;  // reaching the end means nobody ended it
  }
  if (args.size() != 2) return std::fprintf(stderr, "usage: capmux_acceptance_host FOLDER\n"), 2;

  std::wstring folder = args[1];
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  if (!Record(capmux, media, folder + Wide(rec::kWholeName), false, nullptr)) {
    return std::fprintf(stderr, "host: the first recording failed\n"), 1;
  }
  const std::wstring cut = folder + Wide(rec::kCutName);
  if (!RecordAndEnd(cut, folder)) return 1;
  capmux.fixFile(cut.c_str());
  std::printf("host: recorded, cut off and repaired\n");
  return 0;
}
