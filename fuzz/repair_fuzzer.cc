// libFuzzer target: CaptureFixMP4File on a mutated output file, dump and
// event side file (the validated copy of the events).
// Whatever the bytes, the repair must not crash, hang or allocate without
// bound; it either finishes a file or leaves both files alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "capture/capmux.h"
#include "qvlog/qvlog.h"
#include "repair_input.h"

namespace {

std::string scratch;

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QV_SetLogCallback([](void*, const wchar_t*) {}, nullptr);
  // tmpfs where there is one: the repair ends with fsync.
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/capmux-fuzz-XXXXXX" : "/tmp/capmux-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const capmux::fuzz::RepairInput input = capmux::fuzz::SplitRepairInput(data, size);
  const std::string output = scratch + "/rec.mp4";
  const std::string side = scratch + "/rec.exf";
  WriteAll(output, input.output);
  WriteAll(output + ".midx", input.dump);
  if (!input.side.empty()) WriteAll(side, input.side);
  const std::wstring widePath(output.begin(), output.end());
  CaptureFixMP4File(widePath.c_str());
  std::remove(side.c_str());
  std::remove((output + ".midx").c_str());
  std::remove(output.c_str());
  return 0;
}
