// The install: the extracted package moved into the installation folder by renames, under a
// journal, and the one undo that serves both the rollback of a failed install and the recovery of
// an install that was stopped part-way (the updater killed, the machine stopped).
//
// For every file the package replaces, the backup holds the old file. Where the volume takes
// hard links that is a second name of the very file; where it takes none (FAT, exFAT) a copy,
// whole and flushed before the journal is written, whose CRC-32 the journal records. Either way
// the new file replaces the old name in one rename: the name never holds nothing. Otherwise (a
// symbolic link, a read-only old file, one a running program holds, an old file that could be
// neither linked nor copied) the old file is moved aside into the backup (or update/held) and the
// new one moved in: two renames, with nothing under the name between them and the old file in
// the backup. A new file is moved in; a new folder is made. A file in a folder on another
// volume than update/ (a linked folder), where no rename or link from there reaches, is copied
// beside its target as "<name>~ht<token>.new" (the run's own token, a name no package file may
// have) and flushed before the journal is written, listed in update/install.staged before it is
// made; the old one is kept beside it as "<name>~ht<token>.old" (a hard link, or a rename where
// none can be made) and the staged copy renamed over the target; both names go at the end. So each name holds the whole
// old file or the whole new one (or, between two renames, nothing), and apart from the staged
// copies (and copies of old files the backup could not make) no file content is copied or
// flushed while the manager application is stopped.
//
// What tells the install's files from others after any reboot is in journal_files.h: ids where
// the volume keeps them, read on the installation's volume whatever number it has today, and
// otherwise the sizes and CRC-32s the journal recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "copy_tree.h"
#include "file_steps.h"
#include "loaded_journal.h"
#include "package_files.h"
#include "places.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace ht::updater {

// Lists every change the install will make (walking the extraction folder in the copy's order:
// names in byte order, depth first), checks that nothing stands in the way, makes the backup's
// folders that the old files will be moved into, and writes the journal whole. A file of the
// package where the installation has a folder fails here with "复制文件出错:<extracted path>"
// logged; a folder of the package where it has a file fails with "mkdir <path>: not a
// directory". Nothing in the installation folder is changed but in folders on another volume,
// where each new file is staged beside its target (the new folders that take them made): those
// copies and folders go again when no journal comes of it. Each record holds what tells the
// install's files from others (their identities and sizes), each replaced file's name as spelled
// on disk, what `package` says of each new file (its size and CRC-32; read from the file where
// the package does not list it), whether it is staged, the installation volume's identity, and
// each replaced file's CRC-32 where it comes at no cost from its copy in `copies` (what the
// backup copied rather than linked) or where the volume's ids don't last. A replaced file that
// the backup holds neither linked nor copied is linked or copied (and flushed) now.
//
// `removals` are the files the release drops (paths relative to the installation folder, '/'
// between names): each that is a regular file below real folders of the installation, and no
// file of the package's, gets a record that moves the very file into the backup at the install
// (the undo moves it back); any other is left alone, logged as "不删除文件:<path>".
Status writeInstallJournal(platform::FileSystem& fs, const InstallFolders& folders,
                           const PackageFiles& package = PackageFiles(), const BackupCopies& copies = BackupCopies(),
                           const std::vector<std::string>& removals = {});

// Makes the changes the journal lists, in its order, stopping at the first that fails (logged as
// "复制文件出错:<path the step moved from>"). When all are made, flushes the folders on other
// volumes and deletes the names beside their files, flushes the volume and removes the journal:
// that is the moment the install is done.
Status installFromJournal(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait);

// Undoes what the journal's install did, however far it got: every replaced file whose old
// version is in the backup (or kept beside it) is put back under its own name (with its old
// read-only attribute), the staged copies and kept names beside files are deleted,
// every file the install created is deleted while it is still the very file the install moved
// in (or has its content), then every folder it created, deepest first. A created file's record
// that doesn't match what is on disk (the install never reached it, or the file was rewritten
// since, or the journal was edited) is skipped with the line "跳过与磁盘不符的日志记录:<path>".
// Nothing else is touched. When an old version is gone from both its place and the backup,
// nothing at all is done: each such file is logged as "旧文件已不在备份中:<path>" and the journal
// stays; so too, logged as "文件既非旧版也非新版:<path>", when a replaced file's name holds neither
// the old file nor the new one. A file that a running program holds is moved aside into
// update/held and the old one put in its place. Safe to run again after it was itself stopped. When everything is
// undone the journal is removed; otherwise the journal stays and the first failure is returned (each step that failed
// is logged as "复制文件出错:<path>"). No journal: nothing to undo.
Status undoInstall(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait);
// The same for the journal already read (which must be there).
Status undoInstall(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, LoadedJournal& journal);

// The installation paths of the replaced files whose old version is neither in place nor in the
// backup, in the journal's order; the undo can't put those back.
Result<std::vector<std::string>> missingOldVersions(platform::FileSystem& fs, const InstallFolders& folders);
Result<std::vector<std::string>> missingOldVersions(platform::FileSystem& fs, const InstallFolders& folders,
                                                    const LoadedJournal& journal);
// Logs each as "旧文件已不在备份中:<path>" at error level.
void logMissingOldVersions(const std::vector<std::string>& missing);

// Whether the journal's install can still be finished: every file it moves in is in place
// already, or is in the extraction folder with the size and CRC-32 the package declared and
// would replace nothing or the old file. A name that holds neither the old file nor the new one
// is logged as "文件既非旧版也非新版:<path>" and makes it false.
Result<bool> canRollForward(platform::FileSystem& fs, const InstallFolders& folders);
Result<bool> canRollForward(platform::FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal);
// Finishes the journal's install from the extraction folder (check canRollForward first): each
// change not made yet is made, a file in place that is neither the old nor the new one is
// skipped, and the journal is removed.
Status rollForwardInstall(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait);
Status rollForwardInstall(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait,
                          LoadedJournal& journal);

}  // namespace ht::updater
