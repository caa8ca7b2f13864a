/*
 * Builds the movie box written at close from the tracks and their timing. WriteMoovBox computes
 * every track's TrackTiming once through MovieTiming, then writes mvhd, one trak per eligible
 * track and udta, in that order; the timings vector is indexed in step with movie.tracks.
 * Fixed-size boxes go through FixedBox with a whole-box size chosen per version, and the others
 * are bracketed by BeginBox and EndBox. Each header picks version 0 or 1 by whether its times fit
 * 32 bits, and PutTime writes the matching field width.
 */
#include "mp4/movie_boxes.h"

#include <algorithm>
#include <iterator>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "mp4/sample_table_boxes.h"
#include "mp4/codec_tags.h"

namespace capmux {
namespace {

// Whole box sizes, header included. Version 1 widens creation, modification and duration from 4 to
// 8 bytes each, hence 12 more bytes in each pair.
constexpr uint32_t kMvhdSizeV0 = 108, kMvhdSizeV1 = 120;
constexpr uint32_t kTkhdSizeV0 = 92, kTkhdSizeV1 = 104;
constexpr uint32_t kMdhdSizeV0 = 32, kMdhdSizeV1 = 44;
// kDrefSize counts its entry count and its one 12-byte 'url ' child (8 + 4 + 4 + 12 = 28), so the
// url box must be written inside dref.
constexpr uint32_t kVmhdSize = 20, kSmhdSize = 16, kDrefSize = 28, kUrlSize = 12;
constexpr uint32_t kNoLeanAhead = 0x000001;  // vmhd flags
constexpr uint32_t kFixedOne = 0x00010000;     // 1.0 in 16.16
constexpr uint16_t kFullVolume = 0x0100;       // 1.0 in 8.8
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", three 5-bit letters
constexpr uint32_t kTrackEnabledInMovie = 0x000003;
constexpr uint32_t kTrackInMovie = 0x000002;
constexpr uint32_t kSelfContained = 0x000001;  // 'url ': the media data is in this file
constexpr int64_t kEmptyEdit = -1;             // an edit's media time: nothing is presented
constexpr uint32_t kNormalRate = 0x00010000;   // an edit's media rate, 1.0 in 16.16

// A 64-bit field, or its low 32 bits in a version 0 box.
void PutTime(BoxWriter& out, uint8_t version, uint64_t value) {
  // Callers pick version 1 whenever the value does not fit, so the cast in the 32-bit branch keeps
  // the whole value.
  if (version == 1) {
    out.U64(value);
  } else {
    out.U32(static_cast<uint32_t>(value));
  }
}

// The identity matrix of the movie and track headers.
void PutMatrix(BoxWriter& out) {
  // The last entry is 1.0 in 2.30 fixed point, the form the matrix's third column uses.
  const uint32_t matrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
  for (uint32_t value : matrix) out.U32(value);
}

bool HasSamples(const Mp4Track& track) { return !track.samples().empty(); }

// Negative values pass: putEdit casts them to uint32_t, so kEmptyEdit (-1) is written as
// 0xFFFFFFFF, its 32-bit two's-complement form.
bool FitsVersion0(int64_t value) { return value >= std::numeric_limits<int32_t>::min() && value < 0x7FFFFFFF; }

void WriteVmhdBox(BoxWriter& out) {
  FixedBox vmhd(out, BoxType("vmhd"), kVmhdSize, 0, kNoLeanAhead);
  out.U16(0);    // graphics mode
  out.Zeros(6);  // opcolor
}

void WriteSmhdBox(BoxWriter& out) {
  FixedBox smhd(out, BoxType("smhd"), kSmhdSize, 0, 0);
  out.U16(0);  // balance
  out.U16(0);  // reserved
}

void WriteDinfBox(BoxWriter& out) {
  // The inner block ends both FixedBox objects before dinf is closed.
  const int64_t dinf = out.BeginBox(BoxType("dinf"));
  {
    FixedBox dref(out, BoxType("dref"), kDrefSize, 0, 0);
    out.U32(1);  // entry count
    FixedBox url(out, BoxType("url "), kUrlSize, 0, kSelfContained);
  }
  out.EndBox(dinf);
}

// Media header first (vmhd for video, smhd for every other kind), then the data handler, dinf and
// the sample table.
void WriteMinfBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  const int64_t minf = out.BeginBox(BoxType("minf"));
  if (track.mediaKind == kMediaKindVideo) {
    WriteVmhdBox(out);
  } else {
    WriteSmhdBox(out);
  }
  WriteHdlrBox(out, track, false);
  WriteDinfBox(out);
  WriteStblBox(out, track, timing);
  out.EndBox(minf);
}

void WriteMdiaBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  const int64_t mdia = out.BeginBox(BoxType("mdia"));
  WriteMdhdBox(out, track, timing);
  WriteHdlrBox(out, track, true);
  WriteMinfBox(out, track, timing);
  out.EndBox(mdia);
}

}  // namespace

// Only tracks with samples and a nonzero time scale count toward the duration and the track IDs;
// largestTrackId starts at 1, so with tracks 1 and 2 the next track ID written is 3.
void WriteMvhdBox(BoxWriter& out, const MovieInfo& movie, const std::vector<TrackTiming>& timings) {
  int64_t duration = 0;
  uint32_t largestTrackId = 1;
  for (size_t i = 0; i < movie.tracks.size(); ++i) {
    const Mp4Track& track = *movie.tracks[i];
    if (!HasSamples(track) || track.timescale == 0) continue;
    duration = std::max(duration, timings[i].TrackDuration());
    largestTrackId = std::max(largestTrackId, track.trackId);
  }
  // At kMovieTimescale (10,000,000 per second), version 1 starts past about 429.5 seconds of
  // movie.
  const uint8_t version = static_cast<uint64_t>(duration) >= 0xFFFFFFFFull ? 1 : 0;

  FixedBox mvhd(out, BoxType("mvhd"), version == 1 ? kMvhdSizeV1 : kMvhdSizeV0, version, 0);
  PutTime(out, version, movie.creationTime);  // creation
  PutTime(out, version, movie.creationTime);  // modification
  out.U32(kMovieTimescale);
  PutTime(out, version, static_cast<uint64_t>(duration));
  out.U32(kFixedOne);    // preferred rate
  out.U16(kFullVolume);  // preferred volume
  out.Zeros(10);
  PutMatrix(out);
  out.Zeros(24);  // preview, poster, selection and current times
  out.U32(largestTrackId + 1);
}

void WriteTrakBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  // Tracks of neither media kind, and tracks without samples, get no trak at all.
  if (track.mediaKind == kMediaKindNone || !HasSamples(track)) return;
  const int64_t trak = out.BeginBox(BoxType("trak"));
  WriteTkhdBox(out, track, timing);
  if (timing.NeedsEditList()) WriteEdtsBox(out, timing);
  WriteMdiaBox(out, track, timing);
  out.EndBox(trak);
}

void WriteTkhdBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  const auto duration = static_cast<uint64_t>(timing.TrackDuration());
  // The 32-bit cut here is 0x7FFFFFFF, not the 0xFFFFFFFF of mvhd.
  const uint8_t version = duration >= 0x7FFFFFFF ? 1 : 0;
  const bool video = track.mediaKind == kMediaKindVideo;

  FixedBox tkhd(out, BoxType("tkhd"), version == 1 ? kTkhdSizeV1 : kTkhdSizeV0, version,
                track.enabled ? kTrackEnabledInMovie : kTrackInMovie);
  PutTime(out, version, track.creationTime);
  PutTime(out, version, track.creationTime);
  out.U32(track.trackId);
  out.U32(0);
  PutTime(out, version, duration);
  out.Zeros(8);
  out.U16(0);  // layer
  // The media kind's value is the group, so tracks of one kind share an alternate group.
  out.U16(static_cast<uint32_t>(track.mediaKind));  // alternate group
  out.U16(video ? 0 : kFullVolume);
  out.U16(0);
  PutMatrix(out);
  // 16.16 fixed point: a width of 1920 becomes 0x07800000.
  out.U32(video ? track.desc.width << 16 : 0);
  out.U32(video ? track.desc.height << 16 : 0);
}

// The edit list: an empty edit for the time before the track starts, then
// the media from its first composition time for its whole duration.
void WriteEdtsBox(BoxWriter& out, const TrackTiming& timing) {
  // A track whose presentation starts late gets an empty edit covering the delay first.
  const bool empty = timing.delay > 0;
  const uint8_t version = FitsVersion0(timing.delay) && FitsVersion0(timing.presentedDuration) &&
                                  FitsVersion0(timing.mediaTime)
                              ? 0
                              : 1;
  auto putEdit = [&](int64_t duration, int64_t mediaTime) {
    if (version == 1) {
      out.U64(static_cast<uint64_t>(duration));
      out.U64(static_cast<uint64_t>(mediaTime));
    } else {
      out.U32(static_cast<uint32_t>(duration));
      out.U32(static_cast<uint32_t>(mediaTime));
    }
    out.U32(kNormalRate);
  };
  const int64_t edts = out.BeginBox(BoxType("edts"));
  const int64_t elst = out.BeginFullBox(BoxType("elst"), version, 0);
  // Example: delay 5000, presentedDuration 100000, mediaTime 0 writes two entries, (5000, -1) then
  // (100000, 0), each at rate 1.0.
  out.U32(empty ? 2 : 1);
  if (empty) putEdit(timing.delay, kEmptyEdit);
  putEdit(timing.presentedDuration, timing.mediaTime);
  out.EndBox(elst);
  out.EndBox(edts);
}

void WriteMdhdBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  const uint8_t version = timing.mediaDuration >= 0x7FFFFFFF ? 1 : 0;
  FixedBox mdhd(out, BoxType("mdhd"), version == 1 ? kMdhdSizeV1 : kMdhdSizeV0, version, 0);
  PutTime(out, version, track.creationTime);
  PutTime(out, version, track.creationTime);
  // The timing's scale, which may be coarser than track.timescale when durations are too long for
  // the tables.
  out.U32(timing.timescale);
  PutTime(out, version, static_cast<uint64_t>(timing.mediaDuration));
  out.U16(kLanguageUndetermined);
  out.U16(0);  // quality
}

// The QuickTime form: the component type is 'mhlr' or 'dhlr', and the name is a length byte then
// its characters, e.g. 11 then "DataHandler".
void WriteHdlrBox(BoxWriter& out, const Mp4Track& track, bool mediaHandler) {
  const bool video = track.mediaKind == kMediaKindVideo;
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
  // mvhd needs every track's duration before any trak is written, so all timings are computed up
  // front.
  const std::vector<TrackTiming> timings = MovieTiming(movie.tracks);
  WriteMvhdBox(out, movie, timings);
  for (size_t i = 0; i < movie.tracks.size(); ++i) {
    WriteTrakBox(out, *movie.tracks[i], timings[i]);
  }
  WriteUdtaBox(out, movie.metaData);
  out.EndBox(moov);
}

}  // namespace capmux
