// How the registry stand-in turns key and value names into file names and compares them.
#pragma once

#include <string>
#include <string_view>

namespace ht::platform::regnames {

// Value files carry this first character; key folders never start with it (it is escaped).
constexpr char kValuePrefix = '@';

// The file-name form of a key or value name: '%', '/', bytes below 0x20 and 0x7F, and a
// leading '.' or '@' become '%' and two upper-case hex digits; every other byte stays.
std::string escape(std::string_view name);

// The name of a file-name form: "%XY" with two hex digits becomes that byte, anything else
// (a '%' without two hex digits after it, from a hand-made file) stays as it is.
std::string unescape(std::string_view fileName);

// The comparison form of a name, as the registry compares names: each UTF-16 unit upper-cased
// (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width Latin letters).
std::u16string fold(std::string_view name);

}  // namespace ht::platform::regnames
