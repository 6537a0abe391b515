#pragma once
// Text helpers: UTF-8 and UTF-16 conversion, repair of ill-formed UTF-8, trimming blanks and
// ASCII case-insensitive comparison. Pure; safe on any thread.

#include <string>
#include <string_view>

namespace lumora {

// UTF-8 to UTF-16 and back; ill-formed input becomes U+FFFD.
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);

// The text as valid UTF-8: every ill-formed sequence becomes U+FFFD. For texts that come from a
// library or the system (a JSON parser's message, a file-system error naming a path) before
// they are shown or logged.
std::string RepairUtf8(std::string_view text);

// The text without spaces, tabs, CRs and LFs at either end (no other character counts as blank).
std::string_view TrimBlanks(std::string_view text);

// True when both texts have the same length and equal bytes after mapping A-Z to a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace lumora
