// FFmpeg byte streams over the module's own files. Every box and sample of
// the output, and every record of the recovery dump, goes through one of
// these. Write errors are sticky: the context keeps the first one in its
// `error` field, and the caller checks it where a result is decided.
#ifndef CAPMUX_SUPPORT_AVIO_FILE_H_
#define CAPMUX_SUPPORT_AVIO_FILE_H_

#include <memory>

extern "C" {
#include <libavformat/avio.h>
}

#include "platform/file.h"

namespace capmux {

// Frees the context and its buffer. Does not flush: flushing is a step whose
// result matters, so the owner does it explicitly.
struct AvioContextDeleter {
  void operator()(AVIOContext* context) const;
};
using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextDeleter>;

// A buffered writer (seekable) on file, flushing every bufferSize bytes. The
// file must outlive the context. Null when memory runs out.
AvioContextPtr MakeFileWriter(platform::File* file, int bufferSize);
// A buffered reader (seekable) on file.
AvioContextPtr MakeFileReader(platform::File* file, int bufferSize);

// Flushes context and reports whether every write, seek and flush so far
// succeeded.
bool FlushAndCheck(AVIOContext* context);

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_AVIO_FILE_H_
