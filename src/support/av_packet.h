// Owning handles for FFmpeg packets, the unit that moves between threads.
#ifndef CAPMUX_SUPPORT_AV_PACKET_H_
#define CAPMUX_SUPPORT_AV_PACKET_H_

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

namespace capmux {

// Gives a payload carved from a PayloadArena back to its block, then frees
// the packet.
struct AvPacketDeleter {
  void operator()(AVPacket* packet) const;
};
using PacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;

// A packet owning a fresh copy of size bytes from data (size may be 0). Null
// when memory runs out.
PacketPtr MakePacketCopy(const uint8_t* data, int size);

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_AV_PACKET_H_
