// Conversions between the module's wide strings and UTF-8.
#ifndef CAPMUX_PLATFORM_TEXT_H_
#define CAPMUX_PLATFORM_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace capmux::platform {

// Nothing when the text holds a value that is not a Unicode scalar value
// (a surrogate, or beyond U+10FFFF) or a NUL, which would end the path early
// for the system: such a path names no file, rather than another one.
std::optional<std::string> WideToUtf8(std::wstring_view text);

// For diagnostics: invalid values become U+FFFD instead of failing.
std::string WideToUtf8Lossy(std::wstring_view text);

// Invalid UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_TEXT_H_
