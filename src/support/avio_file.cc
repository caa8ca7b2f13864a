/*
 * Adapts a platform::File to FFmpeg's AVIOContext, with the File as the context's opaque pointer.
 * The read, write and seek callbacks turn File results into FFmpeg return values and AVERROR
 * codes. A context is either a writer or a reader, and both kinds can seek. The context does not
 * own the File, which must outlive it. The deleter frees the context's current buffer, then the
 * context.
 */
#include "support/avio_file.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace capmux {
namespace {

// FFmpeg reads its internal buffer size plus room for padding.
constexpr int kBufferPadding = 64;

platform::File* FileOf(void* opaque) { return static_cast<platform::File*>(opaque); }

// A failure that recorded no error still maps to EIO, so the result is always negative.
int ErrorOf(const platform::File& file) { return AVERROR(file.error() != 0 ? file.error() : EIO); }

int WriteCallback(void* opaque, uint8_t* buffer, int size) {
  platform::File* file = FileOf(opaque);
  if (file->Write(buffer, static_cast<size_t>(size)) < 0) return ErrorOf(*file);
  return size;
}

int ReadCallback(void* opaque, uint8_t* buffer, int size) {
  platform::File* file = FileOf(opaque);
  const int64_t got = file->Read(buffer, static_cast<size_t>(size));
  if (got < 0) return ErrorOf(*file);
  // A zero-byte read means end of file, which FFmpeg expects as AVERROR_EOF rather than 0.
  return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t SeekCallback(void* opaque, int64_t offset, int whence) {
  platform::File* file = FileOf(opaque);
  // AVSEEK_SIZE asks for the file's length without moving the position.
  if (whence == AVSEEK_SIZE) return file->Size();
  platform::SeekOrigin origin = platform::SeekOrigin::kBegin;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      origin = platform::SeekOrigin::kCurrent;
      break;
    case SEEK_END:
      origin = platform::SeekOrigin::kEnd;
      break;
    default:
      // Any other whence value is refused with EINVAL.
      return AVERROR(EINVAL);
  }
  const int64_t position = file->Seek(offset, origin);
  return position < 0 ? ErrorOf(*file) : position;
}

AvioContextPtr MakeContext(platform::File* file, int bufferSize, bool writable) {
  // Allocates bufferSize plus padding bytes, but hands FFmpeg only bufferSize.
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(bufferSize) + kBufferPadding));
  if (buffer == nullptr) return nullptr;
  AVIOContext* context =
      avio_alloc_context(buffer, bufferSize, writable ? 1 : 0, file, writable ? nullptr : ReadCallback,
                         writable ? WriteCallback : nullptr, SeekCallback);
  if (context == nullptr) {
    // The context was never made, so the buffer is still owned here and freed.
    av_free(buffer);
    return nullptr;
  }
  return AvioContextPtr(context);
}

}  // namespace

void AvioContextDeleter::operator()(AVIOContext* context) const {
  av_freep(&context->buffer);
  avio_context_free(&context);
}

AvioContextPtr MakeFileWriter(platform::File* file, int bufferSize) {
  return MakeContext(file, bufferSize, true);
}

AvioContextPtr MakeFileReader(platform::File* file, int bufferSize) {
  return MakeContext(file, bufferSize, false);
}

bool FlushAndCheck(AVIOContext* context) {
  avio_flush(context);
  // avio_flush returns nothing. The context's error field holds any error a write callback
  // reported.
  return context->error == 0;
}

}  // namespace capmux
