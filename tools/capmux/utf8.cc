/*
 * Converts between UTF-8 bytes and wchar_t text and escapes malformed bytes for messages, all
 * driven by the kLeads table. SequenceAt checks whether the bytes at the front of a view form one
 * well-formed sequence. DecodeUtf8 refuses the whole text at the first one that does not, and
 * Printable escapes that byte and carries on. EncodeUtf8 goes the other way and joins valid
 * surrogate pairs when wchar_t is 16 bits.
 */
#include "utf8.h"

#include <cstdint>
#include <cstdio>

namespace capmux::tool {

namespace {

static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "the module's wide paths are UTF-32 or UTF-16");
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

// The well-formed sequences, by their lead byte: how long they are and which
// values their second byte may take. The narrowed ranges after E0, ED, F0 and
// F4 leave out the overlong forms, the surrogates and what lies above
// U+10FFFF; every further byte is 80 to BF.
struct Lead {
  // first and last bound the lead bytes of the row; valueMask keeps the value bits of the lead
  // byte; secondMin and secondMax bound byte two, and are unused when length is 1.
  uint8_t first, last;
  size_t length;
  uint8_t valueMask;
  uint8_t secondMin, secondMax;
};

// The rows do not overlap. C0, C1, F5 to FF and a bare 80 to BF match no row, so SequenceAt
// returns nullptr for them.
constexpr Lead kLeads[] = {
    {0x00, 0x7F, 1, 0x7F, 0, 0},       {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF}, {0xED, 0xED, 3, 0x0F, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x07, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x07, 0x80, 0x8F},
};

constexpr uint8_t kContinuationMin = 0x80, kContinuationMax = 0xBF;

// The well-formed sequence at the start of `text`, or nullptr.
const Lead* SequenceAt(std::string_view text) {
  // Reads byte 0 unchecked, so callers pass only non-empty text.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (const Lead& lead : kLeads) {
    if (byte(0) < lead.first || byte(0) > lead.last) continue;
    // A sequence cut short is refused before any byte past the end is read.
    if (text.size() < lead.length) return nullptr;
    if (lead.length == 1) return &lead;
    // The narrowed second byte does the work here: for E0 80 80, which would be an overlong
    // U+0000, the 80 falls outside A0 to BF and the sequence is refused.
    if (byte(1) < lead.secondMin || byte(1) > lead.secondMax) return nullptr;
    for (size_t i = 2; i < lead.length; ++i) {
      if (byte(i) < kContinuationMin || byte(i) > kContinuationMax) return nullptr;
    }
    return &lead;
  }
  return nullptr;
}

}  // namespace

std::optional<std::wstring> DecodeUtf8(std::string_view text) {
  std::wstring out;
  // Each sequence yields at most as many wchar_t as it has bytes, so this never needs to grow.
  out.reserve(text.size());
  while (!text.empty()) {
    const Lead* lead = SequenceAt(text);
    if (lead == nullptr) return std::nullopt;
    // Worked example, E2 82 AC: E2 & 0F = 2, then (2 << 6) | 02 = 0x82, then (0x82 << 6) | 0x2C =
    // 0x20AC.
    char32_t value = static_cast<uint8_t>(text[0]) & lead->valueMask;
    for (size_t i = 1; i < lead->length; ++i) value = (value << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
    // Worked example, U+1F600: subtracting 0x10000 gives 0xF600, the high unit is D800 | 0x3D =
    // D83D and the low unit is DC00 | 0x200 = DE00.
    if (kUtf16 && value > 0xFFFF) {  // a surrogate pair
      value -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 | (value >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 | (value & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(value));
    }
    text.remove_prefix(lead->length);
  }
  return out;
}

std::string EncodeUtf8(std::wstring_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint32_t>(text[i]);
    if constexpr (kUtf16) {
      // A lone high or low surrogate is not joined. It is encoded in the three-byte branch as ED
      // A0 to ED BF, which the ED row of kLeads rejects on decoding.
      const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
                        (static_cast<uint32_t>(text[i + 1]) & 0xFC00) == 0xDC00;
      if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) & 0x3FF);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (const Lead* lead = SequenceAt(text)) {
      out.append(text.substr(0, lead->length));
      text.remove_prefix(lead->length);
    } else {
      char escaped[5];
      // Five bytes hold the backslash, the x, two hex digits and the terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(text[0]));
      out += escaped;
      // Only the bad byte is skipped, so a well-formed sequence right after it is kept as it is.
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace capmux::tool
