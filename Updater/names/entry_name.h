// Which archive entry names may be extracted. The rules are those of the Windows file system,
// applied on every build, so a package is accepted or refused alike everywhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace ht::updater {

// The names an install gives the files it stages beside their targets on another volume:
// "<name>~ht<token>.new" and "<name>~ht<token>.old", the token being 16 hex digits of the run's
// own. True when `segment` is one, compared as Windows compares names (letter case ignored,
// trailing dots and spaces dropped).
inline constexpr std::string_view kStageMark = "~ht";
inline constexpr size_t kStageTokenDigits = 16;
bool isStageName(std::string_view segment);

// False when the entry may not be extracted:
// - `name` begins with '/' or '\', or holds a ':' anywhere (a drive, or an NTFS stream such as
//   "ab:stream");
// - a segment of `name` (split at '/' and '\') is a DOS device name (CON, PRN, AUX, NUL,
//   COM0-COM9, LPT0-LPT9, also with the digits ¹ ² ³, CONIN$, CONOUT$), in any letter case, alone
//   or before an extension, spaces or dots ("aux.txt", "Nul .txt", "com1.tar.gz"), or a name
//   of a staged file (isStageName);
// - a segment is made only of dots and spaces but is neither "." nor ".." ("...", " ", ". ."):
//   Windows trims such a name to nothing;
// - a segment holds a character no Windows file name may hold: a control character (U+0001 to
//   U+001F) or one of < > " | ? *;
// - `filePath` (its target in `dest`) resolves, with both separators, '.' dropped and '..'
//   cancelling the segment before it, to neither `dest` nor a path below it;
// - the target, relative to `dest` and compared as Windows does (letter case ignored, trailing
//   dots and spaces of a segment dropped), is update/update.log, update/install.journal (or its
//   temporary update/install.journal.tmp), update/install.staged, update/package.copy or lies in update/backup,
//   update/unzip, update/held or update/retired: the updater's own log, install journal, list of
//   staged files, copy of a signed package, rollback source, extraction folder, the place of files moved aside and
//   that of a finished run's working folders.
bool isSafeEntryName(std::string_view dest, std::string_view name, std::string_view filePath);

// isSafeEntryName, and false too for update/installed.release and update/installed.files
// (compared as Windows compares names): the records of the installed release and of the installed
// files, which only the updater writes. Their install is journaled like a package file's, so the
// journal's own check is isSafeEntryName.
bool isSafePackageEntryName(std::string_view dest, std::string_view name, std::string_view filePath);

}  // namespace ht::updater
