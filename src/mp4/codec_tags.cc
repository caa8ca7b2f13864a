/*
 * Maps a libavcodec codec id to the four-character sample entry type that a new track's
 * description names, and to its MPEG-4 object type. ChooseCodecTag asks libavformat's QuickTime
 * video or audio tag table first. When that table gives nothing, GetMp4CodecTag tries a fixed PCM
 * type, then a type of the codec's own for codecs that have an object type, then the generic
 * 'mp4v' or 'mp4a' by media kind.
 */
#include "mp4/codec_tags.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "mp4/box_writer.h"

namespace capmux {
namespace {

struct ObjectTypeRow {
  AVCodecID codecId;
  uint8_t objectType;
};

// MPEG-4 objectTypeIndication values (ISO/IEC 14496-1), first match wins.
constexpr ObjectTypeRow kMp4ObjectTypeTable[] = {
    {AV_CODEC_ID_MOV_TEXT, 0x08},   {AV_CODEC_ID_MPEG4, 0x20},      {AV_CODEC_ID_H264, 0x21},
    {AV_CODEC_ID_HEVC, 0x23},       {AV_CODEC_ID_AAC, 0x40},        {AV_CODEC_ID_MP4ALS, 0x40},
    {AV_CODEC_ID_MPEG2VIDEO, 0x61}, {AV_CODEC_ID_MPEG2VIDEO, 0x60}, {AV_CODEC_ID_MPEG2VIDEO, 0x62},
    {AV_CODEC_ID_MPEG2VIDEO, 0x63}, {AV_CODEC_ID_MPEG2VIDEO, 0x64}, {AV_CODEC_ID_MPEG2VIDEO, 0x65},
    {AV_CODEC_ID_AAC, 0x66},        {AV_CODEC_ID_AAC, 0x67},        {AV_CODEC_ID_AAC, 0x68},
    {AV_CODEC_ID_MP3, 0x69},        {AV_CODEC_ID_MP2, 0x69},        {AV_CODEC_ID_MPEG1VIDEO, 0x6A},
    {AV_CODEC_ID_MP3, 0x6B},        {AV_CODEC_ID_MJPEG, 0x6C},      {AV_CODEC_ID_PNG, 0x6D},
    {AV_CODEC_ID_JPEG2000, 0x6E},   {AV_CODEC_ID_VC1, 0xA3},        {AV_CODEC_ID_DIRAC, 0xA4},
    {AV_CODEC_ID_AC3, 0xA5},        {AV_CODEC_ID_DTS, 0xA9},        {AV_CODEC_ID_VORBIS, 0xDD},
    {AV_CODEC_ID_DVD_SUBTITLE, 0xE0}, {AV_CODEC_ID_QCELP, 0xE1},    {AV_CODEC_ID_MPEG4SYSTEMS, 0x01},
    {AV_CODEC_ID_MPEG4SYSTEMS, 0x02},
};

// PCM has fixed QuickTime sample entry types and no object type.
uint32_t PcmCodecTag(AVCodecID codecId) {
  // From 24 bits up, both byte orders share one type, and the sample entry's byte-order 'wave'
  // tells them apart; at 16 bits the type itself differs ('twos' or 'sowt').
  switch (codecId) {
    case AV_CODEC_ID_PCM_ALAW: return BoxType("alaw");
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F32LE: return BoxType("fl32");
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_F64LE: return BoxType("fl64");
    case AV_CODEC_ID_PCM_MULAW: return BoxType("ulaw");
    case AV_CODEC_ID_PCM_S16BE: return BoxType("twos");
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S8: return BoxType("sowt");
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE: return BoxType("in24");
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE: return BoxType("in32");
    case AV_CODEC_ID_PCM_U8: return BoxType("raw ");
    default: return 0;
  }
}

}  // namespace

// Linear scan where a codec listed more than once yields its first row, so MPEG2VIDEO gives 0x61
// and AAC gives 0x40.
uint8_t Mp4ObjectType(AVCodecID codecId) {
  for (const ObjectTypeRow& row : kMp4ObjectTypeTable) {
    if (row.codecId == codecId) return row.objectType;
  }
  return 0;
}

// PCM is tried first because PCM codecs have no object type; any other codec without one gets 0,
// whatever the media kind.
uint32_t GetMp4CodecTag(AVCodecID codecId, int32_t mediaKind) {
  if (const uint32_t pcm = PcmCodecTag(codecId); pcm != 0) return pcm;
  if (Mp4ObjectType(codecId) == 0) return 0;
  switch (codecId) {
    case AV_CODEC_ID_H264: return BoxType("avc1");
    case AV_CODEC_ID_HEVC: return BoxType("hvc1");
    case AV_CODEC_ID_AC3: return BoxType("ac-3");
    case AV_CODEC_ID_DIRAC: return BoxType("drac");
    case AV_CODEC_ID_MOV_TEXT: return BoxType("tx3g");
    case AV_CODEC_ID_VC1: return BoxType("vc-1");
    case AV_CODEC_ID_MJPEG: return BoxType("jpeg");
    default: break;
  }
  // Codecs with an object type but no case above, such as MPEG4 (0x20) as video or AAC (0x40) as
  // audio, take the generic entry; kMediaKindNone gets 0.
  if (mediaKind == kMediaKindVideo) return BoxType("mp4v");
  if (mediaKind == kMediaKindAudio) return BoxType("mp4a");
  return 0;
}

uint32_t ChooseCodecTag(AVCodecID codecId, int32_t mediaKind) {
  const AVCodecTag* table = nullptr;
  if (mediaKind == kMediaKindVideo) table = avformat_get_mov_video_tags();
  if (mediaKind == kMediaKindAudio) table = avformat_get_mov_audio_tags();
  uint32_t tag = 0;
  if (table != nullptr && codecId != AV_CODEC_ID_NONE) {
    // av_codec_get_tag takes a null-terminated list of tables, so the one table goes in a
    // two-entry array.
    const AVCodecTag* const tables[] = {table, nullptr};
    tag = av_codec_get_tag(tables, codecId);
  }
  // A 0 from the QuickTime table means it has no tag for the codec, so the MP4 mapping decides.
  return tag != 0 ? tag : GetMp4CodecTag(codecId, mediaKind);
}

}  // namespace capmux
