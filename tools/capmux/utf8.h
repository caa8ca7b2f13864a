// Paths in the tool are UTF-8 bytes; the module takes wide paths (UTF-32 on
// Linux, where it turns them back into UTF-8 bytes; UTF-16 on Windows). Only
// well-formed UTF-8 makes that round trip to the same file: an overlong form
// such as C0 AF would otherwise decode to '/' and name another folder.
#ifndef CAPMUX_TOOLS_CAPMUX_UTF8_H_
#define CAPMUX_TOOLS_CAPMUX_UTF8_H_

#include <optional>
#include <string>
#include <string_view>

namespace capmux::tool {

// The text as wide characters, or nothing when it is not well-formed UTF-8:
// an overlong form, a surrogate (U+D800 to U+DFFF), a value above U+10FFFF,
// a sequence cut short or a continuation byte without its lead.
// Above U+FFFF a value takes two wchar_t (a surrogate pair) where wchar_t is
// 16 bits.
std::optional<std::wstring> DecodeUtf8(std::string_view text);

// Wide text as UTF-8: a surrogate pair as its one value, every other
// wchar_t on its own. A lone surrogate (a Windows name may hold one) thus
// becomes bytes that DecodeUtf8 refuses, so such a path is refused rather
// than turned into another one.
std::string EncodeUtf8(std::wstring_view text);

// The text for a message: well-formed sequences as they are, every other
// byte as \xNN.
std::string Printable(std::string_view text);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_UTF8_H_
