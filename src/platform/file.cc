// What a File is on every system: an owned descriptor and its last error.
// Opening, reading and writing are the system's (posix/, win32/).
#include "platform/file.h"

#include <cerrno>
#include <cstdio>

namespace capmux::platform {

File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

int64_t File::Fail() {
  error_ = errno;
  return -1;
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
  return SEEK_SET;
}

}  // namespace capmux::platform
