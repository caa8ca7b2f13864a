// The trailing 'skip' box of a recording, whose payload begins with "CPTF":
// the recording's input events, carried over from the event side file.
//
//   no side file:     00 00 00 0C "skip" "CPTF"
//   after recording:  size, "skip", the side file byte for byte
//   after a repair:   size, "skip", the side file's header, every intact
//                     record, and a fresh index table
#ifndef CAPMUX_EVENTS_EVENT_BOX_H_
#define CAPMUX_EVENTS_EVENT_BOX_H_

#include <string>

#include "mp4/box_writer.h"

namespace capmux {

// Writes the box for the side file at sidePath (validated when repairing a
// crashed recording, whose side file was never completed). Returns whether
// the side file was read into the box, and may then be deleted.
bool WriteEventBox(BoxWriter& out, const std::wstring& sidePath, bool validate);

}  // namespace capmux

#endif  // CAPMUX_EVENTS_EVENT_BOX_H_
