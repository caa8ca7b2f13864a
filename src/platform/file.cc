// What a File is on every system: an owned descriptor, its last error, and
// the checks around a gathered write. Opening, reading and writing are the
// system's (posix/, win32/).
#include "platform/file.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/file_faults.h"

namespace capmux::platform {

// Takes over the descriptor, last error and traced path; the source's fd becomes -1, so its
// destructor's Close does nothing.
File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_.load()), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

// Self-move is skipped because Close would shut the descriptor being kept; otherwise this file's
// own descriptor is closed first so it is not leaked.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_.load();
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

// Copies errno into the File's error and yields -1; callers set errno first for errors they detect
// themselves, such as EBADF.
int64_t File::Fail() {
  error_ = errno;
  return -1;
}

int64_t File::WriteGather(const WritePiece* pieces, size_t count, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail());
  const int64_t start = path_.empty() ? -1 : Position();
  const bool wrote = WriteAllPieces(fd_, pieces, count, done);
  if (written != nullptr) *written = done;
  // The trace gets the bytes that reached the file, copied from the pieces in order and cut at
  // done, even after a short write: pieces of 4 and 6 bytes with done 7 give the first 4 and 3 of
  // the second.
  if (!path_.empty() && done > 0) {
    std::vector<uint8_t> bytes;
    bytes.reserve(done);
    for (size_t i = 0; i < count && bytes.size() < done; ++i) {
      const auto* data = static_cast<const uint8_t*>(pieces[i].data);
      bytes.insert(bytes.end(), data, data + std::min(pieces[i].size, done - bytes.size()));
    }
    TraceWrite(TracedOperation::kGatheredWrite, start, bytes.data(), bytes.size());
  }
  // written already holds done, so a failure still reports what reached the file.
  return wrote ? static_cast<int64_t>(done) : Fail();
}

void File::TraceWrite(TracedOperation operation, int64_t offset, const void* data, size_t size) const {
  if (path_.empty()) return;
  TracedFileOperation traced;
  traced.operation = operation;
  traced.path = path_;
  traced.offset = offset;
  traced.data = data;
  traced.size = size;
  TraceFileOperation(traced);
}

int Whence(SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBegin:
      return SEEK_SET;
    case SeekOrigin::kCurrent:
      return SEEK_CUR;
    case SeekOrigin::kEnd:
      return SEEK_END;
  }
  // Reached only for a value outside the enum.
  return SEEK_SET;
}

}  // namespace capmux::platform
