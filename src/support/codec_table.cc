#include "support/codec_table.h"

#include "capture/capmux.h"

namespace capmux {
namespace {

struct CodecFourCC {
  uint32_t fourcc;
  AVCodecID codecId;
};

// Searched front to back. Hosts name H.264 after the encoder that made it.
constexpr CodecFourCC kCodecFourCCs[] = {
    {CaptureFourCC("C264"), AV_CODEC_ID_H264},  {CaptureFourCC("AAC "), AV_CODEC_ID_AAC},
    {CaptureFourCC("VT64"), AV_CODEC_ID_H264},  {CaptureFourCC("VTHW"), AV_CODEC_ID_H264},
    {CaptureFourCC("N264"), AV_CODEC_ID_H264},  {CaptureFourCC("I264"), AV_CODEC_ID_H264},
    {CaptureFourCC("E264"), AV_CODEC_ID_H264},  {CaptureFourCC("AAVC"), AV_CODEC_ID_H264},
    {CaptureFourCC("CAMF"), AV_CODEC_ID_H264},  {CaptureFourCC("FJPG"), AV_CODEC_ID_MJPEG},
    {CaptureFourCC("MJPG"), AV_CODEC_ID_MJPEG}, {CaptureFourCC("S16L"), AV_CODEC_ID_PCM_S16LE},
    // HEVC and AV1 from software (C) and the GPUs' encoders (NVENC, Quick
    // Sync, AMF); Opus from WebRTC and browser capture.
    {CaptureFourCC("C265"), AV_CODEC_ID_HEVC},  {CaptureFourCC("N265"), AV_CODEC_ID_HEVC},
    {CaptureFourCC("I265"), AV_CODEC_ID_HEVC},  {CaptureFourCC("A265"), AV_CODEC_ID_HEVC},
    {CaptureFourCC("CAV1"), AV_CODEC_ID_AV1},   {CaptureFourCC("NAV1"), AV_CODEC_ID_AV1},
    {CaptureFourCC("IAV1"), AV_CODEC_ID_AV1},   {CaptureFourCC("AAV1"), AV_CODEC_ID_AV1},
    {CaptureFourCC("OPUS"), AV_CODEC_ID_OPUS},
};

}  // namespace

AVCodecID LookupCodecId(uint32_t fourcc) {
  for (const CodecFourCC& row : kCodecFourCCs) {
    if (row.fourcc == fourcc) return row.codecId;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace capmux
