/*
 * Frees packets after giving any arena-carved payload back to its block, and makes packets that
 * own a copied payload. av_new_packet also zero-pads past the size.
 */
#include "support/av_packet.h"

#include <cstring>

#include "support/payload_arena.h"

namespace capmux {

void AvPacketDeleter::operator()(AVPacket* packet) const {
  PayloadArena::Detach(packet);
  av_packet_free(&packet);
}

PacketPtr MakePacketCopy(const uint8_t* data, int size) {
  PacketPtr packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), size) < 0) return nullptr;
  if (size > 0) std::memcpy(packet->data, data, static_cast<size_t>(size));
  return packet;
}

}  // namespace capmux
