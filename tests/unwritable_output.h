// An output that takes no write, as on a full disk. On Linux it is a link to
// /dev/full, a real device that fails every write with ENOSPC; Windows has no
// such device, so there every write of the file layer fails the same way
// while the object lives.
#ifndef CAPMUX_TESTS_UNWRITABLE_OUTPUT_H_
#define CAPMUX_TESTS_UNWRITABLE_OUTPUT_H_

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_faults.h"
#include "temp_dir.h"

namespace capmux::testing {

class UnwritableOutput {
 public:
  explicit UnwritableOutput(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    platform::SetFileFaultHook(
        [](platform::FileOperation operation, void*) { return operation == platform::FileOperation::kWrite ? ENOSPC : 0; },
        nullptr);
#else
    std::filesystem::create_symlink("/dev/full", PathFromUtf8(path));
#endif
  }
  ~UnwritableOutput() {
#if defined(_WIN32)
    platform::SetFileFaultHook(nullptr, nullptr);
#endif
  }
  UnwritableOutput(const UnwritableOutput&) = delete;
  UnwritableOutput& operator=(const UnwritableOutput&) = delete;
};

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_UNWRITABLE_OUTPUT_H_
