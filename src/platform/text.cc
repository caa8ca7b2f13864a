// Wide strings are UTF-32 where wchar_t has 32 bits (Linux) and UTF-16
// where it has 16 (Windows); both convert through code points.
#include "platform/text.h"

#include <cstdint>
#include <type_traits>

namespace capmux::platform {
namespace {

// Chooses at compile time whether a wide unit is a UTF-16 code unit, which may be half of a
// surrogate pair, or a whole code point. The static_assert rules out any other width.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;
static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4);

constexpr char32_t kReplacement = 0xFFFD;

// A scalar value lies at or below U+10FFFF and outside the surrogate range D800–DFFF.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Encodes c as one to four bytes, chosen by range. For example, U+00E9 is below 0x800, so it gives
// 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point at text[i], advancing i; a lone surrogate comes back as
// itself, which is no scalar value.
char32_t NextCodePoint(std::wstring_view text, size_t& i) {
  // The unit is cast through unsigned wchar_t first, so that a 16-bit unit such as 0xD800 is not
  // sign-extended where wchar_t is signed.
  const auto unit = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i++]));
  if constexpr (kWideIsUtf16) {
    // A high surrogate followed by a low one combines into one code point. A high surrogate at the
    // end, or before anything else, comes back alone, and i moves one unit. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size()) {
      const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++i;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  }
  return unit;
}

void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (kWideIsUtf16) {
    // Splits the code point into a surrogate pair, the reverse of NextCodePoint. For example,
    // 0x1F600 - 0x10000 = 0xF600, which gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(c));
}

}  // namespace

std::optional<std::string> WideToUtf8(std::wstring_view text) {
  std::string out;
  // Each unit yields at least one byte, so the reserve is a lower bound.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    // A NUL is refused along with non-scalar values.
    if (c == 0 || !IsScalarValue(c)) return std::nullopt;
    AppendUtf8(out, c);
  }
  return out;
}

std::string WideToUtf8Lossy(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    AppendUtf8(out, IsScalarValue(c) ? c : kReplacement);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The lead byte selects the sequence length and the payload bits kept. A continuation byte
    // (10xxxxxx) or F8–FF leaves length at 0 and becomes a single replacement.
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    // A sequence cut off by the end of the text is invalid. The loop stops at the first byte that
    // is not a continuation.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80.
    if (valid && length > 1) valid = c >= minimum && IsScalarValue(c);
    AppendWide(out, valid ? c : kReplacement);
    // On failure only the lead byte is skipped, so the next byte is decoded afresh. For example,
    // E2 41 gives U+FFFD, then 'A'.
    i += valid ? length : 1;
  }
  return out;
}

}  // namespace capmux::platform
