// Opus in MP4: dOps from OpusHead and dOps written by hand, packets against
// RFC 6716's framing rules, and libopus's stream, whose dOps must be the one
// libavformat's mp4 muxer writes.
#include "codecs/opus_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <memory>
#include <string>

#include "mp4/box_bytes.h"
#include "mp4/codec_entry_boxes.h"
#include "temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Bytes;
using testing::FindBox;
using testing::Golden;
using testing::ReadU32;

// Prepends the 8-byte "OpusHead" magic to the given bytes, so each case lists only what follows
// it: version, channels, pre-skip, input rate, gain, mapping family and any mapping table.
Bytes OpusHead(std::initializer_list<uint8_t> afterMagic) {
  Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head.insert(head.end(), afterMagic);
  return head;
}

// One OpusHead, the dOps it must become, and the fields ParseOpusConfig must read back from that
// dOps. OpusHead's multi-byte fields are little-endian and dOps's are big-endian, so pre-skip
// bytes 0x38 0x01 read as 312 and are written as u16(312).
struct HeaderCase {
  const char* name;
  Bytes opusHead;  // little-endian
  Bytes dops;      // big-endian
  OpusStreamInfo info;
};

// Worked values: in the first case the gain bytes 0x00 0xFF read little-endian as 0xFF00, which is
// -256 as a signed 16-bit value, or -1 dB at 256 steps per dB. The second case has version 0x0F, a
// later minor version, and an extra 0xAA byte that dOps leaves out. Pre-skip 0x00 0x0F reads as
// 3840 and rate 0x80 0xBB as 48000. The third case copies its stream count, coupled count and
// six-entry table after the family byte. In every case the OpusHead version becomes dOps version
// 0.
std::vector<HeaderCase> HeaderCases() {
  return {
      {"mono, 44.1 kHz input, -1 dB",
       OpusHead({0x01, 0x01, 0x38, 0x01, 0x44, 0xAC, 0x00, 0x00, 0x00, 0xFF, 0x00}),
       Golden().u8(0).u8(1).u16(312).u32(44'100).u16(0xFF00).u8(0), {1, 312, 44'100, -256, 0}},
      {"stereo, a later minor version with a byte of its own",
       OpusHead({0x0F, 0x02, 0x00, 0x0F, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA}),
       Golden().u8(0).u8(2).u16(3'840).u32(48'000).u16(0).u8(0), {2, 3'840, 48'000, 0, 0}},
      {"5.1: mapping family 1, four streams, two coupled",
       OpusHead({0x01, 0x06, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x01, 0x04, 0x02, 0, 4, 1, 2, 3, 5}),
       Golden().u8(0).u8(6).u16(312).u32(48'000).u16(0x0100).u8(1).u8(4).u8(2).u8(0).u8(4).u8(1).u8(2).u8(3).u8(5),
       {6, 312, 48'000, 256, 1}},
  };
}

// Every config is given to BuildOpusConfig twice: as OpusHead it must be converted, and as dOps it
// must come back unchanged. Parsing the result must give the expected fields.
TEST(OpusConfigTest, DopsFromOpusHeadAndFromDops) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildOpusConfig(c.opusHead, c.info.channels), c.dops);
    EXPECT_EQ(BuildOpusConfig(c.dops, c.info.channels), c.dops);
    const std::optional<OpusStreamInfo> info = ParseOpusConfig(c.dops);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->channels, c.info.channels);
    EXPECT_EQ(info->preSkip, c.info.preSkip);
    EXPECT_EQ(info->inputSampleRate, c.info.inputSampleRate);
    EXPECT_EQ(info->outputGain, c.info.outputGain);
    EXPECT_EQ(info->mappingFamily, c.info.mappingFamily);
  }
}

// Without a configuration, what libopus's encoder makes of that many
// channels: one stream for mono and stereo, up to 8 in Vorbis order in the
// streams of its surround encoder (checked against libopus below).
TEST(OpusConfigTest, DefaultsWithoutAConfig) {
  // Mono and stereo default to family 0 with pre-skip 312, a 48 kHz input rate and zero gain, in
  // one stream.
  for (uint8_t channels : {1, 2}) {
    EXPECT_EQ(BuildOpusConfig({}, channels), Golden().u8(0).u8(channels).u16(312).u32(48'000).u16(0).u8(0).bytes());
    EXPECT_EQ(OpusStreamCount({}, channels), 1u);
  }
  // Six channels default to the same 5.1 table that HeaderCases()[2] carries: four streams, two of
  // them coupled.
  EXPECT_EQ(BuildOpusConfig({}, 6), Golden()
                                        .u8(0).u8(6).u16(312).u32(48'000).u16(0).u8(1)
                                        .u8(4).u8(2).u8(0).u8(4).u8(1).u8(2).u8(3).u8(5)
                                        .bytes());
  // Indexed by channel count, so 6 channels expect 4 streams. Entries 0 to 2 are never read
  // because the loop starts at 3.
  const uint32_t streams[] = {0, 1, 1, 2, 2, 3, 4, 4, 5};
  for (uint32_t channels = 3; channels <= 8; ++channels) {
    // Parsing the built default checks that each default from 3 to 8 channels is a well-formed
    // family-1 dOps.
    const std::optional<OpusStreamInfo> info = ParseOpusConfig(BuildOpusConfig({}, channels));
    ASSERT_TRUE(info.has_value()) << channels;
    EXPECT_EQ(info->mappingFamily, 1) << channels;
    EXPECT_EQ(info->streamCount, streams[channels]) << channels;
    EXPECT_EQ(OpusStreamCount({}, channels), streams[channels]) << channels;
  }
  // Past 8 channels nothing says how a stream is laid out.
  for (uint32_t channels : {0, 9, 255}) {
    EXPECT_TRUE(BuildOpusConfig({}, channels).empty()) << channels;
    EXPECT_EQ(OpusStreamCount({}, channels), 0u) << channels;
  }
  // A configuration's own streams win; one that describes nothing leaves the default.
  EXPECT_EQ(OpusStreamCount(HeaderCases()[2].opusHead, 2), 4u);
  // Three bytes parse as no config at all, so the count falls back to the 6-channel default of 4.
  EXPECT_EQ(OpusStreamCount(Bytes{1, 2, 3}, 6), 4u);
}

TEST(OpusConfigTest, MalformedConfigsGiveNothing) {
  // Mono's OpusHead is 19 bytes: offset 8 is the version, 9 the channel count, and 18 the mapping
  // family. In surround, 19 is the stream count, 20 the coupled count, and 21 to 26 the mapping
  // table.
  const Bytes mono = HeaderCases()[0].opusHead;
  const Bytes surround = HeaderCases()[2].opusHead;
  const Bytes dops = HeaderCases()[0].dops;
  // Returns a copy with one byte replaced. at() throws on an offset past the end instead of
  // writing out of bounds.
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
  };
  // Keeps the first size bytes, so a config can be cut one byte short.
  auto cut = [](const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(size)); };
  const struct {
    const char* name;
    Bytes config;
  } cases[] = {
      {"OpusHead cut short", cut(mono, mono.size() - 1)},
      {"OpusHead of major version 1", with(mono, 8, 0x10)},
      {"no channels", with(mono, 9, 0)},
      {"three channels in family 0", with(mono, 9, 3)},
      {"family 1 without its table", with(mono, 18, 1)},
      {"a mapping table cut short", cut(surround, surround.size() - 1)},
      {"no streams", with(surround, 19, 0)},
      {"more coupled streams than streams", with(surround, 20, 5)},
      {"a channel mapped past the streams", with(surround, 23, 6)},
      {"magic misspelt", with(mono, 0, 'o')},
      {"dOps of version 1", with(dops, 0, 1)},
      {"dOps cut short", cut(dops, dops.size() - 1)},
      {"dOps with a byte after it", [&] {
         Bytes b = dops;
         b.push_back(0);
         return b;
       }()},
  };
  // Every case is built for 2 channels; a malformed config must give an empty config and must not
  // parse.
  for (const auto& c : cases) {
    EXPECT_TRUE(BuildOpusConfig(c.config, 2).empty()) << c.name;
    EXPECT_FALSE(ParseOpusConfig(c.config).has_value()) << c.name;
  }
  // A channel mapped to no stream at all is silence, and allowed.
  EXPECT_FALSE(BuildOpusConfig(with(surround, 23, 255), 6).empty());
}

// The box is a 32-bit size that counts its 8-byte header, then the type "dOps", then the payload
// copied as is.
TEST(OpusConfigTest, SpecificBox) {
  const Bytes dops = HeaderCases()[2].dops;
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteOpusSpecificBox(out, dops); }),
            Golden().u32(8 + static_cast<uint32_t>(dops.size())).text("dOps").raw(dops).bytes());
}

// Wraps the packet as in-memory sample bytes and asks whether it could be a stored Opus packet for
// that many streams.
bool CouldBeStored(const Bytes& packet, uint32_t streams = 1) {
  SampleBytesInMemory bytes(packet.data(), packet.size());
  return CouldBeStoredOpusPacket(static_cast<uint32_t>(packet.size()), bytes, streams);
}

// The head bytes, then filler copies of fill. The default 0x5A is nonzero, so a filled packet
// never looks like the zeros a lost write leaves.
Bytes Packet(std::initializer_list<uint8_t> head, size_t filler = 0, uint8_t fill = 0x5A) {
  Bytes packet(head);
  packet.insert(packet.end(), filler, fill);
  return packet;
}

// TOC bytes: config << 3 | stereo << 2 | code.
constexpr uint8_t kCelt20Ms = 31 << 3, kCelt2_5Ms = 16 << 3, kSilk60Ms = 3 << 3, kHybrid20Ms = 13 << 3;

// kCelt20Ms is 248: config 31 is CELT at 20 ms, 960 samples at 48 kHz. In code 1, four bytes split
// into two 2-byte frames, giving 1920 samples. In code 2, the two-byte length 252 + 4 x 1 = 256
// sets the first frame, and the 3 bytes after it form the second. In code 3, 48 frames of 2.5 ms
// give 48 x 120 = 5760 samples, the most a packet may hold, so 49 frames fail.
TEST(OpusPacketTest, FramingRules) {
  const struct {
    const char* name;
    Bytes packet;
    uint32_t samples;  // 0: breaks a rule
  } cases[] = {
      {"R1: no TOC byte", {}, 0},
      {"code 0: a TOC byte alone", {kCelt20Ms}, 960},
      {"code 0: CELT 20 ms", Packet({kCelt20Ms}, 40), 960},
      {"code 0: CELT 2.5 ms, stereo", Packet({kCelt2_5Ms | 0x04}, 40), 120},
      {"code 0: SILK 60 ms", Packet({kSilk60Ms}, 40), 2'880},
      {"code 0: hybrid 20 ms", Packet({kHybrid20Ms}, 40), 960},
      {"R2: code 0, a frame of 1275 bytes", Packet({kCelt20Ms}, 1'275), 960},
      {"R2: code 0, a frame of 1276 bytes", Packet({kCelt20Ms}, 1'276), 0},
      {"R3: code 1, two frames of 2 bytes", Packet({kCelt20Ms | 1}, 4), 1'920},
      {"R3: code 1, an odd length", Packet({kCelt20Ms | 1}, 5), 0},
      {"R2: code 1, frames of 1276 bytes", Packet({kCelt20Ms | 1}, 2 * 1'276), 0},
      {"R4: code 2, frames of 1 and 3 bytes", Packet({kCelt20Ms | 2, 1}, 4), 1'920},
      {"R4: code 2, no length", {kCelt20Ms | 2}, 0},
      {"R4: code 2, a first frame past the end", Packet({kCelt20Ms | 2, 5}, 4), 0},
      {"R4: code 2, a two-byte length (4 x 1 + 252)", Packet({kCelt20Ms | 2, 252, 1}, 256 + 3), 1'920},
      {"R4: code 2, a two-byte length cut short", {kCelt20Ms | 2, 253}, 0},
      {"R2: code 2, a second frame of 1276 bytes", Packet({kCelt20Ms | 2, 0}, 1'276), 0},
      {"R6: code 3, no count byte", {kCelt20Ms | 3}, 0},
      {"R5: code 3, no frames", Packet({kCelt20Ms | 3, 0x00}, 4), 0},
      {"R5: code 3, six 20 ms frames", Packet({kCelt20Ms | 3, 0x06}, 6), 5'760},
      {"R5: code 3, seven 20 ms frames", Packet({kCelt20Ms | 3, 0x07}, 7), 0},
      {"R5: code 3, 48 frames of 2.5 ms", Packet({kCelt2_5Ms | 3, 48}, 48), 5'760},
      {"R5: code 3, 49 frames of 2.5 ms", Packet({kCelt2_5Ms | 3, 49}, 49), 0},
      {"R6: code 3 CBR, three frames of 2 bytes", Packet({kCelt20Ms | 3, 0x03}, 6), 2'880},
      {"R6: code 3 CBR, bytes not a multiple of the count", Packet({kCelt20Ms | 3, 0x03}, 7), 0},
      {"R6: code 3 CBR, frames of 1276 bytes", Packet({kCelt20Ms | 3, 0x01}, 1'276), 0},
      {"R6: code 3 CBR, 2 bytes of padding", Packet({kCelt20Ms | 3, 0x42, 2, 0x11, 0x22, 0, 0}), 1'920},
      {"R6: code 3 CBR, padding past the end", Packet({kCelt20Ms | 3, 0x42, 9, 0x11, 0x22, 0, 0}), 0},
      {"R6: code 3 CBR, a padding length cut short", {kCelt20Ms | 3, 0x41}, 0},
      {"R6: code 3 CBR, 254 + 1 bytes of padding", Packet({kCelt20Ms | 3, 0x41, 255, 1, 0x11}, 255, 0), 960},
      {"R6: code 3 CBR, 254 + 1 bytes of padding, one missing", Packet({kCelt20Ms | 3, 0x41, 255, 1}, 254, 0), 0},
      {"R7: code 3 VBR, frames of 1 and 2 bytes", {kCelt20Ms | 3, 0x82, 1, 0x11, 0x22, 0x33}, 1'920},
      {"R7: code 3 VBR, a length missing", {kCelt20Ms | 3, 0x83, 1}, 0},
      {"R7: code 3 VBR, lengths past the end", {kCelt20Ms | 3, 0x82, 5, 0x11}, 0},
      {"R7: code 3 VBR, padding", {kCelt20Ms | 3, 0xC2, 1, 1, 0x11, 0x22, 0x00}, 1'920},
      {"R7: code 3 VBR, padding over the last frame", {kCelt20Ms | 3, 0xC2, 3, 1, 0x11, 0x22}, 0},
      {"R2: code 3 VBR, a last frame of 1276 bytes", Packet({kCelt20Ms | 3, 0x82, 1, 0x11}, 1'276), 0},
  };
  // An empty packet breaks R1 for OpusPacketSamples, but CouldBeStored accepts an empty sample, so
  // that check is skipped for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpusPacketSamples(c.packet.data(), c.packet.size()), c.samples);
    if (!c.packet.empty()) {
      EXPECT_EQ(CouldBeStored(c.packet), c.samples != 0);
    }
  }
}

// Concatenates the parts in order, joining per-stream packets into one multistream packet.
Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// A packet of several streams (mapping families 1 and up): every stream's
// packet but the last is self-delimited, one more length before its frames
// saying where it ends; the last takes what is left. All last as long.
TEST(OpusPacketTest, MultistreamFramingRules) {
  // The final stream's 31-byte code-0 packet. It carries no length of its own and takes whatever
  // bytes remain.
  const Bytes last = Packet({kCelt20Ms}, 30);
  const struct {
    const char* name;
    uint32_t streams;
    Bytes packet;
    uint32_t samples;  // 0: breaks a rule
  } cases[] = {
      {"code 0, then the last", 2, Joined({Packet({kCelt20Ms, 3}, 3), last}), 960},
      {"code 0, a two-byte length", 2, Joined({Packet({kCelt20Ms, 252, 1}, 256), last}), 960},
      {"code 0, its length past the end", 2, Packet({kCelt20Ms, 200}, 40), 0},
      {"code 1 beside code 1", 2, Joined({Packet({kCelt20Ms | 1, 2}, 4), Packet({kCelt20Ms | 1}, 6)}), 1'920},
      {"code 2, both lengths given", 2, Joined({Packet({kCelt20Ms | 2, 1, 3}, 4), Packet({kCelt20Ms | 1}, 2)}),
       1'920},
      {"code 3 CBR, padding", 2, Joined({Packet({kCelt20Ms | 3, 0x42, 1, 2}, 4 + 1), Packet({kCelt20Ms | 1}, 2)}),
       1'920},
      {"code 3 VBR", 2, Joined({Packet({kCelt20Ms | 3, 0x82, 1, 2}, 3), Packet({kCelt20Ms | 1}, 2)}), 1'920},
      {"code 3 VBR, the last length missing", 2, {kCelt20Ms | 3, 0x82, 1}, 0},
      {"streams of other durations", 2, Joined({Packet({kCelt2_5Ms, 3}, 3), last}), 0},
      {"a stream missing", 3, Joined({Packet({kCelt20Ms, 3}, 3), last}), 0},
      // 5.1 at a high rate: four streams of 1,000 bytes, past what one
      // stream's packet may hold.
      {"four large streams", 4,
       Joined({Packet({kCelt20Ms, 252, 187}, 1'000), Packet({kCelt20Ms, 252, 187}, 1'000),
               Packet({kCelt20Ms, 252, 187}, 1'000), Packet({kCelt20Ms}, 1'000)}),
       960},
      {"no streams", 0, last, 0},
  };
  // The samples found across all streams must match, and CouldBeStored must accept exactly the
  // packets that have nonzero samples.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpusPacketSamples(c.packet.data(), c.packet.size(), c.streams), c.samples);
    EXPECT_EQ(CouldBeStored(c.packet, c.streams), c.samples != 0);
  }
}

// What a lost write leaves: zeros after the TOC byte. A packet of its TOC
// byte alone, and an empty one (stored as given), could still be stored.
TEST(OpusPacketTest, ZerosAfterTheTocFail) {
  // In "four large streams", each delimited stream's length 252 + 4 x 187 = 1000 bytes, so the
  // packet totals 4004 bytes.
  const struct {
    const char* name;
    Bytes packet;
    bool couldBeStored;
  } cases[] = {
      {"all zeros", Bytes(40, 0), false},
      {"a TOC byte, then zeros", Packet({kCelt20Ms}, 40, 0), false},
      {"code 1, zeros", Packet({kCelt20Ms | 1}, 4, 0), false},
      {"zeros past a first read block", Packet({kCelt20Ms}, 1'000, 0), false},
      {"one byte not zero, far in", [] {
         // Only the very last of 1001 bytes is nonzero, so the packet passes only if the check
         // reads to the end rather than judging by its first bytes.
         Bytes b = Packet({kCelt20Ms}, 1'000, 0);
         b.back() = 1;
         return b;
       }(), true},
      {"a TOC byte of zero alone", {0x00}, true},
      {"nothing", {}, true},
  };
  // A lone zero TOC byte is still a valid code-0 packet, and an empty sample is accepted as given.
  for (const auto& c : cases) EXPECT_EQ(CouldBeStored(c.packet), c.couldBeStored) << c.name;
}

// --- libopus's stream ---------------------------------------------------------

struct CodecContextFree {
  // The free functions take a pointer to the pointer, so each deleter passes the address of its
  // own copy.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OutputFormatFree {
  void operator()(AVFormatContext* f) const {
    // avformat_free_context does not close an output opened with avio_open, so pb is closed first.
    if (f->pb != nullptr) avio_closep(&f->pb);
    avformat_free_context(f);
  }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct EncodedOpus {
  Bytes extradata;
  std::vector<Bytes> packets;
  // Samples per frame chosen by the encoder, from the frame_duration option: 20 ms gives 960.
  uint32_t frameSize = 0;
  Bytes muxedDops;  // the dOps payload libavformat's mp4 muxer wrote
};

// Half a second of a tone through libopus, and the same packets through
// libavformat's mp4 muxer. Null when there is no libopus.
std::optional<EncodedOpus> EncodeOpus(int channels, const char* frameDuration, int64_t bitRate) {
  // Keeps FFmpeg's log to errors, so warnings from libopus and the muxer do not flood the test
  // output.
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  // Without libopus this returns nullopt, and the test skips instead of failing.
  if (codec == nullptr) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  AVCodecContext* c = context.get();
  // With a time base of 1/48000, pts counts samples.
  c->sample_rate = 48'000;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  c->bit_rate = bitRate;
  c->time_base = {1, 48'000};
  av_channel_layout_default(&c->ch_layout, channels);
  // Asks the encoder to put its OpusHead in extradata, which BuildOpusConfig converts below.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "frame_duration", frameDuration, 0);
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  EncodedOpus out;
  out.frameSize = static_cast<uint32_t>(c->frame_size);
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  frame->format = c->sample_fmt;
  frame->nb_samples = c->frame_size;
  EXPECT_EQ(av_channel_layout_copy(&frame->ch_layout, &c->ch_layout), 0);
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);

  std::vector<PacketPtr> packets;
  // Moves every packet the encoder has ready into packets, stopping at the first nonzero return:
  // not ready yet, or finished.
  auto drain = [&] {
    for (;;) {
      PacketPtr packet(av_packet_alloc());
      if (avcodec_receive_packet(c, packet.get()) != 0) return;
      packets.push_back(std::move(packet));
    }
  };
  int64_t pts = 0;
  // Feeds 24000 samples, half a second; the last frame may run past that point.
  while (pts < 24'000) {
    EXPECT_EQ(av_frame_make_writable(frame.get()), 0);
    auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i) {
      // Each channel gets its own sine, 440 + 110 x ch Hz at amplitude 8000, written interleaved
      // as S16.
      const double t = static_cast<double>(pts + i) / 48'000;
      for (int ch = 0; ch < channels; ++ch)
        samples[i * channels + ch] =
            static_cast<int16_t>(8'000 * std::sin(2 * std::numbers::pi * (440 + 110 * ch) * t));
    }
    frame->pts = pts;
    pts += frame->nb_samples;
    EXPECT_EQ(avcodec_send_frame(c, frame.get()), 0);
    drain();
  }
  // A null frame flushes the encoder, and the final drain collects the packets it held back.
  avcodec_send_frame(c, nullptr);
  drain();
  out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
  for (const PacketPtr& p : packets) out.packets.emplace_back(p->data, p->data + p->size);

  testing::TempDir dir;
  const std::string path = dir.path("libavformat.mp4");
  AVFormatContext* raw = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()), 0);
  std::unique_ptr<AVFormatContext, OutputFormatFree> format(raw);
  format->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  EXPECT_GE(avcodec_parameters_from_context(stream->codecpar, c), 0);
  stream->time_base = c->time_base;
  EXPECT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(format.get(), nullptr), 0);
  for (PacketPtr& p : packets) {
    // avformat_write_header may change the stream's time base, so timestamps are rescaled from the
    // codec's time base.
    av_packet_rescale_ts(p.get(), c->time_base, stream->time_base);
    p->stream_index = 0;
    EXPECT_GE(av_interleaved_write_frame(format.get(), p.get()), 0);
  }
  EXPECT_GE(av_write_trailer(format.get()), 0);
  // Closing the muxer first puts the whole file, trailer included, on disk before it is read back.
  format.reset();
  const Bytes file = testing::ReadFileBytes(path);
  // at is where the dOps box starts; the payload begins after its 8-byte header and ends at its
  // 32-bit size.
  const size_t at = FindBox(file, "dOps");
  if (at != std::string::npos) {
    out.muxedDops.assign(file.begin() + static_cast<ptrdiff_t>(at + 8),
                         file.begin() + static_cast<ptrdiff_t>(at + ReadU32(file, at)));
  }
  return out;
}

// More than 2 channels: libopus's surround encoder (mapping family 1), whose
// dOps the default without a configuration must be; at 1 Mbit/s its packets
// are larger than one stream's packet may be.
TEST(OpusEncodedTest, LibopusStreamsAsLibavformatDescribesThem) {
  const struct {
    int channels;
    const char* frameDuration;  // ms
    int64_t bitRate;
    uint32_t samples;
  } cases[] = {{1, "20", 64'000, 960},    {2, "20", 64'000, 960},      {2, "60", 64'000, 2'880},
               {6, "60", 256'000, 2'880}, {6, "20", 1'000'000, 960}, {8, "20", 1'000'000, 960}};
  // Two surround cases run at 1 Mbit/s, where each 20 ms packet averages 1e6 x 0.02 / 8 = 2500
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + c.frameDuration + " ms, " + std::to_string(c.bitRate) +
                 " bit/s");
    const std::optional<EncodedOpus> encoded = EncodeOpus(c.channels, c.frameDuration, c.bitRate);
    // If libopus is missing, the first case skips the whole test.
    if (!encoded) GTEST_SKIP() << "no libopus in this FFmpeg";
    ASSERT_EQ(encoded->frameSize, c.samples);
    ASSERT_FALSE(encoded->muxedDops.empty());
    const auto channels = static_cast<uint32_t>(c.channels);
    // The dOps converted from libopus's OpusHead must match byte for byte what libavformat's mp4
    // muxer wrote.
    EXPECT_EQ(BuildOpusConfig(encoded->extradata, channels), encoded->muxedDops);
    EXPECT_EQ(BuildOpusConfig({}, channels), encoded->muxedDops) << "the default is libopus's";
    // The stream count comes from the encoder's own config, so a multistream packet is split at
    // its self-delimited lengths.
    const uint32_t streams = OpusStreamCount(encoded->extradata, channels);
    ASSERT_FALSE(encoded->packets.empty());
    size_t largest = 0;
    for (size_t i = 0; i < encoded->packets.size(); ++i) {
      const Bytes& packet = encoded->packets[i];
      largest = std::max(largest, packet.size());
      EXPECT_EQ(OpusPacketSamples(packet.data(), packet.size(), streams), c.samples) << "packet " << i;
      EXPECT_TRUE(CouldBeStored(packet, streams)) << "packet " << i;
    }
    // At 1 Mbit/s some packet must be longer than 1275 bytes, the most one frame may hold. Such a
    // packet is readable only because it is split across several streams.
    if (c.bitRate >= 1'000'000) {
      EXPECT_GT(largest, 1'275u);
    }
  }
}

}  // namespace
}  // namespace capmux
