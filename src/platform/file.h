// Files on wide paths with POSIX-style results: counts, positions, or -1 with
// the error code kept in the File. Paths are wchar_t strings; they are
// converted to the file system's encoding here and nowhere else.
#ifndef CAPMUX_PLATFORM_FILE_H_
#define CAPMUX_PLATFORM_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_trace.h"

namespace capmux::platform {

enum class OpenMode {
  kReadOnly,
  kReadWrite,               // existing file only
  kReadWriteCreateTruncate, // created when missing, emptied when present
  kWriteCreateTruncate,
  kWriteCreateNew,          // created; fails when a file of that name exists
};

enum class SeekOrigin { kBegin, kCurrent, kEnd };

// One run of bytes of a gathered write.
struct WritePiece {
  const void* data;
  size_t size;
};

class File {
 public:
  // The most pieces one system call takes (IOV_MAX on Linux); more are
  // written in several calls.
  static constexpr size_t kMaxGatherPieces = 1024;

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A File that is not open when the path cannot be opened (error() tells why).
  static File Open(const wchar_t* path, OpenMode mode);

  bool IsOpen() const { return fd_ >= 0; }
  // Bytes read (0 at the end of the file), or -1.
  int64_t Read(void* buffer, size_t size);
  // Writes every byte or fails: size, or -1. A short write (a full disk) is a
  // failure, never a silent partial success.
  int64_t Write(const void* buffer, size_t size);
  // Writes the pieces one after another at the position, in as few system
  // calls as the platform allows (one writev for up to kMaxGatherPieces on
  // Linux): their total, or -1. A short write is a failure, as for Write;
  // written (when given) learns how many bytes surely reached the file
  // even then.
  int64_t WriteGather(const WritePiece* pieces, size_t count, size_t* written = nullptr);
  // New position from the start of the file, or -1.
  int64_t Seek(int64_t offset, SeekOrigin origin);
  // Current size of the file, or -1.
  int64_t Size();
  // Writes every byte at offset without moving the position: size, or -1.
  int64_t WriteAt(int64_t offset, const void* buffer, size_t size);
  // Cuts the file to size bytes.
  bool Truncate(int64_t size);
  // Forces written data and every change of the file's metadata to the disk.
  bool Sync();
  // Forces written data to the disk, with the size that reaches it but not
  // other metadata (times): what a recording needs, often for less.
  bool SyncData();
  // Starts writing what was written so far back to the disk, without waiting
  // for it, so that a later Sync has little left to do.
  void StartWriteback();
  // Closes the file; false when the close itself reported an error.
  bool Close();
  // Error code (errno style) of the last failed operation, 0 if none.
  int error() const { return error_.load(std::memory_order_relaxed); }

 private:
  File(int fd, const wchar_t* path) : fd_(fd), path_(fd >= 0 && FileTracing() ? path : L"") {}
  int64_t Fail();
  // Where the position stands, or -1: for the trace only.
  int64_t Position() const;
  // Tells the trace of size bytes written at offset.
  void TraceWrite(TracedOperation operation, int64_t offset, const void* data, size_t size) const;
  // The system's part of WriteGather: every byte of the pieces at the
  // position, counted in done as it goes; false with errno set otherwise.
  static bool WriteAllPieces(int fd, const WritePiece* pieces, size_t count, size_t& done);

  int fd_ = -1;
  // A recording's flusher syncs the file while its worker writes to it:
  // either may record a failure.
  std::atomic<int> error_{0};
  std::wstring path_;  // as opened, kept only while a trace hook is installed
};

bool FileExists(const wchar_t* path);
// True when the file exists and may be read and written.
bool FileIsReadWritable(const wchar_t* path);
// Size in bytes, or -1 when the file cannot be examined.
int64_t FileSizeAt(const wchar_t* path);
// Deletes the file; false when it could not be deleted (or did not exist).
bool RemoveFile(const wchar_t* path);
// Flushes the folder that holds the file at path: its entries (files created,
// renamed or removed in it) reach the disk. Windows keeps them in the file
// system's journal, so nothing is needed there.
bool SyncFolderOf(const wchar_t* path);
// Gives the file at from the name to, in one step: a file at to is replaced,
// and a crash leaves one or the other.
bool RenameReplacing(const wchar_t* from, const wchar_t* to);

// The C runtime's origin (SEEK_SET, SEEK_CUR, SEEK_END) for a seek.
int Whence(SeekOrigin origin);

// Where the file name begins in path: after its last folder separator, or 0.
size_t FileNameOffset(std::wstring_view path);

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_FILE_H_
