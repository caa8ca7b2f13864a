/*
 * Drives one recording from start to finish. The constructor gets a muxer from CreateMuxer;
 * AddStream registers streams before Open, Write sends packets and keeps a tally per stream, and
 * Close releases the stream handles before closing the muxer. The per-stream counters feed
 * MediaSeconds and PrintSummary. Open and Close bracket their library call with ForgetReason and
 * Reason, so a failure quotes the library's log. The destructor closes a feed left open, without
 * reporting.
 */
#include "muxer_feed.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "event_data.h"
#include "module.h"
#include "platform.h"
#include "tool_error.h"

namespace capmux::tool {

std::string OutputTypeName(uint32_t type) {
  std::string name = FourCCText(type);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// path_ is declared before muxer_, so it is already set when CreateMuxer reads it; the moved-from
// parameter is not used after the move.
MuxerFeed::MuxerFeed(uint32_t type, std::string path) : path_(std::move(path)), muxer_(CreateMuxer(type, path_)) {}

MuxerFeed::~MuxerFeed() {
  if (!open_) return;
  // Stream handles are released before the muxer closes, in the same order Close uses.
  for (auto& s : streams_) s->handle.Reset();
  // The result is ignored here, so the destructor does not throw.
  muxer_->Close();
}

size_t MuxerFeed::AddStream(const CaptureStreamDesc& desc, const CaptureCodecConfig* config, std::string label) {
  auto stream = std::make_unique<FedStream>();
  // A null handle returned with S_OK also counts as a refusal.
  if (muxer_->AddStream(&desc, config, stream->handle.Put()) != S_OK || !stream->handle)
    throw ToolError("the capmux library refused the stream " + label);
  stream->kind = desc.kind;
  stream->label = std::move(label);
  streams_.push_back(std::move(stream));
  // The index is the stream's position in streams_, and Write takes it as its first argument.
  return streams_.size() - 1;
}

void MuxerFeed::SetMetaData(const char* key, const char* value) {
  ComPtr<ICaptureMultiplexerMetaSetting> meta;
  // The metadata is set only if the muxer answers this interface; otherwise the call quietly does
  // nothing.
  if (muxer_->QueryInterface(IID_ICaptureMultiplexerMetaSetting, meta.PutVoid()) == S_OK && meta)
    meta->SetMetaData(key, value);
}

void MuxerFeed::Open() {
  LibraryLog::ForgetReason();
  if (muxer_->Open() != S_OK) {
    const std::string why = LibraryLog::Reason();
    throw ToolError("cannot start the recording " + path_ + (why.empty() ? "" : ": " + why));
  }
  // open_ is set only after a successful Open, so a failed Open leaves the destructor nothing to
  // close.
  open_ = true;
}

void MuxerFeed::Write(size_t stream, const uint8_t* data, size_t size, int64_t pts, int64_t dts,
                      int64_t duration, bool key, bool hidden) {
  // at() throws std::out_of_range for an index that AddStream never returned.
  FedStream& s = *streams_.at(stream);
  CapturePacket packet;
  packet.kind = s.kind;
  packet.pts = pts;
  packet.dts = dts;
  packet.duration = duration;
  // Audio fills the separate audioData/audioSize fields and never gets the key-frame flag; every
  // other kind uses data/size.
  if (s.kind == kCaptureStreamAudio) {
    packet.audioData = data;
    packet.audioSize = static_cast<int32_t>(size);
  } else {
    packet.data = data;
    packet.size = static_cast<int32_t>(size);
    packet.flags = key ? kCapturePacketKeyFrame : 0;
  }
  // ORed in afterwards, so it combines with the key flag.
  if (hidden) packet.flags |= kCapturePacketHidden;
  // WritePacket's result is not checked; the counters grow either way.
  s.handle->WritePacket(&packet, nullptr);
  ++s.samples;
  s.bytes += static_cast<int64_t>(size);
  // Event and hidden packets count toward samples and bytes but not toward the time span.
  if (s.kind != kCaptureStreamEvents && !hidden) {
    s.firstPts = std::min(s.firstPts, pts);
    s.endPts = std::max(s.endPts, pts + duration);
  }
}

void MuxerFeed::Close() {
  // Cleared before anything can throw, so a failing Close is not run again by the destructor.
  open_ = false;
  for (auto& s : streams_) s->handle.Reset();
  LibraryLog::ForgetReason();
  if (muxer_->Close() != S_OK) {
    const std::string why = LibraryLog::Reason();
    throw ToolError("finishing " + path_ + " failed" + (why.empty() ? "" : ": " + why));
  }
}

double MuxerFeed::MediaSeconds() const {
  int64_t first = std::numeric_limits<int64_t>::max(), end = std::numeric_limits<int64_t>::min();
  for (const auto& s : streams_) {
    // Streams with nothing written would add their sentinel values, so they are skipped along with
    // event streams.
    if (s->samples == 0 || s->kind == kCaptureStreamEvents) continue;
    first = std::min(first, s->firstPts);
    end = std::max(end, s->endPts);
  }
  // The times are in 100-ns units, so a span from 0 to 30,000,000 gives 3.000 s. If no media was
  // written, end stays below first and the result is 0.
  return end > first ? static_cast<double>(end - first) / 1e7 : 0.0;
}

void MuxerFeed::PrintSummary(const std::string& verb, const std::string& typeName) const {
  std::error_code ec;
  // With the error_code overload a missing file does not throw; its size is printed as 0 instead.
  const uintmax_t size = std::filesystem::file_size(FsPath(path_), ec);
  const long long fileBytes = ec ? 0 : static_cast<long long>(size);
  std::printf("%s %s\n", verb.c_str(), path_.c_str());
  std::printf("  type %s, %zu streams, %.3f s, %lld bytes\n", typeName.c_str(), streams_.size(), MediaSeconds(),
              fileBytes);
  for (const auto& s : streams_) {
    std::printf("  %-40s %7lld %s %10lld bytes\n", s->label.c_str(), static_cast<long long>(s->samples),
                s->kind == kCaptureStreamEvents ? "events " : "samples", static_cast<long long>(s->bytes));
  }
}

}  // namespace capmux::tool
