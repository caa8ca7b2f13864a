// capmux events: the input events of a finished recording's CPTF 'skip' box
// or of an event side file (.exf), also one cut off by a crash.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "args.h"
#include "commands.h"
#include "event_data.h"
#include "input_file.h"
#include "mp4_boxes.h"
#include "tool_error.h"

namespace capmux::tool {

// Printed on stdout by RunEvents when --help is given; the commands table in main.cc lists the
// same command in one line.
const char kEventsUsage[] =
    "usage: capmux events FILE [--json]\n"
    "\n"
    "Lists the event streams and every event of a finished SMP4 recording (its\n"
    "trailing CPTF 'skip' box) or of an event side file (.exf), even one cut off\n"
    "by a crash: stream id, type, time in seconds, payload size and bytes (hex).\n"
    "\n"
    "  --json   one JSON object instead of text (schema in the README)\n";

namespace {

// The events of one file together with where they were found; kind is written to the JSON "source"
// field unchanged.
struct EventSource {
  std::string kind;  // "mp4" or "side-file"
  EventData data;
};

// A side file is known by its first four bytes "CPTF" and is parsed whole. Anything else must read
// as top-level MP4 boxes that carry the event box, whose payload has the same layout. Every
// failure throws ToolError naming the path.
EventSource LoadEvents(const std::string& path) {
  InputFile file(path);
  // ReadAt returns fewer bytes for a file shorter than four, so the size is checked before the
  // comparison, which reads only four characters of the literal and not its terminating null.
  const std::vector<uint8_t> head = file.ReadAt(0, 4);
  if (head.size() == 4 && std::equal(head.begin(), head.end(), "CPTF"))
    return {"side-file", ParseEventData(file.ReadAt(0, file.size()), path)};
  const std::optional<BoxList> boxes = ReadTopLevelBoxes(file);
  if (!boxes) throw ToolError(path + " is not an MP4 file or an event side file");
  const std::optional<std::vector<uint8_t>> payload = ReadEventBox(file, *boxes);
  if (!payload) throw ToolError(path + " holds no CPTF box (it was not recorded with input events, or not finished)");
  return {"mp4", ParseEventData(*payload, path)};
}

// Two lowercase digits per byte, high nibble first: {0xAF, 0x0D} gives "af0d", and an empty
// payload gives "".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Event times are in 100-ns units, 10^7 to a second: 15000000 gives 1.5.
double Seconds(int64_t ticks) { return static_cast<double>(ticks) / 1e7; }

// ordered_json keeps the keys in insertion order. Each event carries both its raw pts and that pts
// in seconds.
nlohmann::ordered_json ToJson(const std::string& path, const EventSource& source) {
  const EventData& d = source.data;
  nlohmann::ordered_json out;
  out["file"] = path;
  out["source"] = source.kind;
  out["complete"] = d.indexed;
  out["cut_off_bytes"] = d.trailingBytes;
  out["streams"] = nlohmann::ordered_json::array();
  for (const EventStream& s : d.streams)
    out["streams"].push_back({{"id", s.id}, {"type", s.type}, {"events", s.events}});
  out["stream_tags"] = nlohmann::ordered_json::array();
  for (const StreamTag& t : d.tags) out["stream_tags"].push_back({{"id", t.id}, {"tag", t.tag}});
  out["events"] = nlohmann::ordered_json::array();
  for (const Event& e : d.events) {
    out["events"].push_back({{"stream", e.streamId},
                             {"type", e.type},
                             {"pts", e.pts},
                             {"time", Seconds(e.pts)},
                             {"size", e.payload.size()},
                             {"data", Hex(e.payload)}});
  }
  return out;
}

// The event table and its header are skipped when there are no events. The cut-off line shows only
// when bytes of a half record were dropped.
void PrintText(const std::string& path, const EventSource& source) {
  const EventData& d = source.data;
  std::printf("%s: %zu event streams, %zu events, %s\n", path.c_str(), d.streams.size(), d.events.size(),
              d.indexed ? "index complete" : "no index (cut off before the recording was finished)");
  if (d.trailingBytes > 0)
    std::printf("  %llu bytes of a record cut off at the end left out\n",
                static_cast<unsigned long long>(d.trailingBytes));
  for (const EventStream& s : d.streams)
    std::printf("  stream %u  %s  %zu events\n", s.id, s.type.c_str(), s.events);
  if (d.events.empty()) return;
  std::printf("\n  %12s  %6s  %4s  %5s  %s\n", "time (s)", "stream", "type", "bytes", "data");
  for (const Event& e : d.events) {
    std::printf("  %12.6f  %6u  %4s  %5zu  %s\n", Seconds(e.pts), e.streamId, e.type.c_str(), e.payload.size(),
                Hex(e.payload).c_str());
  }
}

}  // namespace

// The one positional is run through CheckedPath before it is loaded, and any other count of
// positionals is a UsageError.
int RunEvents(const Tokens& tokens) {
  const Args args(tokens, {{"json", false}});
  if (args.help()) {
    std::fputs(kEventsUsage, stdout);
    return 0;
  }
  if (args.positionals().size() != 1) throw UsageError("events needs exactly one file");
  const std::string& path = CheckedPath(args.positionals()[0]);
  const EventSource source = LoadEvents(path);
  if (args.Flag("json")) {
    std::printf("%s\n", ToJson(path, source).dump(2).c_str());
  } else {
    PrintText(path, source);
  }
  return 0;
}

}  // namespace capmux::tool
