/*
 * Holds the table of codecs the module records and answers two lookups on it. FindHostCodec
 * returns a pointer into that static table for a codec id, and HostCodecNames joins the names of
 * one media type in table order.
 */
#include "host_codecs.h"

namespace capmux::tool {

namespace {

// Software encoders' FourCCs: a GPU's would name the encoder ("N265").
constexpr HostCodec kHostCodecs[] = {
    {AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO, CaptureFourCC("C264"), "H.264"},
    {AV_CODEC_ID_HEVC, AVMEDIA_TYPE_VIDEO, CaptureFourCC("C265"), "HEVC"},
    {AV_CODEC_ID_AV1, AVMEDIA_TYPE_VIDEO, CaptureFourCC("CAV1"), "AV1"},
    {AV_CODEC_ID_MJPEG, AVMEDIA_TYPE_VIDEO, CaptureFourCC("MJPG"), "MJPEG"},
    {AV_CODEC_ID_AAC, AVMEDIA_TYPE_AUDIO, CaptureFourCC("AAC "), "AAC"},
    {AV_CODEC_ID_OPUS, AVMEDIA_TYPE_AUDIO, CaptureFourCC("OPUS"), "Opus"},
    {AV_CODEC_ID_PCM_S16LE, AVMEDIA_TYPE_AUDIO, CaptureFourCC("S16L"), "PCM S16LE"},
};

}  // namespace

const HostCodec* FindHostCodec(AVCodecID id) {
  for (const HostCodec& codec : kHostCodecs) {
    if (codec.id == id) return &codec;
  }
  return nullptr;
}

std::string HostCodecNames(AVMediaType type) {
  std::string names;
  std::string last;
  for (const HostCodec& codec : kHostCodecs) {
    if (codec.type != type) continue;
    // The latest name is held back so that the last one can be joined with " or " instead of a
    // comma.
    if (!last.empty()) names += (names.empty() ? "" : ", ") + last;
    last = codec.name;
  }
  // Video: "H.264, HEVC, AV1" plus last "MJPEG" gives "H.264, HEVC, AV1 or MJPEG"; one match gives
  // its name alone, and none gives "".
  return names.empty() ? last : names + " or " + last;
}

}  // namespace capmux::tool
