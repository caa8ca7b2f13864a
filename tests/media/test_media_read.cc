// Independent judges of output files: libavformat's demuxer, libavcodec's
// decoders and FFmpeg's own muxer for reference files.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ffmpeg_handles.h"
#include "test_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

namespace capmux::testing {

using namespace detail;

namespace {

// Reads and checks media files through FFmpeg. ReadMediaFile demuxes a file into stream parameters
// and copied packets. DecodeMediaFile and DecodeSamples feed packets to CountingDecoder objects,
// which tally frames and errors and can hash each frame. MuxWithFfmpeg writes reference files from
// host-side encoded packets. The readers share OpenInput, and each allocates one packet that is
// unreferenced after every use. Decoders are set up to report damage rather than conceal it, and
// each decode ends with a null packet so delayed frames still come out.
std::map<std::string, std::string> ToMap(const AVDictionary* dict) {
  std::map<std::string, std::string> out;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so passing the previous entry
  // walks the whole dictionary. For duplicate keys the last value wins.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
    out[e->key] = e->value;
  return out;
}

struct DictDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;

// Opens `path` and probes its streams; on failure returns null and sets
// `*error`.
InputFormatPtr OpenInput(const std::string& path,
                         const std::map<std::string, std::string>& options,
                         std::string* error) {
  AVDictionary* rawOpts = nullptr;
  // The options are copied into an AVDictionary that the DictPtr frees on every path.
  for (const auto& [k, v] : options) av_dict_set(&rawOpts, k.c_str(), v.c_str(), 0);
  DictPtr opts(rawOpts);
  AVFormatContext* raw = nullptr;
  // On return, rawOpts holds only the options the demuxer did not consume, and it may point to a
  // different dictionary.
  int r = avformat_open_input(&raw, path.c_str(), nullptr, &rawOpts);
  opts.release();  // avformat_open_input replaced it with the unused options
  // Adopting the leftover dictionary means it is freed whether the open succeeds or fails.
  opts.reset(rawOpts);
  // On failure avformat_open_input frees the context itself, so raw is wrapped only after this
  // check.
  if (r < 0) {
    *error = "avformat_open_input: " + ErrorString(r);
    return nullptr;
  }
  InputFormatPtr ctx(raw);
  // Any leftover option is treated as unrecognised and fails the open, naming the first such key.
  if (av_dict_count(opts.get()) > 0) {
    *error = std::string("demuxer option not recognised: ") +
             av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)->key;
    return nullptr;
  }
  // Probing fills in stream parameters, such as dimensions, that the container headers may not
  // carry.
  if ((r = avformat_find_stream_info(ctx.get(), nullptr)) < 0) {
    *error = "avformat_find_stream_info: " + ErrorString(r);
    return nullptr;
  }
  return ctx;
}

// MD5 of a decoded frame's visible picture bytes, or of its audio samples
// (each plane of planar audio in turn).
std::array<uint8_t, 16> FrameMd5(const AVFrame* f, AVMediaType type) {
  struct Md5Deleter {
    void operator()(AVMD5* p) const { av_free(p); }
  };
  std::unique_ptr<AVMD5, Md5Deleter> md5(av_md5_alloc());
  av_md5_init(md5.get());
  if (type == AVMEDIA_TYPE_VIDEO) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Planes are hashed until the first null data pointer, up to four of them.
    for (int plane = 0; plane < 4 && f->data[plane] != nullptr; ++plane) {
      // Only the visible row width is hashed, not the linesize padding, so identical pictures with
      // different strides give the same digest.
      const int bytes = av_image_get_linesize(format, f->width, plane);
      const bool chroma = plane == 1 || plane == 2;
      // Chroma planes 1 and 2 have fewer rows. For example, with log2_chroma_h of 1, a height of
      // 1081 gives ceil(1081 / 2) = 541 rows. Plane 3 keeps the full height.
      const int rows = chroma ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
      for (int row = 0; row < rows; ++row)
        av_md5_update(md5.get(), f->data[plane] + static_cast<ptrdiff_t>(row) * f->linesize[plane], bytes);
    }
  } else {
    const auto format = static_cast<AVSampleFormat>(f->format);
    const int channels = f->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    // Interleaved audio holds all channels in one plane, so its byte count is multiplied by the
    // channel count. For example, 1024 stereo s16 samples hash 1024 * 2 * 2 = 4096 bytes.
    const int planeBytes = f->nb_samples * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
    for (int plane = 0; plane < (planar ? channels : 1); ++plane)
      av_md5_update(md5.get(), f->extended_data[plane], planeBytes);
  }
  std::array<uint8_t, 16> digest;
  av_md5_final(md5.get(), digest.data());
  return digest;
}

// FFmpeg's own decoder, except for AV1: its own needs hardware, so libdav1d
// or libaom-av1 decode it.
const AVCodec* FindDecoder(AVCodecID codecId) {
  // The first of these decoders that is built in is used; if neither is, AV1 counts as
  // undecodable.
  if (codecId == AV_CODEC_ID_AV1) {
    for (const char* name : {"libdav1d", "libaom-av1"})
      if (const AVCodec* codec = avcodec_find_decoder_by_name(name)) return codec;
    return nullptr;
  }
  return avcodec_find_decoder(codecId);
}

void NoteError(DecodeReport& report, const std::string& what) {
  // Every failure is counted, but only the first message is kept, so report.error names the
  // earliest failure.
  ++report.errors;
  if (report.error.empty()) report.error = what;
}

// One decoder that counts what comes out of it and every failure on the way.
class CountingDecoder {
 public:
  // Returns an empty string on success, else what went wrong.
  std::string Open(const AVCodecParameters* par, AVRational pktTimeBase) {
    const AVCodec* codec = FindDecoder(par->codec_id);
    if (!codec)
      return std::string("no decoder for ") + avcodec_get_name(par->codec_id);
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!ctx_ || !frame_) return "out of memory";
    int r = avcodec_parameters_to_context(ctx_.get(), par);
    if (r < 0) return "avcodec_parameters_to_context: " + ErrorString(r);
    // With pkt_timebase set, the decoder can interpret packet timestamps and fill in
    // best_effort_timestamp in stream units.
    ctx_->pkt_timebase = pktTimeBase;
    // One thread so errors surface on the packet that caused them; explode
    // and CRC checks so damage is reported instead of concealed.
    ctx_->thread_count = 1;
    ctx_->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER |
                             AV_EF_EXPLODE;
    // Otherwise H.264 silently drops pictures whose references are missing;
    // output them flagged corrupt so they are counted as errors instead.
    ctx_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if ((r = avcodec_open2(ctx_.get(), codec, nullptr)) < 0)
      return std::string("avcodec_open2 ") + codec->name + ": " + ErrorString(r);
    return {};
  }

  // From now on, every frame that comes out is also appended to `frames`.
  void Collect(std::vector<DecodedFrame>* frames) { frames_ = frames; }

  // Sends one packet (null to flush) and collects the frames it releases.
  void Decode(const AVPacket* pkt, DecodeReport& report) {
    int r = avcodec_send_packet(ctx_.get(), pkt);
    if (r == AVERROR(EAGAIN)) {  // not expected, since we always drain
      Receive(report);
      r = avcodec_send_packet(ctx_.get(), pkt);
    }
    // AVERROR_EOF means the decoder is already draining, so it is not counted as an error.
    if (r < 0 && r != AVERROR_EOF)
      NoteError(report, Name() + " send_packet: " + ErrorString(r));
    // Frames are drained after every send, so the decoder never holds back output it could
    // release.
    Receive(report);
  }

 private:
  std::string Name() const { return ctx_->codec->name; }

  void Receive(DecodeReport& report) {
    for (;;) {
      const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
      // EAGAIN means the decoder needs more input, and EOF means the flush is complete. Either one
      // ends this drain without an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        NoteError(report, Name() + " receive_frame: " + ErrorString(r));
        return;
      }
      // A damaged frame still counts toward the frame totals as well as adding an error.
      if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT))
        NoteError(report, Name() + ": frame decoded with errors");
      if (ctx_->codec_type == AVMEDIA_TYPE_VIDEO) {
        ++report.videoFrames;
      } else {
        ++report.audioFrames;
        report.audioSamples += frame_->nb_samples;
      }
      if (frames_ != nullptr) {
        // Each entry holds the best-effort timestamp in the packet time base, the sample count for
        // audio (0 for video) and the MD5 of the frame content.
        frames_->push_back({frame_->best_effort_timestamp,
                            ctx_->codec_type == AVMEDIA_TYPE_AUDIO ? frame_->nb_samples : 0,
                            FrameMd5(frame_.get(), ctx_->codec_type)});
      }
      // The frame is unreferenced before the next receive, so it can be refilled without holding
      // on to the old buffers.
      av_frame_unref(frame_.get());
    }
  }

  CodecContextPtr ctx_;
  FramePtr frame_;
  // Not owned. It stays null unless Collect was called; after that, frames are appended to the
  // caller's vector.
  std::vector<DecodedFrame>* frames_ = nullptr;
};

// Copies `bytes` into freshly allocated, padded codecpar extradata.
bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
  // Empty input leaves extradata unset and still counts as success.
  if (bytes.empty()) return true;
  // av_mallocz zeroes the padding that FFmpeg's bitstream readers may read past the end. The codec
  // parameters own the buffer from here on.
  par->extradata = static_cast<uint8_t*>(
      av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

std::vector<uint8_t> H264Extradata(const EncodedVideo& v) {
  // Length-prefixed streams get an avcC record. Annex B streams get the SPS and PPS, each behind a
  // 4-byte start code.
  if (v.lengthPrefixed) return MakeAvcC(v.sps, v.pps);
  std::vector<uint8_t> out{0, 0, 0, 1};
  out.insert(out.end(), v.sps.begin(), v.sps.end());
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), v.pps.begin(), v.pps.end());
  return out;
}

// The first key frame's sequence header OBU (with its size field), or
// nothing. FFmpeg 5.1 writes an empty av1C for AV1 without extradata,
// rather than taking the header from the packets as it does for HEVC.
std::vector<uint8_t> InBandAv1SequenceHeader(const EncodedVideo& v) {
  for (const EncodedPacket& p : v.packets) {
    // Only the first key frame is examined; the loop returns after it whether or not a sequence
    // header was found.
    if (!p.key) continue;
    const auto obus = SplitObus(p.data);
    // A malformed key frame yields no extradata rather than an error.
    if (!obus) return {};
    for (const Obu& obu : *obus) {
      if (obu.type != kObuSequenceHeader) continue;
      // The header carries the type in bits 3 to 6 and no extension flag.
      std::vector<uint8_t> out{static_cast<uint8_t>(kObuSequenceHeader << 3 | 0x02)};  // has_size_field
      // The size is re-encoded as leb128, low group first. For example, 200 gives 0xc8 (0x48 |
      // 0x80), then 0x01.
      for (size_t size = obu.payload.size();; size >>= 7) {  // leb128
        out.push_back(static_cast<uint8_t>((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
        if (size <= 0x7f) break;
      }
      out.insert(out.end(), obu.payload.begin(), obu.payload.end());
      return out;
    }
    return {};
  }
  return {};
}

std::vector<uint8_t> VideoExtradata(const EncodedVideo& v) {
  switch (v.codecId) {
    case AV_CODEC_ID_H264: return H264Extradata(v);
    // AV1 uses supplied extradata when there is some and otherwise falls back to the in-band
    // sequence header.
    case AV_CODEC_ID_AV1: return v.extradata.empty() ? InBandAv1SequenceHeader(v) : v.extradata;
    default: return v.extradata;
  }
}

// The codec parameters of the video stream as a host would declare them.
bool SetVideoParameters(AVCodecParameters* par, const EncodedVideo& v, const MuxOptions& options) {
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = v.codecId;
  par->width = v.width;
  par->height = v.height;
  switch (v.codecId) {
    // Each codec's pixel format is declared here: full-range yuvj420p for MJPEG, 10-bit for HDR10
    // HEVC, and 8-bit 4:2:0 otherwise.
    case AV_CODEC_ID_MJPEG: par->format = AV_PIX_FMT_YUVJ420P; break;
    case AV_CODEC_ID_HEVC: par->format = v.hdr10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P; break;
    default: par->format = AV_PIX_FMT_YUV420P; break;
  }
  // HDR10 signalling is BT.2020 primaries and matrix with the SMPTE 2084 (PQ) transfer, in limited
  // range.
  if (v.hdr10) {
    par->color_primaries = AVCOL_PRI_BT2020;
    par->color_trc = AVCOL_TRC_SMPTE2084;
    par->color_space = AVCOL_SPC_BT2020_NCL;
    par->color_range = AVCOL_RANGE_MPEG;
  }
  // Apple's players want 'hvc1', as capmux writes; FFmpeg would pick 'hev1'.
  par->codec_tag = options.videoTag.value_or(v.codecId == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0);
  // SetExtradata fails only when allocation fails, so a false return here means out of memory.
  return SetExtradata(par, VideoExtradata(v));
}

// HEVC extradata is Annex B, and libavformat then converts the packets from
// Annex B, so length-prefixed ones must go back first.
bool MuxerWantsAnnexB(const EncodedVideo& v) { return v.codecId == AV_CODEC_ID_HEVC && v.lengthPrefixed; }

}  // namespace

ReadFile ReadMediaFile(const std::string& path,
                       const std::map<std::string, std::string>& demuxerOptions) {
  // out.ok stays false until every packet has been read; while it is false, out.error says why.
  ReadFile out;
  InputFormatPtr ctx = OpenInput(path, demuxerOptions, &out.error);
  if (!ctx) return out;

  out.formatName = ctx->iformat->name;
  out.duration = ctx->duration;
  out.metadata = ToMap(ctx->metadata);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    ReadStream s;
    s.type = par->codec_type;
    s.codecId = par->codec_id;
    s.codecTag = par->codec_tag;
    s.timeBase = st->time_base;
    s.width = par->width;
    s.height = par->height;
    s.sampleRate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    // Extradata is copied so that it outlives the format context, which is closed on return.
    if (par->extradata_size > 0)
      s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    s.startTime = st->start_time;
    s.duration = st->duration;
    // nb_frames is 0 when the container does not state a frame count.
    s.frameCount = st->nb_frames;
    s.avgFrameRate = st->avg_frame_rate;
    s.metadata = ToMap(st->metadata);
    out.streams.push_back(std::move(s));
  }

  PacketPtr pkt(av_packet_alloc());
  if (!pkt) {
    out.error = "av_packet_alloc";
    return out;
  }
  for (;;) {
    const int r = av_read_frame(ctx.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    // A read error keeps the packets already collected but leaves ok false.
    if (r < 0) {
      out.error = "av_read_frame: " + ErrorString(r);
      return out;
    }
    ReadPacket p;
    p.streamIndex = pkt->stream_index;
    p.size = pkt->size;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.pos = pkt->pos;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    p.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
    // The payload is copied because the unref below releases the packet's buffer.
    p.data.assign(pkt->data, pkt->data + pkt->size);
    out.packets.push_back(std::move(p));
    av_packet_unref(pkt.get());
  }
  out.ok = true;
  return out;
}

DecodeReport DecodeMediaFile(const std::string& path,
                             std::vector<DecodedStream>* frames) {
  DecodeReport report;
  InputFormatPtr ctx = OpenInput(path, {}, &report.error);
  if (!ctx) return report;
  // When given, frames gets one entry per stream, undecoded streams included, so its indices match
  // the stream indices.
  if (frames) {
    frames->assign(ctx->nb_streams, {});
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      (*frames)[i].type = ctx->streams[i]->codecpar->codec_type;
      (*frames)[i].timeBase = ctx->streams[i]->time_base;
    }
  }

  // Indexed by stream; empty for streams that are not decoded.
  std::vector<std::unique_ptr<CountingDecoder>> decoders(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    const AVMediaType type = st->codecpar->codec_type;
    // Streams that are neither audio nor video are discarded, so the demuxer skips their packets
    // and they need no decoder.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
      st->discard = AVDISCARD_ALL;
      continue;
    }
    auto dec = std::make_unique<CountingDecoder>();
    // A stream that cannot be decoded fails the whole report before any packet is read.
    const std::string err = dec->Open(st->codecpar, st->time_base);
    if (!err.empty()) {
      report.error = "stream " + std::to_string(i) + ": " + err;
      return report;
    }
    if (frames) dec->Collect(&(*frames)[i].frames);
    decoders[i] = std::move(dec);
  }

  PacketPtr pkt(av_packet_alloc());
  if (!pkt) {
    report.error = "av_packet_alloc";
    return report;
  }
  for (;;) {
    const int r = av_read_frame(ctx.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    // A read error is counted and stops reading, but the decoders are still flushed, so frames
    // already sent are tallied.
    if (r < 0) {
      NoteError(report, "av_read_frame: " + ErrorString(r));
      break;
    }
    const auto index = static_cast<size_t>(pkt->stream_index);
    // Packets from streams without a decoder are skipped, including any index beyond the streams
    // seen at open.
    if (index < decoders.size() && decoders[index])
      decoders[index]->Decode(pkt.get(), report);
    av_packet_unref(pkt.get());
  }
  // A null packet flushes each decoder of the frames it is still holding back.
  for (auto& dec : decoders)
    if (dec) dec->Decode(nullptr, report);
  // ok requires both no counted errors and no setup error.
  report.ok = report.errors == 0 && report.error.empty();
  return report;
}

DecodeReport DecodeSamples(AVCodecID codecId,
                           const std::vector<uint8_t>& extradata,
                           const std::vector<std::vector<uint8_t>>& samples) {
  DecodeReport report;
  struct ParDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
  };
  std::unique_ptr<AVCodecParameters, ParDeleter> par(avcodec_parameters_alloc());
  PacketPtr pkt(av_packet_alloc());
  if (!par || !pkt) {
    report.error = "out of memory";
    return report;
  }
  // Only the codec type, id and extradata are set, so the decoder must learn everything else from
  // the bitstream.
  par->codec_type = avcodec_get_type(codecId);
  par->codec_id = codecId;
  if (!SetExtradata(par.get(), extradata)) {
    report.error = "out of memory";
    return report;
  }
  CountingDecoder dec;
  // Packets are numbered so reordering decoders have distinct time stamps.
  const AVRational tb{1, 1000};
  if (std::string err = dec.Open(par.get(), tb); !err.empty()) {
    report.error = err;
    return report;
  }
  int64_t index = 0;
  for (const auto& sample : samples) {
    // av_new_packet allocates the buffer together with zeroed padding after it.
    if (av_new_packet(pkt.get(), static_cast<int>(sample.size())) < 0) {
      report.error = "av_new_packet";
      return report;
    }
    if (!sample.empty()) std::memcpy(pkt->data, sample.data(), sample.size());
    // pts and dts run 0, 1, 2 and so on in 1/1000 units; for example, the third sample gets pts 2.
    pkt->pts = pkt->dts = index++;
    dec.Decode(pkt.get(), report);
    av_packet_unref(pkt.get());
  }
  // Flushing releases any frames still held for reordering, so they are counted too.
  dec.Decode(nullptr, report);
  report.ok = report.errors == 0 && report.error.empty();
  return report;
}

bool CanDecode(AVCodecID codecId) { return FindDecoder(codecId) != nullptr; }

DecodeReport DecodeH264Samples(
    const std::vector<uint8_t>& avcC,
    const std::vector<std::vector<uint8_t>>& lengthPrefixedSamples) {
  // Passing the avcC as extradata tells the decoder that the samples are length-prefixed.
  return DecodeSamples(AV_CODEC_ID_H264, avcC, lengthPrefixedSamples);
}

bool MuxWithFfmpeg(const std::string& path, const std::string& format,
                   const EncodedVideo* video, const EncodedAudio* audio,
                   std::string* error, std::optional<AVRational> timeBase) {
  MuxOptions options;
  // Only the time base is set; every other option keeps its default.
  options.timeBase = timeBase;
  return MuxWithFfmpeg(path, format, video, audio, options, error);
}

bool MuxWithFfmpeg(const std::string& path, const std::string& format,
                   const EncodedVideo* video, const EncodedAudio* audio,
                   const MuxOptions& options, std::string* error) {
  const std::optional<AVRational>& timeBase = options.timeBase;
  std::string dummy;
  // Errors go to a local string when the caller passes no error pointer, so fail can always write.
  std::string& err = error ? *error : dummy;
  err.clear();
  auto fail = [&](const std::string& what, int r = 0) {
    // The error text for r is appended only when r is a negative FFmpeg code; fail("x") keeps just
    // the label.
    err = what + (r < 0 ? ": " + ErrorString(r) : "");
    return false;
  };

  AVFormatContext* raw = nullptr;
  int r = avformat_alloc_output_context2(&raw, nullptr, format.c_str(),
                                         path.c_str());
  if (r < 0 || !raw) return fail("avformat_alloc_output_context2", r);
  OutputFormatPtr oc(raw);

  // Links a stream to its packet list; next is the index of the first packet not yet written.
  struct Track {
    AVStream* st;
    const std::vector<EncodedPacket>* packets;
    bool isVideo;
    size_t next = 0;
  };
  std::vector<Track> tracks;
  if (video) {
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st) return fail("avformat_new_stream");
    if (!SetVideoParameters(st->codecpar, *video, options)) return fail("out of memory");
    // Video defaults to a 1/90000 time base unless the caller forces one.
    st->time_base = timeBase.value_or(AVRational{1, 90000});
    // frameRate becomes a rational with terms up to 100000; for example, 29.97 becomes 2997/100.
    st->avg_frame_rate = av_d2q(video->frameRate, 100000);
    tracks.push_back({st, &video->packets, true});
  }
  if (audio) {
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st) return fail("avformat_new_stream");
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = audio->codecId;
    par->sample_rate = audio->sampleRate;
    // The default layout for the channel count is used; for example, 2 channels gives stereo.
    av_channel_layout_default(&par->ch_layout, audio->channels);
    // AAC frames are 1024 samples and Opus frames 960. Any other codec is declared as 16-bit PCM
    // at 2 bytes per channel, so stereo has a block_align of 4.
    if (audio->codecId == AV_CODEC_ID_AAC) {
      par->frame_size = 1024;
    } else if (audio->codecId == AV_CODEC_ID_OPUS) {
      par->frame_size = 960;
    } else {
      par->bits_per_coded_sample = 16;
      par->block_align = 2 * audio->channels;
    }
    if (!SetExtradata(par, audio->config)) return fail("out of memory");
    // Audio defaults to one tick per sample.
    st->time_base = timeBase.value_or(AVRational{1, audio->sampleRate});
    tracks.push_back({st, &audio->packets, false});
  }
  if (tracks.empty()) return fail("nothing to mux");

  // Formats flagged AVFMT_NOFILE do their own I/O, so no file is opened for them.
  if (!(oc->oformat->flags & AVFMT_NOFILE) &&
      (r = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
    return fail("avio_open", r);
  // Writing the header may change each stream's time_base, which is why packets are later rescaled
  // against st->time_base.
  if ((r = avformat_write_header(oc.get(), nullptr)) < 0)
    return fail("avformat_write_header", r);

  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return fail("av_packet_alloc");
  // Feed the tracks merged by dts, as a live muxer would receive them.
  for (;;) {
    Track* pick = nullptr;
    for (auto& t : tracks) {
      if (t.next >= t.packets->size()) continue;
      // The strict less-than keeps ties on the earlier track, so video goes first when dts values
      // are equal.
      if (!pick || (*t.packets)[t.next].dts < (*pick->packets)[pick->next].dts)
        pick = &t;
    }
    if (!pick) break;
    const EncodedPacket& p = (*pick->packets)[pick->next++];
    std::span<const uint8_t> payload = p.data;
    std::vector<uint8_t> annexB;
    // Only length-prefixed HEVC is converted; all other payloads are written as given.
    if (pick->isVideo && MuxerWantsAnnexB(*video)) {
      auto converted = LengthPrefixedToAnnexB(p.data);
      // next was already advanced, so next - 1 is the index of the packet just taken.
      if (!converted) return fail("video packet " + std::to_string(pick->next - 1) + " is not length-prefixed");
      annexB = std::move(*converted);
      payload = annexB;
    }
    if ((r = av_new_packet(pkt.get(), static_cast<int>(payload.size()))) < 0)
      return fail("av_new_packet", r);
    if (!payload.empty()) std::memcpy(pkt->data, payload.data(), payload.size());
    const AVRational tb = pick->st->time_base;  // possibly changed by the muxer
    // Host times in kHostTimeBase are rescaled with rounding to the stream time base; for example,
    // 40 at 1/1000 becomes 3600 at 1/90000.
    pkt->pts = av_rescale_q(p.pts, kHostTimeBase, tb);
    pkt->dts = av_rescale_q(p.dts, kHostTimeBase, tb);
    pkt->duration = av_rescale_q(p.duration, kHostTimeBase, tb);
    pkt->stream_index = pick->st->index;
    // Only the key flag is carried over; a fresh packet from av_new_packet starts with no flags.
    if (p.key) pkt->flags |= AV_PKT_FLAG_KEY;
    // av_interleaved_write_frame takes the packet's data and leaves pkt blank, so pkt is reused
    // without an unref.
    if ((r = av_interleaved_write_frame(oc.get(), pkt.get())) < 0)
      return fail("av_interleaved_write_frame", r);
  }
  // A trailer failure fails the mux even though every packet was accepted.
  if ((r = av_write_trailer(oc.get())) < 0) return fail("av_write_trailer", r);
  return true;
}

}  // namespace capmux::testing
