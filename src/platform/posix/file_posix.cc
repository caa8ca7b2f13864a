/*
 * Implements File and the path functions on POSIX. Wide paths become UTF-8 strings through
 * WideToUtf8 and then go to open, write, pwrite, writev, lseek, fsync and the like. Each File
 * method checks its descriptor, asks the fault hook before writes, seeks and syncs, makes the
 * system call, records errno through Fail, and tells the trace hook only after success. Writes
 * loop until every byte is taken, retrying on EINTR and treating a write that takes nothing as
 * ENOSPC. The free functions return only a boolean or -1 and keep no error code.
 */
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <climits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/file_faults.h"
#include "platform/text.h"

namespace capmux::platform {
namespace {

// Nothing for a null path or one that is not valid text.
std::optional<std::string> NativePath(const wchar_t* path) {
  // A null path gives nothing, so every caller fails instead of dereferencing it.
  if (path == nullptr) return std::nullopt;
  return WideToUtf8(path);
}

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return O_RDONLY;
    case OpenMode::kReadWrite:
      return O_RDWR;
    case OpenMode::kReadWriteCreateTruncate:
      return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::kWriteCreateTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kWriteCreateNew:
      return O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only for a value outside the enum.
  return O_RDONLY;
}

// Writes every byte, at the position (offset -1) or at offset; false with
// errno set otherwise. A write that takes nothing means a full disk.
bool WriteFully(int fd, const void* buffer, size_t size, int64_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    // With an offset, each pwrite starts at offset + done, so a retry continues where the last one
    // stopped: size 10 with a first pwrite of 4 writes the other 6 at offset + 4.
    const ssize_t wrote = offset < 0 ? ::write(fd, bytes + done, size - done)
                                     : ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // With bytes still left, a zero result would loop forever, so it is reported as ENOSPC.
    if (wrote == 0) return (errno = ENOSPC, false);
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

File File::Open(const wchar_t* path, OpenMode mode) {
  const auto native = NativePath(path);
  // An unusable path yields a closed File with EINVAL and no system call.
  if (!native) {
    File failed;
    failed.error_ = EINVAL;
    return failed;
  }
  // O_CLOEXEC keeps the descriptor out of programs started by exec; 0666 is the mode before the
  // umask.
  const int fd = ::open(native->c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
  File file(fd, path);
  if (fd < 0) file.error_ = errno;
  // Only the truncating and exclusive modes leave an empty file, so only they are traced as
  // kCreate; kReadWrite keeps the old content.
  if (fd >= 0 && (OpenFlags(mode) & (O_TRUNC | O_EXCL)) != 0) {
    TraceFileOperation(TracedOperation::kCreate, path);
  }
  return file;
}

// Retries on EINTR only; one read may return fewer bytes than size.
int64_t File::Read(void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return got;
    if (errno != EINTR) return Fail();
  }
}

int64_t File::Write(const void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail());
  // The position is read before the write, and only while tracing, so the trace can place the
  // bytes.
  const int64_t start = path_.empty() ? -1 : Position();
  if (!WriteFully(fd_, buffer, size, -1)) return Fail();
  TraceWrite(TracedOperation::kWrite, start, buffer, size);
  return static_cast<int64_t>(size);
}

// -1 when the file is closed or lseek fails.
int64_t File::Position() const { return fd_ < 0 ? -1 : static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR)); }

// A writev may take only part of what it was given: the rest is offered
// again from where it stopped.
bool File::WriteAllPieces(int fd, const WritePiece* pieces, size_t count, size_t& done) {
  // Keeps each batch within what one writev accepts.
  static_assert(File::kMaxGatherPieces <= IOV_MAX);
  // Empty pieces are skipped, so one batch may stand for more than kMaxGatherPieces pieces.
  iovec vectors[File::kMaxGatherPieces];
  size_t next = 0;  // the first piece not yet in vectors
  size_t filled = 0;
  size_t first = 0;  // the first vector not yet written
  for (;;) {
    // When a batch is fully written, the next one is filled; all pieces used means success.
    if (first == filled) {
      if (next == count) return true;
      filled = 0;
      first = 0;
      while (next < count && filled < File::kMaxGatherPieces) {
        if (pieces[next].size > 0) vectors[filled++] = {const_cast<void*>(pieces[next].data), pieces[next].size};
        ++next;
      }
      // A batch of only empty pieces leaves filled at 0, which leads straight back to refilling.
      continue;
    }
    const ssize_t wrote = ::writev(fd, vectors + first, static_cast<int>(filled - first));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wrote == 0) return (errno = ENOSPC, false);
    done += static_cast<size_t>(wrote);
    // Drops fully written vectors and trims a partly written one: vectors of 4 and 6 bytes with 7
    // written leave first at 1, starting 3 bytes in with 3 left.
    auto left = static_cast<size_t>(wrote);
    while (left > 0 && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (left > 0) {
      vectors[first].iov_base = static_cast<uint8_t*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
}

// pwrite leaves the position alone, so no Position call is needed for the trace.
int64_t File::WriteAt(int64_t offset, const void* buffer, size_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail());
  if (!WriteFully(fd_, buffer, size, offset)) return Fail();
  TraceWrite(TracedOperation::kPositionedWrite, offset, buffer, size);
  return static_cast<int64_t>(size);
}

bool File::Truncate(int64_t size) {
  if (fd_ < 0) return (errno = EBADF, Fail(), false);
  // The hook is asked as for a write, since truncating changes the file.
  if (const int fault = CheckFileFault(FileOperation::kWrite)) return (errno = fault, Fail(), false);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return (Fail(), false);
  if (!path_.empty()) TraceFileOperation(TracedOperation::kTruncate, path_, {}, size);
  return true;
}

// Offset 0 and length 0 cover the file from its start to its end.
void File::StartWriteback() {
  // Only starts the writeback of what is dirty; the result does not matter.
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// lseek returns the new offset from the start whatever the origin.
int64_t File::Seek(int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) return (errno = EBADF, Fail());
  if (const int fault = CheckFileFault(FileOperation::kSeek)) return (errno = fault, Fail());
  const off_t position = ::lseek(fd_, static_cast<off_t>(offset), Whence(origin));
  return position < 0 ? Fail() : static_cast<int64_t>(position);
}

int64_t File::Size() {
  if (fd_ < 0) return (errno = EBADF, Fail());
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return Fail();
  return static_cast<int64_t>(info.st_size);
}

// Both Sync and SyncData are traced as kSync.
bool File::Sync() {
  if (fd_ < 0) return (errno = EBADF, Fail(), false);
  if (const int fault = CheckFileFault(FileOperation::kSync)) return (errno = fault, Fail(), false);
  if (::fsync(fd_) != 0) return (Fail(), false);
  if (!path_.empty()) TraceFileOperation(TracedOperation::kSync, path_);
  return true;
}

bool File::SyncData() {
  if (fd_ < 0) return (errno = EBADF, Fail(), false);
  if (const int fault = CheckFileFault(FileOperation::kSync)) return (errno = fault, Fail(), false);
  if (::fdatasync(fd_) != 0) return (Fail(), false);
  if (!path_.empty()) TraceFileOperation(TracedOperation::kSync, path_);
  return true;
}

// A closed File returns true, so a repeated Close or the destructor after a move does nothing.
bool File::Close() {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  // The descriptor is gone even when close reports an error, so no retry.
  if (result != 0) return (Fail(), false);
  return true;
}

// access checks with the real user and group IDs, not the effective ones.
bool FileExists(const wchar_t* path) {
  const auto native = NativePath(path);
  return native && ::access(native->c_str(), F_OK) == 0;
}

bool FileIsReadWritable(const wchar_t* path) {
  const auto native = NativePath(path);
  return native && ::access(native->c_str(), R_OK | W_OK) == 0;
}

int64_t FileSizeAt(const wchar_t* path) {
  const auto native = NativePath(path);
  struct stat info {};
  if (!native || ::stat(native->c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

// A refusal from the hook returns false without touching errno; the removal is traced only after
// unlink succeeds.
bool RemoveFile(const wchar_t* path) {
  if (CheckFileFault(FileOperation::kRemove) != 0) return false;
  const auto native = NativePath(path);
  if (!native || ::unlink(native->c_str()) != 0) return false;
  TraceFileOperation(TracedOperation::kRemove, path);
  return true;
}

// rename replaces an existing to in one step on POSIX file systems.
bool RenameReplacing(const wchar_t* from, const wchar_t* to) {
  if (CheckFileFault(FileOperation::kRename) != 0) return false;
  const auto nativeFrom = NativePath(from);
  const auto nativeTo = NativePath(to);
  if (!nativeFrom || !nativeTo || ::rename(nativeFrom->c_str(), nativeTo->c_str()) != 0) return false;
  TraceFileOperation(TracedOperation::kRename, from, to);
  return true;
}

bool SyncFolderOf(const wchar_t* path) {
  if (CheckFileFault(FileOperation::kSync) != 0) return false;
  const auto native = NativePath(path);
  if (!native) return false;
  const size_t slash = native->rfind('/');
  // "/a/b.rec" gives "/a", "/b.rec" gives "/", and "b.rec" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native->substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the fsync result counts; an error from close is ignored.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (synced) {
    const std::wstring_view wide(path);
    // The traced folder keeps its trailing slash: "/a/b.rec" traces "/a/", and "b.rec" traces an
    // empty path.
    TraceFileOperation(TracedOperation::kSyncFolder, wide.substr(0, FileNameOffset(wide)));
  }
  return synced;
}

// Only '/' separates folders: "/a/b.rec" gives 3 and "b.rec" gives 0.
size_t FileNameOffset(std::wstring_view path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring_view::npos ? 0 : slash + 1;
}

}  // namespace capmux::platform
