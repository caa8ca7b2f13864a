// capmux info: what a recording holds -- its top-level boxes, its tracks as
// libavformat reads them, its metadata, its input events -- and whether a
// recovery dump or an event side file lies beside it.
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "args.h"
#include "codec_records.h"
#include "colour_boxes.h"
#include "commands.h"
#include "event_data.h"
#include "input_file.h"
#include "media_probe.h"
#include "mp4_boxes.h"
#include "recording_files.h"
#include "sample_entries.h"
#include "tool_error.h"
#include "utf8.h"

namespace capmux::tool {

const char kInfoUsage[] =
    "usage: capmux info FILE [--json]\n"
    "\n"
    "Shows a recording's top-level boxes (type, offset, size), every track (codec,\n"
    "size or rate and channels, samples, key frames, duration), the metadata, the\n"
    "input events (streams and counts) and whether a recovery dump (.midx) or an\n"
    "event side file (.exf) lies beside it. WAV files show their track only.\n"
    "Under each MP4 track, its sample entry ('avc1', 'hvc1', 'av01', 'Opus' ...)\n"
    "with what its record says (H.264, HEVC and AV1: profile, level, bit depth;\n"
    "Opus: channels, pre-skip), and its colour boxes: 'colr' (primaries, transfer,\n"
    "matrix, range), 'mdcv' (mastering display primaries, white point, luminance in\n"
    "cd/m²) and 'clli' (MaxCLL, MaxFALL).\n"
    "\n"
    "  --json   one JSON object instead of text (schema in the README)\n";

namespace {

using Json = nlohmann::ordered_json;

// Filled by RunInfo before anything is printed. Boxes, events and entries come only from a file
// that reads as MP4 boxes; media comes from libavformat.
struct FileInfo {
  std::string path;
  uint64_t size = 0;
  std::optional<BoxList> boxes;
  std::vector<SampleEntry> entries;
  MediaInfo media;
  std::optional<EventData> events;
  Beside beside;
};

// Matches libavformat's stream id against the entry's track id, widened to the signed type of
// TrackInfo::id. It is null when no entry has that id, as when no boxes were read.
const SampleEntry* EntryOf(const FileInfo& f, const TrackInfo& t) {
  for (const SampleEntry& e : f.entries) {
    if (static_cast<int64_t>(e.trackId) == t.id) return &e;
  }
  return nullptr;
}

// The entry's codec record and colour boxes, each as it reads; boxes the
// tool does not know, or that do not parse, are left out.
struct EntryDetails {
  std::optional<BoxDescription> record;
  std::vector<std::pair<std::string, BoxDescription>> colour;
};

// Each child box is offered first as a codec record. Only the first record is kept; a later box
// that is also a record falls through to the colour check.
EntryDetails DescribeEntry(const SampleEntry& e) {
  EntryDetails d;
  for (const auto& [type, payload] : e.boxes) {
    if (auto record = DescribeCodecRecord(type, payload); record && !d.record) {
      d.record = std::move(record);
    } else if (auto colour = DescribeColourBox(type, payload)) {
      d.colour.emplace_back(type, *std::move(colour));
    }
  }
  return d;
}

// No entry gives JSON null. Colour boxes are keyed by their type, so a second box of one type
// replaces the first.
Json EntryJson(const SampleEntry* e) {
  if (e == nullptr) return nullptr;
  const EntryDetails d = DescribeEntry(*e);
  Json j = {{"type", e->type}};
  j["record"] = d.record ? d.record->json : Json(nullptr);
  for (const auto& [type, box] : d.colour) j[type] = box.json;
  return j;
}

// Width, height and frame rate are written only for video, and rate and channels only for audio;
// other types get neither.
Json TrackJson(const TrackInfo& t, const SampleEntry* entry) {
  Json j = {{"index", t.index}, {"type", t.type}, {"codec", t.codec}};
  if (t.type == "video") {
    j["width"] = t.width;
    j["height"] = t.height;
    j["frame_rate"] = t.frameRate;
  } else if (t.type == "audio") {
    j["sample_rate"] = t.sampleRate;
    j["channels"] = t.channels;
  }
  j["samples"] = t.samples;
  j["key_frames"] = t.keyFrames;
  j["bytes"] = t.bytes;
  j["duration"] = t.duration;
  j["sample_entry"] = EntryJson(entry);
  return j;
}

// Format is null when libavformat could not open the file, and "problem" is present only when it
// does not play. Events give per-stream counts and a total, not the events themselves, and are
// null without a CPTF box.
Json ToJson(const FileInfo& f) {
  Json j;
  j["file"] = f.path;
  j["size"] = f.size;
  j["format"] = f.media.opened ? Json(f.media.format) : Json(nullptr);
  j["playable"] = f.media.playable();
  if (!f.media.playable()) j["problem"] = f.media.problem();
  j["duration"] = f.media.duration;
  j["boxes"] = Json::array();
  if (f.boxes) {
    for (const Box& b : f.boxes->boxes) j["boxes"].push_back({{"type", b.type}, {"offset", b.offset}, {"size", b.size}});
  }
  j["tracks"] = Json::array();
  for (const TrackInfo& t : f.media.tracks) j["tracks"].push_back(TrackJson(t, EntryOf(f, t)));
  j["metadata"] = Json::object();
  for (const auto& [key, value] : f.media.metadata) j["metadata"][key] = value;
  if (f.events) {
    Json streams = Json::array();
    for (const EventStream& s : f.events->streams) streams.push_back({{"id", s.id}, {"type", s.type}, {"events", s.events}});
    j["events"] = {{"streams", streams}, {"total", f.events->events.size()}, {"complete", f.events->indexed}};
  } else {
    j["events"] = nullptr;
  }
  j["dump"] = {{"path", f.beside.dump}, {"present", f.beside.hasDump}};
  j["side_file"] = {{"path", f.beside.sideFile}, {"present", f.beside.hasSideFile}};
  return j;
}

// what stays empty for types other than video and audio. snprintf cuts each text to its buffer, 96
// and 256 bytes.
std::string TrackLine(const TrackInfo& t) {
  char what[96] = "";
  if (t.type == "video") {
    std::snprintf(what, sizeof(what), "%dx%d %.3g fps", t.width, t.height, t.frameRate);
  } else if (t.type == "audio") {
    std::snprintf(what, sizeof(what), "%d Hz %d ch", t.sampleRate, t.channels);
  }
  char line[256];
  std::snprintf(line, sizeof(line), "#%d %-5s %-9s %-20s %6lld samples %5lld key frames %9.3f s", t.index,
                t.type.c_str(), t.codec.c_str(), what, static_cast<long long>(t.samples),
                static_cast<long long>(t.keyFrames), t.duration);
  return line;
}

void PrintText(const FileInfo& f) {
  // The temporary strings behind the c_str() calls last to the end of the full expression, so
  // through the printf.
  std::printf("%s: %llu bytes, %s\n", f.path.c_str(), static_cast<unsigned long long>(f.size),
              f.media.playable() ? ("plays (" + f.media.format + ")").c_str()
                                 : ("does not play: " + f.media.problem()).c_str());
  if (f.boxes) {
    std::printf("boxes:\n");
    for (const Box& b : f.boxes->boxes) {
      std::printf("  %-4s  offset %12llu  size %12llu%s\n", b.type.c_str(), static_cast<unsigned long long>(b.offset),
                  static_cast<unsigned long long>(b.size), b.toEnd ? "  (runs to the end)" : "");
    }
    if (f.boxes->trailingBytes > 0)
      std::printf("  %llu bytes after the last whole box\n", static_cast<unsigned long long>(f.boxes->trailingBytes));
  }
  std::printf("tracks:%s\n", f.media.tracks.empty() ? " none" : "");
  for (const TrackInfo& t : f.media.tracks) {
    std::printf("  %s\n", TrackLine(t).c_str());
    const SampleEntry* e = EntryOf(f, t);
    if (e == nullptr) continue;
    const EntryDetails d = DescribeEntry(*e);
    std::printf("     %-4s%s%s\n", e->type.c_str(), d.record ? "  " : "", d.record ? d.record->text.c_str() : "");
    for (const auto& [type, box] : d.colour) std::printf("     %-4s  %s\n", type.c_str(), box.text.c_str());
  }
  std::printf("metadata:%s\n", f.media.metadata.empty() ? " none" : "");
  for (const auto& [key, value] : f.media.metadata) std::printf("  %s = %s\n", key.c_str(), value.c_str());
  if (f.events) {
    std::printf("events: %zu streams, %zu events%s\n", f.events->streams.size(), f.events->events.size(),
                f.events->indexed ? "" : " (no index: cut off)");
    for (const EventStream& s : f.events->streams)
      std::printf("  stream %u  %s  %zu events\n", s.id, s.type.c_str(), s.events);
  } else {
    std::printf("events: no CPTF box\n");
  }
  // The dump path is printed whether or not a dump exists; the side-file line is printed only when
  // FilesBeside named one.
  std::printf("recovery dump: %s%s\n", f.beside.dump.c_str(), f.beside.hasDump ? " (present: repairable)" : " (none)");
  if (!f.beside.sideFile.empty())
    std::printf("side file:     %s%s\n", f.beside.sideFile.c_str(), f.beside.hasSideFile ? " (present)" : " (none)");
}

}  // namespace

// The order is size, boxes, then libavformat's probe. The command fails only when neither works,
// so a file that is not box-structured can still be shown from the probe alone.
int RunInfo(const Tokens& tokens) {
  const Args args(tokens, {{"json", false}});
  if (args.help()) {
    std::fputs(kInfoUsage, stdout);
    return 0;
  }
  if (args.positionals().size() != 1) throw UsageError("info needs exactly one file");
  FileInfo f;
  f.path = CheckedPath(args.positionals()[0]);
  InputFile file(f.path);
  f.size = file.size();
  f.boxes = ReadTopLevelBoxes(file);
  f.media = ProbeMedia(f.path);
  if (!f.boxes && !f.media.opened) throw ToolError(f.path + " is not an MP4 file or any media file FFmpeg reads");
  if (f.boxes) {
    // A CPTF box whose header does not fit its bytes throws from ParseEventData and ends the
    // command.
    if (const auto payload = ReadEventBox(file, *f.boxes)) f.events = ParseEventData(*payload, f.path);
    f.entries = ReadSampleEntries(file, *f.boxes);
  }
  f.beside = FilesBeside(f.path);
  if (args.Flag("json")) {
    // JSON holds only Unicode text; metadata is whatever bytes the file
    // carries. Bytes that are not UTF-8 become U+FFFD, and a note says so.
    bool replaced = false;
    // Only the metadata is checked, and only to decide whether to print the note.
    for (const auto& [key, value] : f.media.metadata) {
      if (!DecodeUtf8(key) || !DecodeUtf8(value)) replaced = true;
    }
    // Indent 2, ensure_ascii false leaves non-ASCII text as it is. The replace handler turns
    // invalid UTF-8 into U+FFFD instead of throwing.
    std::printf("%s\n", ToJson(f).dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    if (replaced) {
      std::fprintf(stderr, "capmux: note: %s: metadata that is not UTF-8 is shown with U+FFFD for its bytes\n",
                   Printable(f.path).c_str());
    }
  } else {
    PrintText(f);
  }
  return 0;
}

}  // namespace capmux::tool
