/*
 * Computes the 32-bit checksums that stamp dump records. SampleChecksum feeds a sample's bytes
 * into an XXH3 state kept in its own aligned storage. Stamp then folds in the record's packed
 * fields, writes the low 32 bits into chunkNumber and resets for the next sample.
 * StoredBytesMatchChecksum recomputes the same value from stored bytes read back in 64 KiB pieces,
 * and ChecksumOfPieces hashes runs of bytes for other parts of the dump. A process-wide flag can
 * switch stamping off, and records then go out without the flag or a checksum.
 */
#include "mp4mux/record_checksum.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace capmux {
namespace {

// The state object is placed with new inside a raw byte array, so std::launder is used to reach it
// through that array's address.
XXH3_state_t* State(unsigned char* storage) { return std::launder(reinterpret_cast<XXH3_state_t*>(storage)); }

std::atomic<bool> checksumsOn{true};

// The fields a record's checksum covers after the bytes, little-endian.
constexpr size_t kFieldsSize = 4 + 8 + 4 + 8 + 4 + 4;

// Packs 32 bytes: 4 for the stream, 8 for pos, 4 for size, 8 for dts, 4 for cts and 4 for flags.
// Stamp and StoredBytesMatchChecksum both hash this layout, so any change to it makes every stored
// record fail its check.
void PackFields(uint32_t streamId, const SampleEntry& e, uint8_t (&fields)[kFieldsSize]) {
  uint8_t* p = fields;
  auto put = [&p](const void* value, size_t size) {
    std::memcpy(p, value, size);
    p += size;
  };
  put(&streamId, 4);
  put(&e.pos, 8);
  put(&e.size, 4);
  put(&e.dts, 8);
  put(&e.cts, 4);
  put(&e.flags, 4);
}

uint32_t Finish(XXH3_state_t* state, uint32_t streamId, const SampleEntry& e) {
  uint8_t fields[kFieldsSize];
  PackFields(streamId, e, fields);
  XXH3_64bits_update(state, fields, sizeof fields);
  return static_cast<uint32_t>(XXH3_64bits_digest(state));
}

}  // namespace

// Keeps XXH3_state_t within the 640-byte, 64-aligned state_ array declared in the class.
static_assert(sizeof(XXH3_state_t) <= 640 && alignof(XXH3_state_t) <= 64);

SampleChecksum::SampleChecksum() {
  new (state_) XXH3_state_t;
  XXH3_64bits_reset(State(state_));
}

void SampleChecksum::Add(const uint8_t* data, size_t size) {
  if (size > 0 && checksumsOn.load(std::memory_order_relaxed)) XXH3_64bits_update(State(state_), data, size);
}

SampleEntry SampleChecksum::Stamp(uint32_t streamId, SampleEntry entry) {
  if (!checksumsOn.load(std::memory_order_relaxed)) return entry;
  entry.flags |= kSampleFlagChecksum;
  // The reset means each sample needs exactly one Stamp, after all of its Add calls.
  entry.chunkNumber = Finish(State(state_), streamId, entry);
  XXH3_64bits_reset(State(state_));
  return entry;
}

void SetRecordChecksumsForBenchmark(bool on) { checksumsOn.store(on); }

uint32_t ChecksumOfPieces(std::initializer_list<ChecksumPiece> pieces) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (const ChecksumPiece& piece : pieces) {
    if (piece.size > 0) XXH3_64bits_update(&state, piece.data, piece.size);
  }
  return static_cast<uint32_t>(XXH3_64bits_digest(&state));
}

bool StoredBytesMatchChecksum(SampleBytes& bytes, uint32_t streamId, const SampleEntry& record) {
  constexpr size_t kPiece = 64 * 1024;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // The buffer holds at most 64 KiB and is empty for a zero-size record, in which case only the
  // packed fields are hashed.
  std::vector<uint8_t> piece(std::min<size_t>(record.size, kPiece));
  for (uint64_t at = 0; at < record.size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(record.size - at, kPiece));
    if (!bytes.Read(at, piece.data(), n)) return false;
    XXH3_64bits_update(&state, piece.data(), n);
    at += n;
  }
  return Finish(&state, streamId, record) == record.chunkNumber;
}

}  // namespace capmux
