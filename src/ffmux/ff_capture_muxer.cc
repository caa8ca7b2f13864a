#include "ffmux/ff_capture_muxer.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "ffmux/codec_private_data.h"
#include "mp4/box_writer.h"
#include "support/codec_table.h"
#include "support/packet_intake.h"
#include "events/event_box.h"
#include "events/event_side_file.h"
#include "platform/file.h"
#include "platform/text.h"
#include "qvlog/qvlog.h"

namespace capmux {
namespace {

struct OutputFormat {
  uint32_t type;
  const char* shortName;
  const char* mimeText;
};

constexpr OutputFormat kOutputFormats[] = {
    {CaptureFourCC("CMP4"), "mov", "QuickTime / MOV"},
    {CaptureFourCC("SMP4"), "mov", "QuickTime / MOV"},
    {CaptureFourCC("WAV "), "wav", "Sony Wave64"},
};

constexpr int kGopSize = 12;


bool IsJpeg(uint32_t fourcc) { return fourcc == CaptureFourCC("FJPG") || fourcc == CaptureFourCC("MJPG"); }

bool CarriesEvents(uint32_t type) { return type == CaptureFourCC("CMP4") || type == CaptureFourCC("SMP4"); }

// The encoder's own sample format when it cannot take 16-bit samples: FFmpeg's
// aac encoder takes only planar float, yet writes the stream all the same.
AVSampleFormat SampleFormatFor(const AVCodec* codec) {
  if (codec == nullptr || codec->sample_fmts == nullptr) return AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* format = codec->sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format) {
    if (*format == AV_SAMPLE_FMT_S16) return AV_SAMPLE_FMT_S16;
  }
  return codec->sample_fmts[0];
}

}  // namespace

void FormatContextDeleter::operator()(AVFormatContext* context) const {
  if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
  avformat_free_context(context);
}

CFFCaptureMuxer::~CFFCaptureMuxer() {
  // A host may release the muxer while another of its threads is still in
  // WritePacket: the writers let go of this object first (their calls under
  // way end), so that no packet comes after and the worker's drain ends.
  for (auto& writer : streamWriters_) writer->DetachFromMuxer();
  // The worker and the side-file thread use this object's members.
  Stop();
  externalMuxer_.reset();
  // Destroyed without Close, the file stays unfinished; every resource goes.
  ReleaseWriters();
}

HRESULT CFFCaptureMuxer::PrepareOutput() noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  const OutputFormat* entry = nullptr;
  for (const OutputFormat& format : kOutputFormats) {
    if (format.type == output().type()) {
      entry = &format;
      break;
    }
  }
  if (entry == nullptr) return S_FALSE;
  const auto path = platform::WideToUtf8(output().path());
  const AVOutputFormat* format = av_guess_format(entry->shortName, nullptr, entry->mimeText);
  if (format == nullptr) return S_FALSE;
  FormatContextPtr context(avformat_alloc_context());
  if (!context) return S_FALSE;
  context->oformat = format;
  context->url = av_strdup(path ? path->c_str() : "");
  formatContext_ = std::move(context);
  return S_FALSE;
}

HRESULT CFFCaptureMuxer::AddStream(const CaptureStreamDesc* desc, const CaptureCodecConfig* config,
                                   ICaptureESStream** out) noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (desc == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  // Streams join the FFmpeg context, which is fixed once its header is written.
  if (!formatContext_ || headerTried_ || streams_.full()) return E_FAIL;
  int32_t streamId = -1;
  switch (desc->kind) {
    case kCaptureStreamEvents:
      if (!IsEventType(desc->fourcc)) return E_FAIL;
      streamId = static_cast<int32_t>(streams_.NextEventStreamId());
      break;
    case kCaptureStreamVideo:
      streamId = AddVideoStream(*desc, config);
      break;
    case kCaptureStreamAudio:
      streamId = AddAudioStream(*desc, config);
      break;
    default:
      return E_FAIL;
  }

  auto* writer = new CFFESStreamWriter(this);
  streamWriters_.emplace_back(writer);  // the muxer's reference
  // A stream whose codec failed (-1) is named 0xFFFFFFFF in the side file.
  streams_.Add(*desc, static_cast<uint32_t>(streamId), StreamTagOf(config));
  writer->SetCodecConfig(config);
  writer->setStreamId(streamId);
  *out = writer;
  writer->AddRef();
  return S_OK;
}

int32_t CFFCaptureMuxer::AddVideoStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config) {
  const AVCodecID codecId = LookupCodecId(desc.fourcc);
  AVStream* stream = avformat_new_stream(formatContext_.get(), nullptr);
  if (stream == nullptr) return -1;
  const AVCodec* codec = IsJpeg(desc.fourcc) ? avcodec_find_decoder(codecId) : avcodec_find_encoder(codecId);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return -1;
  context->codec_id = codecId;
  context->codec_type = AVMEDIA_TYPE_VIDEO;
  context->bit_rate = desc.bitRate;
  context->width = static_cast<int>(desc.width);
  context->height = static_cast<int>(desc.height);
  context->gop_size = kGopSize;
  context->time_base = kHostTimeBase;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // Validation only: one thread is plenty for a codec that never encodes.
  context->thread_count = 1;
  if (IsJpeg(desc.fourcc)) context->codec_tag = CaptureFourCC("jpeg");
  stream->time_base = kHostTimeBase;
  stream->r_frame_rate = {300, 1};
  const bool opened = codec != nullptr && avcodec_open2(context.get(), codec, nullptr) == 0;
  // The stream takes part in the header even when its codec failed.
  avcodec_parameters_from_context(stream->codecpar, context.get());
  if (!opened) return -1;
  SetExtradata(stream->codecpar, nullptr, 0);
  // libavformat builds each codec's own record from the extradata; only
  // H.264's parameter sets come apart (kind 1) and must be joined first.
  if (codecId == AV_CODEC_ID_H264 && config != nullptr && config->kind == kCaptureConfigH264ParameterSets) {
    const CodecConfigCopy copy(*config);
    SetH264Extradata(stream->codecpar, copy.get());
  }
  openCodecs_.push_back(std::move(context));
  return stream->index;
}

int32_t CFFCaptureMuxer::AddAudioStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config) {
  const AVCodecID codecId = LookupCodecId(desc.audioFourcc);
  const AVCodec* codec = avcodec_find_encoder(codecId);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context || codec == nullptr) return -1;
  context->codec_id = codecId;
  context->codec_type = AVMEDIA_TYPE_AUDIO;
  context->bit_rate = desc.audioBitRate;
  context->sample_rate = static_cast<int>(desc.sampleRate);
  av_channel_layout_default(&context->ch_layout, static_cast<int>(desc.channels));
  context->sample_fmt = SampleFormatFor(codec);
  if (avcodec_open2(context.get(), codec, nullptr) != 0) return -1;
  AVStream* stream = avformat_new_stream(formatContext_.get(), nullptr);
  if (stream == nullptr) return -1;
  avcodec_parameters_from_context(stream->codecpar, context.get());
  SetExtradata(stream->codecpar, nullptr, 0);
  if (config != nullptr && config->kind == kCaptureConfigDecoderSpecific) {
    const CodecConfigCopy copy(*config);
    SetExtradata(stream->codecpar, copy.get().data1, static_cast<size_t>(copy.get().size1));
  }
  openCodecs_.push_back(std::move(context));
  return stream->index;
}

HRESULT CFFCaptureMuxer::Open() noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (!formatContext_ || opened_) return E_FAIL;
  AVFormatContext* context = formatContext_.get();
  const auto path = platform::WideToUtf8(output().path());
  if (!path || path->size() >= kPathCapacity) return E_FAIL;
  // FFmpeg cannot write a header twice on one context, nor try again after
  // a failed one.
  if (headerTried_ || context->pb != nullptr) return E_FAIL;
  if (avio_open(&context->pb, path->c_str(), AVIO_FLAG_WRITE) < 0) return E_FAIL;
  headerTried_ = true;
  for (unsigned i = 0; i < context->nb_streams; ++i) context->bit_rate += context->streams[i]->codecpar->bit_rate;
  AVDictionary* options = nullptr;
  // FFmpeg's "wav" muxer keeps no time stamps, though its flags do not say
  // so: the samples simply follow each other. A WAV file past 4 GiB needs
  // RF64's 64-bit sizes: room for them is kept in the header, used only when
  // the file grows that large.
  const bool wav = std::strcmp(context->oformat->name, "wav") == 0;
  keepsNoTimeStamps_ = wav || (context->oformat->flags & AVFMT_NOTIMESTAMPS);
  lastDts_.assign(context->nb_streams, AV_NOPTS_VALUE);
  if (wav) av_dict_set(&options, "rf64", "auto", 0);
  const int header = avformat_write_header(context, &options);
  av_dict_free(&options);
  if (header < 0) return E_FAIL;
  av_dump_format(context, 0, path->c_str(), 1);

  if (CarriesEvents(output().type())) {
    externalMuxer_ = CFFCaptureExternalMuxer::Launch(output().path(), streams_);
    if (!externalMuxer_) return FailOpen();
    sidePath_ = externalMuxer_->sidePath;
  }
  if (!Start()) return FailOpen();
  opened_ = true;
  return S_OK;
}

// Open could not start a thread: no recording runs, and this Open's side
// file goes. FFmpeg cannot write a second header on this context, so a later
// Open fails too.
HRESULT CFFCaptureMuxer::FailOpen() {
  if (externalMuxer_) {
    externalMuxer_->Stop();
    externalMuxer_.reset();
    platform::RemoveFile(sidePath_.c_str());
    sidePath_.clear();
  }
  avio_closep(&formatContext_->pb);
  return E_FAIL;
}

HRESULT CFFCaptureMuxer::Close() noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (opened_) takesNoMorePackets_.store(true, std::memory_order_release);
  // Both threads write everything handed over before they end.
  Stop();
  if (externalMuxer_) externalMuxer_->Stop();
  if (!opened_) {
    // Never opened (or Open failed): there is no header to finish. After a
    // Close, the verdict on the file stands: a trailer is written only once.
    externalMuxer_.reset();
    openCodecs_.clear();
    formatContext_.reset();
    if (packetsLost_.load(std::memory_order_acquire)) closeResult_ = E_FAIL;
    return closeResult_;
  }
  opened_ = false;
  InstallLateCodecData();
  AVFormatContext* context = formatContext_.get();
  bool written = av_write_trailer(context) == 0;
  openCodecs_.clear();
  const bool eventsStored = !externalMuxer_ || externalMuxer_->AllEventsStored();
  externalMuxer_.reset();
  avio_flush(context->pb);
  const bool sideFileCopied = AppendEventSideFile(!eventsStored);
  avio_flush(context->pb);
  written = written && context->pb->error == 0;
  if (!(context->oformat->flags & AVFMT_NOFILE)) written = avio_closep(&context->pb) == 0 && written;
  formatContext_.reset();
  // Like the recovery dump of the MP4 muxer, the side file outlives a failed
  // output, and it stays for the events that could not all be stored.
  if (sideFileCopied && written && eventsStored) platform::RemoveFile(sidePath_.c_str());
  // A file without every packet handed over is no success either.
  closeResult_ = written && eventsStored && !packetsLost_.load(std::memory_order_acquire) ? S_OK : E_FAIL;
  return closeResult_;
}

void CFFCaptureMuxer::CodecConfigChanged(const CFFESStreamWriter* writer, uint32_t streamTag) {
  const auto found = std::find_if(streamWriters_.begin(), streamWriters_.end(),
                                  [writer](const auto& w) { return w.get() == writer; });
  if (found == streamWriters_.end()) return;
  const auto position = static_cast<size_t>(found - streamWriters_.begin());
  if (streams_.SetTag(position, streamTag) && opened_ && !sidePath_.empty()) {
    WriteSideFileStreamTag(sidePath_, streams_, position);
  }
}

void CFFCaptureMuxer::InstallLateCodecData() {
  AVFormatContext* context = formatContext_.get();
  for (const auto& writer : streamWriters_) {
    const int32_t index = writer->streamId();
    if (index < 0 || static_cast<unsigned>(index) >= context->nb_streams) continue;
    AVCodecParameters* parameters = context->streams[index]->codecpar;
    const auto config = writer->codecConfig();
    if (!config || parameters->extradata_size > 0) continue;
    const CaptureCodecConfig& record = config->get();
    // Kind 1 is H.264's alone (see AddStream).
    if (parameters->codec_id == AV_CODEC_ID_H264 && record.kind == kCaptureConfigH264ParameterSets) {
      const int length = SetH264Extradata(parameters, record);
      QV_Log(L"[CFFCaptureMuxer]Writting h264 extradata:%d", length);
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && record.kind == kCaptureConfigDecoderSpecific) {
      SetExtradata(parameters, record.data1, static_cast<size_t>(record.size1));
    }
  }
}

bool CFFCaptureMuxer::AppendEventSideFile(bool damaged) {
  if (sidePath_.empty() || !platform::FileIsReadWritable(sidePath_.c_str())) return false;
  BoxWriter out(formatContext_->pb);
  // A side file that missed a write may be damaged: only its whole records go in.
  return WriteEventBox(out, sidePath_, damaged);
}

void CFFCaptureMuxer::ReleaseWriters() {
  for (auto& writer : streamWriters_) writer->DetachFromMuxer();
  streamWriters_.clear();
}

}  // namespace capmux
