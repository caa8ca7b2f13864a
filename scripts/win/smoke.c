// Smoke check of a Windows FFmpeg prefix under Wine: encodes 30 video frames
// (libx264, or MJPEG where the DLLs have no libx264) and 1 s of AAC from the
// native encoder, muxes them with the mov muxer into the path given (UTF-8 on
// the file protocol, taken from the wide command line), then reads the file
// back and decodes every packet.
//   smoke.exe OUT.mp4 h264|mjpeg
// Prints the packet counts and avcodec's license; exit status 0 only if
// everything was written and read back.
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

enum { kFrames = 30, kWidth = 160, kHeight = 120, kRate = 48000 };

static int Fail(const char* what, int r) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(r, text, sizeof text);
  fprintf(stderr, "smoke: %s: %s\n", what, text);
  return 1;
}

// Sends `frame` (NULL flushes) and writes every packet that comes out.
static int Encode(AVCodecContext* c, AVFrame* frame, AVFormatContext* out, AVStream* st, int* count) {
  // Returns 0 when the receive loop ends normally: EAGAIN means the encoder wants more input, and
  // EOF means a flush is complete. Any other negative result, from receiving or from
  // av_interleaved_write_frame, goes through Fail.
  int r = avcodec_send_frame(c, frame);
  if (r < 0) return Fail("send_frame", r);
  AVPacket* pkt = av_packet_alloc();
  while ((r = avcodec_receive_packet(c, pkt)) >= 0) {
    // avformat_write_header may replace the stream's time base with the muxer's own timescale, so
    // each packet is moved from the encoder's time base into the stream's.
    av_packet_rescale_ts(pkt, c->time_base, st->time_base);
    pkt->stream_index = st->index;
    ++*count;
    if ((r = av_interleaved_write_frame(out, pkt)) < 0) break;
  }
  av_packet_free(&pkt);
  return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : Fail("write", r);
}

static AVCodecContext* OpenEncoder(const char* name, AVFormatContext* out, AVStream** st) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == NULL) return fprintf(stderr, "smoke: no encoder %s\n", name), NULL;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (codec->type == AVMEDIA_TYPE_VIDEO) {
    c->width = kWidth;
    c->height = kHeight;
    c->time_base = (AVRational){1, 30};
    // The MJPEG encoder takes full-range YUVJ420P rather than YUV420P.
    c->pix_fmt = codec->id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  } else {
    c->sample_rate = kRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->time_base = (AVRational){1, kRate};
    av_channel_layout_default(&c->ch_layout, 2);
  }
  // This must be set before avcodec_open2. It makes the encoder put its parameter sets or
  // AudioSpecificConfig into extradata, which the mov muxer needs for the sample description.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(c, codec, NULL);
  if (r < 0) return Fail(name, r), avcodec_free_context(&c), NULL;
  *st = avformat_new_stream(out, NULL);
  // The parameters are copied after avcodec_open2, so the stream gets the extradata the encoder
  // produced.
  avcodec_parameters_from_context((*st)->codecpar, c);
  (*st)->time_base = c->time_base;
  return c;
}

static int Write(const char* path, const char* videoName, int counts[2]) {
  AVFormatContext* out = NULL;
  int r = avformat_alloc_output_context2(&out, NULL, "mov", path);
  if (r < 0) return Fail("alloc_output", r);
  AVStream *vs = NULL, *as = NULL;
  AVCodecContext* v = OpenEncoder(videoName, out, &vs);
  AVCodecContext* a = OpenEncoder("aac", out, &as);
  if (v == NULL || a == NULL) return 1;
  if ((r = avio_open(&out->pb, path, AVIO_FLAG_WRITE)) < 0) return Fail(path, r);
  if ((r = avformat_write_header(out, NULL)) < 0) return Fail("write_header", r);

  AVFrame* f = av_frame_alloc();
  f->format = v->pix_fmt, f->width = kWidth, f->height = kHeight;
  av_frame_get_buffer(f, 0);
  for (int i = 0; i < kFrames && r == 0; ++i) {
    av_frame_make_writable(f);
    // Y is filled at full size and U and V at half size in both directions. The value depends on
    // the frame, row and plane, so each frame differs. For example, frame 2, row 10 of Y gives 2*8
    // + 10 = 26.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? kHeight / 2 : kHeight); ++y)
        memset(f->data[p] + y * f->linesize[p], (i * 8 + y + p * 64) & 0xff, p ? kWidth / 2 : kWidth);
    // One pts step is one frame at the 1/30 time base.
    f->pts = i;
    r = Encode(v, f, out, vs, &counts[0]);
  }
  // A NULL frame drains the frames the encoder still holds, such as libx264's delayed ones.
  if (r == 0) r = Encode(v, NULL, out, vs, &counts[0]);
  av_frame_free(&f);

  f = av_frame_alloc();
  // The encoder takes frame_size samples per frame.
  f->format = a->sample_fmt, f->nb_samples = a->frame_size, f->sample_rate = kRate;
  av_channel_layout_copy(&f->ch_layout, &a->ch_layout);
  av_frame_get_buffer(f, 0);
  // t counts samples, so the loop covers one second at kRate. With 1024-sample frames that is 47
  // frames, the last one reaching sample 48128.
  for (int64_t t = 0; t < kRate && r == 0; t += a->frame_size) {
    av_frame_make_writable(f);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < a->frame_size; ++i) ((float*)f->data[ch])[i] = (float)(((t + i) % 110) / 110.0 - 0.5);
    f->pts = t;
    r = Encode(a, f, out, as, &counts[1]);
  }
  if (r == 0) r = Encode(a, NULL, out, as, &counts[1]);
  av_frame_free(&f);

  // The trailer is written only after every encode succeeded.
  if (r == 0 && (r = av_write_trailer(out)) < 0) r = Fail("write_trailer", r);
  avio_closep(&out->pb);
  avcodec_free_context(&v);
  avcodec_free_context(&a);
  avformat_free_context(out);
  return r;
}

// Demuxes and decodes the whole file; counts the packets of each stream.
static int Read(const char* path, int counts[2]) {
  AVFormatContext* in = NULL;
  int r = avformat_open_input(&in, path, NULL, NULL);
  if (r < 0) return Fail(path, r);
  // Exactly two streams are required. The index s is used directly into counts and dec, so stream
  // 0 is counted as video and stream 1 as audio, in the order Write created them.
  if ((r = avformat_find_stream_info(in, NULL)) < 0 || in->nb_streams != 2) return Fail("stream_info", r);
  AVCodecContext* dec[2];
  for (int i = 0; i < 2; ++i) {
    const AVCodec* codec = avcodec_find_decoder(in->streams[i]->codecpar->codec_id);
    if (codec == NULL) return fprintf(stderr, "smoke: no decoder for stream %d\n", i), 1;
    dec[i] = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec[i], in->streams[i]->codecpar);
    if ((r = avcodec_open2(dec[i], codec, NULL)) < 0) return Fail(codec->name, r);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames[2] = {0, 0};
  while (av_read_frame(in, pkt) >= 0) {
    const int s = pkt->stream_index;
    ++counts[s];
    if ((r = avcodec_send_packet(dec[s], pkt)) < 0) return Fail("decode", r);
    while (avcodec_receive_frame(dec[s], frame) >= 0) ++frames[s];
    av_packet_unref(pkt);
  }
  for (int s = 0; s < 2; ++s) {
    // A NULL packet starts draining, so frames still held by the decoder are counted too.
    avcodec_send_packet(dec[s], NULL);
    while (avcodec_receive_frame(dec[s], frame) >= 0) ++frames[s];
    avcodec_free_context(&dec[s]);
  }
  printf("decoded video frames %d, audio frames %d\n", frames[0], frames[1]);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&in);
  // Only the video frame count is checked against kFrames; audio frames are printed but not
  // checked.
  return frames[0] == kFrames ? 0 : 1;
}

int main(void) {
  int argc = 0;
  // The wide command line keeps path characters that a narrow argv could not hold.
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 3) return fprintf(stderr, "usage: smoke.exe OUT.mp4 h264|mjpeg\n"), 2;
  char path[4 * MAX_PATH], codec[16];
  // The paths are converted to UTF-8 because FFmpeg's file protocol takes UTF-8 names.
  WideCharToMultiByte(CP_UTF8, 0, wargv[1], -1, path, sizeof path, NULL, NULL);
  WideCharToMultiByte(CP_UTF8, 0, wargv[2], -1, codec, sizeof codec, NULL, NULL);
  printf("license %s\n", avcodec_license());
  int written[2] = {0, 0}, read[2] = {0, 0};
  // Any codec argument other than "h264" selects mjpeg.
  if (Write(path, strcmp(codec, "h264") == 0 ? "libx264" : "mjpeg", written) != 0) return 1;
  printf("wrote video packets %d, audio packets %d\n", written[0], written[1]);
  if (Read(path, read) != 0) return 1;
  printf("read video packets %d, audio packets %d\n", read[0], read[1]);
  return written[0] == read[0] && written[1] == read[1] ? 0 : 1;
}
