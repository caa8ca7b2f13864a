// A scratch directory per test, removed with everything in it. Paths come as
// UTF-8 (for FFmpeg, GStreamer and the standard streams) and as wide strings
// (for the module). On Windows the directory's name holds non-ASCII
// characters, so every test there also proves that paths reach the file
// system as the host spelled them.
#ifndef CAPMUX_TESTS_TEMP_DIR_H_
#define CAPMUX_TESTS_TEMP_DIR_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace capmux::testing {

// A path from its UTF-8 spelling, and back.
inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The wide spelling of a UTF-8 path: the system's own form on Windows;
// UTF-32 on Linux, decoded here since the standard library would go through
// the C locale there. Test paths are valid UTF-8.
inline std::wstring WidePathOf(const std::string& utf8) {
#if defined(_WIN32)
  return PathFromUtf8(utf8).wstring();
#else
  std::wstring wide;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    wide.push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return wide;
#endif
}

class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          PathFromUtf8("capmux-test-Z\xc3\xbcrich-\xe9\x8c\xb2\xe7\x94\xbb-" + std::to_string(random() % 1000000000));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        dir_ = candidate;
        break;
      }
      if (error) break;  // not merely taken: no directory to be had
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "capmux-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return Utf8Of(dir_ / PathFromUtf8(name)); }
  std::wstring wpath(const std::string& name) const { return WidePathOf(path(name)); }

 private:
  std::filesystem::path dir_;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool PathExists(const std::string& path) { return std::filesystem::exists(PathFromUtf8(path)); }

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_TEMP_DIR_H_
