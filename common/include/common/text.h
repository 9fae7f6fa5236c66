// Text classification and quoting shared by the option reader's %q and the log line, and the
// letter-case comparison of file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ht {

// Printable: U+0020..U+007E, U+00A1..U+00FF except U+00AD, and above U+00FF every
// letter, mark, number, punctuation or symbol.
bool isPrintable(char32_t r);

// Appends `s` with the escapes of the quoting rule (no surrounding quotes):
// \" and \\, printable characters as themselves, \a \b \t \n \v \f \r, \xNN below
// U+0020 and for U+007F, \uNNNN / \UNNNNNNNN for other non-printables, and one \xNN
// per byte that is not part of valid UTF-8. Hex digits are lower case.
void appendQuotedBody(std::string& out, std::string_view s);

// `s` between double quotes with the escapes above (the %q form).
std::string quote(std::string_view s);

// `c`, or `s` with each ASCII letter, in lower case; other bytes as they are.
char asciiLower(char c);
std::string asciiLower(std::string_view s);

// True when `a` and `b` differ at most in the letter case of ASCII letters ("Update", "update").
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// A hash of the file name `name` for an in-memory index, '\' taken as '/' and, with
// `ignoreCase`, ASCII letters as lower case, so two names the file system takes as one hash
// alike. `key` seeds it: an index of names that others choose takes a key of its own
// (randomHashKey), so no one can pick names that collide.
uint64_t nameHash(std::string_view name, uint64_t key, bool ignoreCase);
uint64_t randomHashKey();

}  // namespace ht
