// libFuzzer target: ParseDateTime on arbitrary text.
#include <cstdint>
#include <string>

#include "mp4/creation_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
  capmux::ParseDateTime(text.c_str());
  return 0;
}
