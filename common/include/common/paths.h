// The two path joins and the path rules of the updater, as pure functions.
// Windows path rules are used on every build so they are testable everywhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ht {

// Lexical clean with '/' as the only separator: runs of '/' become one, '.' dropped,
// 'x/..' dropped, leading '..' kept for relative paths and dropped for rooted ones,
// trailing '/' dropped; the empty path cleans to ".". '\' is an ordinary character.
std::string slashClean(std::string_view path);

// The plain slash join: non-empty parts joined with '/', then slashClean; all parts
// empty gives "". ("", "update") -> "update"; ("D:\\Apps\\Manager", "update") ->
// "D:\\Apps\\Manager/update".
std::string slashJoin(std::initializer_list<std::string_view> parts);

// Clean by the Windows path rules: '/' and '\' are both separators and written as '\',
// runs become one, '.' dropped, 'x\..' dropped, trailing separator dropped; a drive
// prefix ("C:") or share prefix ("\\server\share") stays in front.
std::string systemClean(std::string_view path);

// The system join: non-empty parts joined with '\', then systemClean.
std::string systemJoin(std::string_view a, std::string_view b);

// The parent by the system's rules: everything before the last '/' or '\', cleaned by
// systemClean, drive or share prefix kept ("C:\\a\\b" -> "C:\\a", "a/b" -> "a", "b" -> ".").
std::string systemDir(std::string_view path);

}  // namespace ht
