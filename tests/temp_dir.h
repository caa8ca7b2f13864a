// A scratch directory per test, removed with everything in it.
#ifndef CAPMUX_TESTS_TEMP_DIR_H_
#define CAPMUX_TESTS_TEMP_DIR_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace capmux::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "capmux-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::wstring wpath(const std::string& name) const {
    const std::string narrow = path(name);
    return std::wstring(narrow.begin(), narrow.end());  // test names are ASCII
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool PathExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_TEMP_DIR_H_
