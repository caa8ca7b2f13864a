// The input events of an 'SMP4' recording, as the event side file (OUT.exf)
// holds them and the finished file's trailing 'skip' box carries them byte for
// byte. Little-endian; D event streams, W streams of every kind:
//
//   0             "CPTF", D                      (just "CPTF" when there were no events)
//   8             D x (stream id, FourCC, 0)
//   8 + 12D       W, W x (stream id, stream tag)
//   H = 12+12D+8W index offset (u64), 0, "EXID", record count
//   H + 20        records: 0xAF, entry (stream id, 0, payload offset u64,
//                 pts i64 in 100 ns, size, 0), payload, 0xDF
//   index offset  the entries again
//
// A side file cut off by a crash still has index offset 0: its records are
// found by walking them, and a last record cut in half is left out.
#ifndef CAPMUX_TOOLS_CAPMUX_EVENT_DATA_H_
#define CAPMUX_TOOLS_CAPMUX_EVENT_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace capmux::tool {

struct EventStream {
  uint32_t id = 0;
  std::string type;  // the FourCC: "keyb", "mice" or "mark"
  size_t events = 0;
};

struct StreamTag {
  uint32_t id = 0;
  uint32_t tag = 0;
};

struct Event {
  uint32_t streamId = 0;
  std::string type;  // of its stream; "????" for an id no stream declares
  int64_t pts = 0;   // 100-ns units
  std::vector<uint8_t> payload;
};

struct EventData {
  std::vector<EventStream> streams;
  std::vector<StreamTag> tags;  // every stream of the recording
  std::vector<Event> events;    // in file order
  bool indexed = false;         // the index was completed (the recording was closed)
  uint64_t trailingBytes = 0;   // after the last whole record: a record cut off
};

// Throws ToolError naming `where` when the header does not fit the bytes.
EventData ParseEventData(const std::vector<uint8_t>& bytes, const std::string& where);

// Four characters, with '.' for bytes that do not print.
std::string FourCCText(uint32_t code);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_EVENT_DATA_H_
