// libFuzzer target: the validated copy of an event side file, as a repair
// makes it, on arbitrary side-file bytes. It must never crash, hang or
// allocate without bound, and what it writes must be a whole box.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/avio_file.h"
#include "events/event_box.h"
#include "platform/file.h"

namespace {

std::string scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/capmux-fuzz-XXXXXX" : "/tmp/capmux-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string side = scratch + "/events.exf", box = scratch + "/box.bin";
  FILE* file = std::fopen(side.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  const std::wstring sidePath(side.begin(), side.end()), boxPath(box.begin(), box.end());
  {
    capmux::platform::File out =
        capmux::platform::File::Open(boxPath.c_str(), capmux::platform::OpenMode::kReadWriteCreateTruncate);
    capmux::AvioContextPtr io = capmux::MakeFileWriter(&out, 32768);
    capmux::BoxWriter writer(io.get());
    capmux::WriteEventBox(writer, sidePath, true);
    avio_flush(io.get());
    // The box is never longer than the side file plus its header, a fresh
    // index and one record's worth of markers.
    if (static_cast<uint64_t>(avio_tell(io.get())) > 8 + size * 2 + 64) std::abort();
  }
  std::remove(side.c_str());
  std::remove(box.c_str());
  return 0;
}
