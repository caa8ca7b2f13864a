/*
 * Writes a recording's movie box. WriteMoovBox first groups each track's samples into chunks, then
 * writes the movie header, one track box per track that has samples and a media kind, and then the
 * user data. Each track box nests a track header and a media box; the media box holds the media
 * header, a media handler and the media information, which carries the video or sound header, a
 * data handler, the data reference and the sample table in that order. Fixed-size boxes write
 * their size up front, and boxes of varying size are wrapped in BeginBox and EndBox. Each header
 * picks its version from the duration it carries, so 64-bit times appear only once that value
 * reaches the box's own limit.
 */
#include "mp4mux/boxes/movie_boxes.h"

#include <algorithm>
#include <iterator>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4mux/boxes/sample_table_boxes.h"
#include "mp4mux/codec_tags.h"

namespace capmux {
namespace {

// Each size grows by 12 in version 1, because the creation, modification and duration fields go
// from 4 to 8 bytes each.
constexpr uint32_t kMvhdSizeV0 = 108, kMvhdSizeV1 = 120;
constexpr uint32_t kTkhdSizeV0 = 92, kTkhdSizeV1 = 104;
constexpr uint32_t kMdhdSizeV0 = 32, kMdhdSizeV1 = 44;
constexpr uint32_t kFixedOne = 0x00010000;     // 1.0 in 16.16
constexpr uint16_t kFullVolume = 0x0100;       // 1.0 in 8.8
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", three 5-bit letters
constexpr uint32_t kTrackEnabledInMovie = 0x000003;
constexpr uint32_t kTrackInMovie = 0x000002;
constexpr uint32_t kSelfContained = 0x000001;  // 'url ': the media data is in this file

// A 64-bit field, or its low 32 bits in a version 0 box.
void PutTime(BoxWriter& out, uint8_t version, uint64_t value) {
  // Version 0 keeps only the low 32 bits, so callers choose version 1 for values that do not fit.
  if (version == 1) {
    out.U64(value);
  } else {
    out.U32(static_cast<uint32_t>(value));
  }
}

// The identity matrix of the movie and track headers.
void PutMatrix(BoxWriter& out) {
  // The last entry is 1.0 in 2.30 fixed point, the matrix's w term.
  const uint32_t matrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
  for (uint32_t value : matrix) out.U32(value);
}

bool HasSamples(const Mp4Track& track) { return !track.samples.empty(); }

// A duration in track units, in the movie's 100-ns units, rounded up.
int64_t ToMovieTime(const Mp4Track& track) {
  // Rounding up counts any fraction of a movie unit as a whole one, so the declared duration never
  // ends before the track's last unit.
  return av_rescale_rnd(track.trackDuration, kMovieTimescale, track.timescale, AV_ROUND_UP);
}

void WriteVmhdBox(BoxWriter& out) {
  // 20 bytes: 8 of header, 4 of version and flags, 2 of graphics mode and 6 of opcolor.
  out.U32(20);
  out.FourCC(BoxType("vmhd"));
  out.U8(0);
  out.U24(1);   // flags: no lean-ahead
  out.U16(0);   // graphics mode
  out.Zeros(6); // opcolor
}

void WriteSmhdBox(BoxWriter& out) {
  out.U32(16);
  out.FourCC(BoxType("smhd"));
  out.U32(0);  // version and flags
  out.U16(0);  // balance
  out.U16(0);  // reserved
}

void WriteDinfBox(BoxWriter& out) {
  const int64_t dinf = out.BeginBox(BoxType("dinf"));
  // 28 bytes: 8 of header, 4 of version and flags, 4 of entry count and the 12-byte 'url ' entry,
  // which carries no location because it is flagged self-contained.
  out.U32(28);
  out.FourCC(BoxType("dref"));
  out.U32(0);  // version and flags
  out.U32(1);  // entry count
  out.U32(12);
  out.FourCC(BoxType("url "));
  out.U8(0);
  out.U24(kSelfContained);
  out.EndBox(dinf);
}

void WriteMinfBox(BoxWriter& out, const Mp4Track& track) {
  const int64_t minf = out.BeginBox(BoxType("minf"));
  // Any kind other than video gets the sound header.
  if (track.mediaKind == kMediaKindVideo) {
    WriteVmhdBox(out);
  } else {
    WriteSmhdBox(out);
  }
  WriteHdlrBox(out, track, false);
  WriteDinfBox(out);
  WriteStblBox(out, track);
  out.EndBox(minf);
}

void WriteMdiaBox(BoxWriter& out, const Mp4Track& track) {
  const int64_t mdia = out.BeginBox(BoxType("mdia"));
  WriteMdhdBox(out, track);
  WriteHdlrBox(out, track, true);
  WriteMinfBox(out, track);
  out.EndBox(mdia);
}

}  // namespace

// Chunks are numbered from 1. A sample joins the current chunk when its bytes start where the
// chunk's bytes end and the total stays under kMaxChunkBytes; otherwise it opens the next chunk.
// For example, samples at 100 (50 bytes), 150 (20 bytes) and 300 give two chunks, and the first
// one counts the entries of both of its samples. A track whose chunkCount is already set keeps its
// chunks.
void BuildChunks(Mp4Track& track) {
  if (track.samples.empty()) return;
  SampleEntry* chunk = &track.samples.front();
  uint64_t chunkBytes = chunk->size;
  chunk->chunkNumber = 1;
  if (track.chunkCount != 0) return;
  track.chunkCount = 1;
  for (auto e = std::next(track.samples.begin()); e != track.samples.end(); ++e) {
    if (chunk->pos + chunkBytes == e->pos && chunkBytes + e->size < kMaxChunkBytes) {
      chunkBytes += e->size;
      chunk->samplesInChunk += e->entries;
    } else {
      e->chunkNumber = chunk->chunkNumber + 1;
      chunk = &*e;
      chunkBytes = e->size;
      ++track.chunkCount;
    }
  }
}

void WriteMvhdBox(BoxWriter& out, const MovieInfo& movie) {
  int64_t duration = 0;
  uint32_t largestTrackId = 1;
  for (const Mp4Track* track : movie.tracks) {
    // Tracks without samples or with a zero timescale add neither duration nor track id, since
    // ToMovieTime divides by the timescale.
    if (!HasSamples(*track) || track->timescale == 0) continue;
    duration = std::max(duration, ToMovieTime(*track));
    largestTrackId = std::max(largestTrackId, track->trackId);
  }
  const uint8_t version = static_cast<uint64_t>(duration) >= 0xFFFFFFFFull ? 1 : 0;

  out.U32(version == 1 ? kMvhdSizeV1 : kMvhdSizeV0);
  out.FourCC(BoxType("mvhd"));
  out.U8(version);
  out.U24(0);
  PutTime(out, version, movie.creationTime);  // creation
  PutTime(out, version, movie.creationTime);  // modification
  out.U32(kMovieTimescale);
  PutTime(out, version, static_cast<uint64_t>(duration));
  out.U32(kFixedOne);    // preferred rate
  out.U16(kFullVolume);  // preferred volume
  out.Zeros(10);
  PutMatrix(out);
  out.Zeros(24);  // preview, poster, selection and current times
  // One past the largest id counted, and at least 2 because the count starts from 1.
  out.U32(largestTrackId + 1);
}

void WriteTrakBox(BoxWriter& out, const Mp4Track& track) {
  if (track.mediaKind == kMediaKindNone || !HasSamples(track)) return;
  const int64_t trak = out.BeginBox(BoxType("trak"));
  WriteTkhdBox(out, track);
  WriteMdiaBox(out, track);
  out.EndBox(trak);
}

void WriteTkhdBox(BoxWriter& out, const Mp4Track& track) {
  const auto duration = static_cast<uint64_t>(ToMovieTime(track));
  // tkhd and mdhd switch to 64-bit fields once the duration reaches 2^31 - 1, whereas mvhd waits
  // for the full 32-bit range.
  const uint8_t version = duration >= 0x7FFFFFFF ? 1 : 0;
  const bool video = track.mediaKind == kMediaKindVideo;

  out.U32(version == 1 ? kTkhdSizeV1 : kTkhdSizeV0);
  out.FourCC(BoxType("tkhd"));
  out.U8(version);
  out.U24(track.enabled ? kTrackEnabledInMovie : kTrackInMovie);
  PutTime(out, version, track.creationTime);
  PutTime(out, version, track.creationTime);
  out.U32(track.trackId);
  out.U32(0);
  PutTime(out, version, duration);
  out.Zeros(8);
  out.U16(0);  // layer
  // Tracks of one media kind share the same group number.
  out.U16(static_cast<uint32_t>(track.mediaKind));  // alternate group
  out.U16(video ? 0 : kFullVolume);
  out.U16(0);
  PutMatrix(out);
  // Width and height are 16.16 fixed point, hence the shift.
  out.U32(video ? track.desc.width << 16 : 0);
  out.U32(video ? track.desc.height << 16 : 0);
}

void WriteMdhdBox(BoxWriter& out, const Mp4Track& track) {
  const uint8_t version = track.trackDuration >= 0x7FFFFFFF ? 1 : 0;
  out.U32(version == 1 ? kMdhdSizeV1 : kMdhdSizeV0);
  out.FourCC(BoxType("mdhd"));
  out.U8(version);
  out.U24(0);
  PutTime(out, version, track.creationTime);
  PutTime(out, version, track.creationTime);
  out.U32(track.timescale);
  PutTime(out, version, static_cast<uint64_t>(track.trackDuration));
  out.U16(kLanguageUndetermined);
  out.U16(0);  // quality
}

void WriteHdlrBox(BoxWriter& out, const Mp4Track& track, bool mediaHandler) {
  const bool video = track.mediaKind == kMediaKindVideo;
  // Each track gets both handlers: the media handler names 'vide' or 'soun', and the data handler
  // names 'url ' to match the data reference.
  const char* name = !mediaHandler ? "DataHandler" : video ? "VideoHandler" : "SoundHandler";
  const int64_t hdlr = out.BeginBox(BoxType("hdlr"));
  out.U32(0);  // version and flags
  out.FourCC(mediaHandler ? BoxType("mhlr") : BoxType("dhlr"));
  out.FourCC(!mediaHandler ? BoxType("url ") : video ? BoxType("vide") : BoxType("soun"));
  out.Zeros(12);  // manufacturer, flags, flags mask
  const size_t length = std::char_traits<char>::length(name);
  out.U8(static_cast<uint32_t>(length));  // a Pascal string
  out.Bytes(name, length);
  out.EndBox(hdlr);
}

void WriteMoovBox(BoxWriter& out, const MovieInfo& movie) {
  const int64_t moov = out.BeginBox(BoxType("moov"));
  // Chunks are numbered on every track before the first box is written.
  for (Mp4Track* track : movie.tracks) BuildChunks(*track);
  WriteMvhdBox(out, movie);
  for (const Mp4Track* track : movie.tracks) WriteTrakBox(out, *track);
  WriteUdtaBox(out, movie.metaData);
  out.EndBox(moov);
}

}  // namespace capmux
