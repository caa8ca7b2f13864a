// Files through the C runtime's descriptors on UTF-16 paths, which name the
// file exactly as the host spelled it: no conversion, no code page.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/file.h"
#include "platform/file_faults.h"
#include "platform/text.h"

namespace capmux::platform {
namespace {

// The runtime reads and writes at most INT_MAX bytes a call.
constexpr size_t kMaxTransfer = INT_MAX;

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return _O_RDONLY;
    case OpenMode::kReadWrite:
      return _O_RDWR;
    case OpenMode::kReadWriteCreateTruncate:
      return _O_RDWR | _O_CREAT | _O_TRUNC;
    case OpenMode::kWriteCreateTruncate:
      return _O_WRONLY | _O_CREAT | _O_TRUNC;
    case OpenMode::kWriteCreateNew:
      return _O_WRONLY | _O_CREAT | _O_EXCL;
  }
  return _O_RDONLY;
}

// Writes every byte at the position; false with errno set otherwise. A write
// that takes nothing means a full disk.
bool WriteFully(int fd, const void* buffer, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const size_t chunk = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const int wrote = _write(fd, bytes + done, static_cast<unsigned>(chunk));
    if (wrote < 0) return false;
    if (wrote == 0) return (errno = ENOSPC, false);
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The runtime has no gathered write: small pieces are copied together into
// writes of up to this size, larger ones go out as they are.
constexpr size_t kGatherBufferSize = 256 * 1024;

}  // namespace

File File::Open(const wchar_t* path, OpenMode mode) {
  // The file system would take a lone surrogate, but such a name cannot be
  // shown, logged or handed to FFmpeg as UTF-8: refused, as on Linux.
  if (path == nullptr || !WideToUtf8(path)) {
    File failed;
    failed.error_ = EINVAL;
    return failed;
  }
  // Binary, and not inherited by child processes (the host's or ours).
  const int fd = _wopen(path, OpenFlags(mode) | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  File file(fd, path);
  if (fd < 0) file.error_ = errno;
  if (fd >= 0 && (OpenFlags(mode) & (_O_TRUNC | _O_EXCL)) != 0) {
    TraceFileOperation(TracedOperation::kCreate, path);
  }
  return file;
}

int64_t File::Read(void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  const size_t chunk = size < kMaxTransfer ? size : kMaxTransfer;
  const int got = _read(fd_, buffer, static_cast<unsigned>(chunk));
  return got < 0 ? Fail() : got;
}

int64_t File::Write(const void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail());
  const int64_t start = path_.empty() ? -1 : Position();
  if (!WriteFully(fd_, buffer, size)) return Fail();
  TraceWrite(TracedOperation::kWrite, start, buffer, size);
  return static_cast<int64_t>(size);
}

int64_t File::Position() const { return fd_ < 0 ? -1 : _lseeki64(fd_, 0, SEEK_CUR); }

bool File::WriteAllPieces(int fd, const WritePiece* pieces, size_t count, size_t& done) {
  std::vector<uint8_t> gathered;
  auto writeOut = [&](const uint8_t* bytes, size_t size) {
    if (!WriteFully(fd, bytes, size)) return false;
    done += size;
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(pieces[i].data);
    const size_t size = pieces[i].size;
    if (gathered.size() + size > kGatherBufferSize && !gathered.empty()) {
      if (!writeOut(gathered.data(), gathered.size())) return false;
      gathered.clear();
    }
    if (size >= kGatherBufferSize) {
      if (!writeOut(bytes, size)) return false;
    } else {
      if (gathered.capacity() == 0) gathered.reserve(kGatherBufferSize);
      gathered.insert(gathered.end(), bytes, bytes + size);
    }
  }
  return gathered.empty() || writeOut(gathered.data(), gathered.size());
}

int64_t File::WriteAt(int64_t offset, const void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail());
  // The runtime has no positioned write: move there and back. A File has
  // one owner at a time, so nobody sees the position in between.
  const int64_t position = _lseeki64(fd_, 0, SEEK_CUR);
  if (position < 0 || _lseeki64(fd_, offset, SEEK_SET) < 0) return Fail();
  const bool wrote = WriteFully(fd_, buffer, size);
  const int writeError = errno;
  if (_lseeki64(fd_, position, SEEK_SET) < 0) return Fail();
  if (!wrote) return (errno = writeError, Fail());
  TraceWrite(TracedOperation::kPositionedWrite, offset, buffer, size);
  return static_cast<int64_t>(size);
}

bool File::Truncate(int64_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail(), false);
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail(), false);
  if (const errno_t result = _chsize_s(fd_, size); result != 0) return (errno = result, Fail(), false);
  if (!path_.empty()) TraceFileOperation(TracedOperation::kTruncate, path_, {}, size);
  return true;
}

// The system writes back on its own; there is no call that only starts it.
void File::StartWriteback() {}

int64_t File::Seek(int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kSeek)) return (errno = fault, Fail());
  const int64_t position = _lseeki64(fd_, offset, Whence(origin));
  return position < 0 ? Fail() : position;
}

int64_t File::Size() {
  if (fd_ < 0) return (errno = EBADF, Fail());
  const int64_t size = _filelengthi64(fd_);
  return size < 0 ? Fail() : size;
}

bool File::Sync() {
  if (fd_ < 0) return (errno = EBADF, Fail(), false);
  if (const int fault = CheckFileFault(FileOperation::kSync)) return (errno = fault, Fail(), false);
  if (_commit(fd_) != 0) return (Fail(), false);
  if (!path_.empty()) TraceFileOperation(TracedOperation::kSync, path_);
  return true;
}

// The system has no flush of data alone: _commit (FlushFileBuffers) it is.
bool File::SyncData() { return Sync(); }

bool File::Close() {
  if (fd_ < 0) return true;
  const int result = _close(fd_);
  fd_ = -1;
  // The descriptor is gone even when close reports an error, so no retry.
  if (result != 0) return (Fail(), false);
  return true;
}

bool FileExists(const wchar_t* path) { return path != nullptr && _waccess(path, 0) == 0; }

bool FileIsReadWritable(const wchar_t* path) {
  constexpr int kReadWrite = 6;
  return path != nullptr && _waccess(path, kReadWrite) == 0;
}

int64_t FileSizeAt(const wchar_t* path) {
  struct _stat64 info {};
  if (path == nullptr || _wstat64(path, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool RemoveFile(const wchar_t* path) {
  if (CheckFileFault(FileOperation::kRemove) != 0) return false;
  if (path == nullptr || _wremove(path) != 0) return false;
  TraceFileOperation(TracedOperation::kRemove, path);
  return true;
}

// NTFS journals a folder's entries: a created, renamed or removed file is
// as durable as the journal, which the system commits on its own. The trace
// still learns of the point, so that tests judge both systems alike.
bool SyncFolderOf(const wchar_t* path) {
  if (path == nullptr || CheckFileFault(FileOperation::kSync) != 0) return false;
  const std::wstring_view wide(path);
  TraceFileOperation(TracedOperation::kSyncFolder, wide.substr(0, FileNameOffset(wide)));
  return true;
}

bool RenameReplacing(const wchar_t* from, const wchar_t* to) {
  if (from == nullptr || to == nullptr || CheckFileFault(FileOperation::kRename) != 0) return false;
  // _wrename refuses an existing target; the system's move replaces it, and
  // write-through makes the new name durable before it returns. Another
  // program (a virus scanner, an indexer, a backup) may hold either file
  // open for a moment, which refuses the move: it is tried again for about
  // half a second before the rename counts as failed.
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      TraceFileOperation(TracedOperation::kRename, from, to);
      return true;
    }
    const DWORD error = GetLastError();
    if (attempt == kAttempts || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) return false;
    Sleep(10 * attempt);
  }
}

size_t FileNameOffset(std::wstring_view path) {
  // Either separator ends a folder name here.
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

}  // namespace capmux::platform
