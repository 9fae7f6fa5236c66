// The file-system interface. Paths are UTF-8; the Win32 implementation hands them to the
// system as UTF-16 (long form behind \\?\ when needed) and the POSIX one as bytes. Both '/'
// and '\' separate path elements on both, and each build reads modes the Windows way.
// Every failure is an Error whose text is "op path: reason" (see ht::pathError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ht::platform {

// File mode: nine permission bits plus kind flags.
namespace mode {
constexpr uint32_t Dir = 1u << 31;
constexpr uint32_t Symlink = 1u << 27;
constexpr uint32_t Device = 1u << 26;
constexpr uint32_t NamedPipe = 1u << 25;
constexpr uint32_t Socket = 1u << 24;
constexpr uint32_t Setuid = 1u << 23;
constexpr uint32_t Setgid = 1u << 22;
constexpr uint32_t CharDevice = 1u << 21;
constexpr uint32_t Sticky = 1u << 20;
constexpr uint32_t Perm = 0777;
constexpr uint32_t OwnerWrite = 0200;
}  // namespace mode

struct FileInfo {
  uint32_t mode = 0;  // Windows: 0666/0444 files, Dir|0777 / Dir|0555 folders
  uint64_t size = 0;
  bool isDir() const { return (mode & mode::Dir) != 0; }
};

// What tells one file from every other at the same moment: natively the device and inode
// numbers, on Windows the volume serial number and the 128-bit file id (FILE_ID_INFO; the
// 64-bit file index where the system or the volume has nothing else). A rename keeps it on most
// volumes (see VolumeInfo::idsLast); a file written anew under the same name (replaced, deleted
// and created again) gets another.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;      // the index, or the low 64 bits of a 128-bit id
  uint64_t indexHigh = 0;  // the high 64 bits of a 128-bit id (ReFS); 0 elsewhere, NTFS included
  bool operator==(const FileId&) const = default;
};

// What a volume says of itself, for ids that must be read again after a reboot.
struct VolumeInfo {
  // FileId::volume of the files on it today. Natively a device number, which the next mount may
  // change (another loop device, disks found in another order, btrfs at every mount).
  uint64_t number = 0;
  // What names the volume across mounts and reboots, in lower-case hex: natively the file
  // system's UUID (FS_IOC_GETFSUUID, or the statfs fsid of ext2/3/4 and btrfs, which comes from
  // it), on Windows the volume serial number. Empty when the volume doesn't say.
  std::string identity;
  // Whether a file keeps its id through a rename into another folder and a remount: NTFS, ReFS,
  // ext2/3/4, xfs, btrfs, tmpfs yes; FAT, exFAT (Windows makes their ids from the entry's place
  // in its folder), FUSE file systems (numbers given out per mount) and anything unknown no.
  bool idsLast = false;
};

// One entry of a folder listing; the kind comes from the listing without following links.
// Symbolic links and junctions are never directories.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// An open file. Owning: the destructor closes it if close() was not called.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at the current position; 0 means end of file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Reads up to n bytes at `offset` (position-independent); fewer only at end of file.
  virtual Result<size_t> readAt(char* buf, size_t n, uint64_t offset) = 0;
  // Writes all n bytes at the current position (or the end, for append files).
  virtual Status write(const char* buf, size_t n) = 0;
  // Copies the rest of this file, from the current position to its end, to `destination` at
  // its position. The outcome is that of copyByBlocks(*this, destination), failures included
  // ("read <this path>: ..." or "write <destination's path>: ...", with what was copied before
  // the failure left written); the system may move the bytes without passing them through us.
  virtual Status copyTo(File& destination) = 0;
  virtual Result<uint64_t> size() = 0;
  // Flushes what was written to this file to the storage device (fsync, FlushFileBuffers).
  // Op "sync". The default does nothing (files that live in memory).
  virtual Status sync();
  // Asks the system to start writing what was written to this file to the disk, without waiting
  // for it (Linux: sync_file_range with SYNC_FILE_RANGE_WRITE). Only a hint: it reports nothing,
  // and the default does nothing (Windows' lazy writer starts on its own).
  virtual void startWriteback();
  // Cuts the file to `size` bytes, through this handle (ftruncate, SetEndOfFile). Op "truncate".
  // The default refuses (NotSupported).
  virtual Status truncate(uint64_t size);
  // Closes the handle; a failure to close is ignored. Safe to call twice.
  virtual void close() = 0;
};

// A whole file mapped into memory for reading (FileSystem::mapForReading). Owning: the
// destructor unmaps it and closes the file. While it lives, natively another program may still
// cut the file short, and touching a page past its new end then faults: read the bytes inside
// guardMappedAccess (platform/mapped_access.h).
class MappedRead {
 public:
  virtual ~MappedRead() = default;
  // The file's bytes; nullptr for an empty file.
  virtual const char* data() const = 0;
  virtual size_t size() const = 0;
};

// A file of a fixed size mapped into memory for writing (FileSystem::createMapped). Owning:
// the destructor does what close() does.
class MappedWrite {
 public:
  virtual ~MappedWrite() = default;
  // The file's bytes, to write in place; nullptr for a file of size 0.
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  // Writes what was written through data() to the file and the file to the storage device
  // (msync then fsync; FlushViewOfFile then FlushFileBuffers). Op "sync".
  virtual Status flush() = 0;
  // Unmaps and closes the file: what was written stays in the file (the system writes it in
  // its time), and data() may no longer be used. Safe to call twice.
  virtual void close() = 0;
};

// Who may see a file that FileSystem::createNew makes.
enum class NewFile {
  // The run's own working file: natively 0600; on Windows marked temporary, so the system keeps
  // it in memory where it can.
  Private,
  // A file made for the user, as openWrite makes it (0666 less the umask; normal attributes).
  Shared,
  // A file to keep that its owner alone may read or write (a private key): natively 0600 from
  // its creation; on Windows normal attributes and a DACL with one entry, full access for the
  // current user, nothing inherited from the folder.
  OwnerOnly,
};

// How a file system tells a path that names the same place from anywhere from one that
// depends on the current folder or drive.
enum class PathRules {
  Windows,  // absolute: a drive and a separator (C:\x) or two leading separators (\\server\share)
  Posix,    // absolute: a leading separator ('\' too: the stand-in reads it as '/')
};

// Copies with read() and destination.write() through one 32 KiB block until `source` ends: the
// plain form of File::copyTo, for files the system can't copy between by itself.
Status copyByBlocks(File& source, File& destination);

// A folder tree taken apart for removal, one folder at a time: the folder being emptied is the
// current one; its entries are named by their names in it. Each call has the outcome of the
// FileSystem call it names on the full path, failures and their texts included: the current
// folder's path joined with the name by the system join (the starting folder's path is the one
// given). A system may do the work relative to open folders, as long as the outcome is the same
// for a tree that stays as it is, no link is followed on the way down and a folder found again
// after the walk let it go is the one at its place in the tree.
class RemovalWalk {
 public:
  virtual ~RemovalWalk() = default;
  // FileSystem::readDir of the current folder.
  virtual Result<std::vector<DirEntry>> list() = 0;
  // Makes the folder `name` of the current folder the current one; leave() makes its parent
  // current again.
  virtual void enter(const std::string& name) = 0;
  virtual void leave() = 0;
  // FileSystem::removeFile, stat and chmod of the entry `name` of the current folder.
  virtual Status removeFile(const std::string& name) = 0;
  // FileSystem::removeKeepingAttributes of the entry `name` of the current folder. The default
  // refuses (NotSupported).
  virtual Status removeKeepingAttributes(const std::string& name);
  virtual Result<FileInfo> stat(const std::string& name) = 0;
  virtual Status chmod(const std::string& name, uint32_t mode) = 0;
  // FileSystem::removeDir and chmod of the current folder itself.
  virtual Status removeCurrent() = 0;
  virtual Status chmodCurrent(uint32_t mode) = 0;
};

// The lock of one update run on a folder, held while the object lives; the system drops it
// when the process ends, however it ends. Not inherited by child processes.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The rules of this file system's paths.
  virtual PathRules pathRules() const = 0;

  // Queries `path`, following links. Errors: NotFound, AccessDenied, ...
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Lists a folder (no "." or ".."), in the system's order.
  virtual Result<std::vector<DirEntry>> readDir(const std::string& path) = 0;
  // Creates one folder (parents must exist). Exists when something is already there. Op "mkdir".
  // `perm` has no effect: a new folder gets the system's defaults (on both builds).
  virtual Status mkdir(const std::string& path, uint32_t perm) = 0;
  // Deletes a file, a symbolic link or a junction (never its target). Op "remove". A
  // read-only file is refused (AccessDenied), also by the POSIX stand-in.
  virtual Status removeFile(const std::string& path) = 0;
  // Removes an empty folder. Op "remove". A read-only folder is refused (AccessDenied).
  virtual Status removeDir(const std::string& path) = 0;
  // Opens an existing file for reading, sharing read and write. Op "open". A folder opens,
  // but reading it fails with "read <path>: is a directory".
  virtual Result<std::unique_ptr<File>> openRead(const std::string& path) = 0;
  // Opens for reading and writing, created when missing and emptied when present. Op "open".
  // With owner-write in `perm`: create-always with normal attributes, so an existing
  // read-only, hidden or system file is refused. Without it: an existing file is emptied and
  // keeps its attributes (a read-only one is refused); a missing one is created read-only.
  // The POSIX stand-in refuses an existing file without owner-write even for root.
  virtual Result<std::unique_ptr<File>> openWrite(const std::string& path, uint32_t perm) = 0;
  // Opens for appending, creating it (0666) when missing, sharing read and write, not
  // inherited by children. Missing folders are not created. Op "open"; a folder gives
  // "is a directory".
  virtual Result<std::unique_ptr<File>> openAppend(const std::string& path) = 0;
  // Applies the owner-write bit of `mode` as the read-only attribute; other attributes stay.
  // Op "chmod".
  virtual Status chmod(const std::string& path, uint32_t mode) = 0;
  // True when `a` and `b` name the same file or folder (links followed): the same one under
  // two spellings, as "Update" and "update" on a file system that ignores letter case. Op "stat".
  virtual Result<bool> sameFile(const std::string& a, const std::string& b) = 0;
  // The identity of the file or folder at `path`, links followed. Op "stat". The default fails
  // (a file system that can't tell files apart): whatever relies on it then acts on nothing.
  virtual Result<FileId> fileId(const std::string& path);
  // What the volume that holds `path` says of itself. Op "statfs". The default: fileId(path)'s
  // volume, no identity, and ids taken to last (a file system that can't say otherwise).
  virtual Result<VolumeInfo> volumeInfo(const std::string& path);
  // Starts a removal walk at the folder `path`. The default walks by full paths with the calls
  // above (readDir, removeFile, stat, chmod, removeDir), one call of this file system for each
  // call of the walk.
  virtual std::unique_ptr<RemovalWalk> walkForRemoval(const std::string& path);

  // Queries `path` itself: a final symbolic link, junction or any other reparse point is not
  // followed and reads with mode::Symlink set (and never as a directory). Op "stat". The
  // default is stat() (file systems without links).
  virtual Result<FileInfo> lstat(const std::string& path);
  // Gives the file `existing` a second name `newName` (a hard link: one file, its content and
  // attributes shared; POSIX link(2), CreateHardLinkW). Nothing may be at `newName`. Op "link",
  // path `newName`. NotSupported where the volume can't: `newName` on another volume, a file
  // system without links (FAT, exFAT, some network shares), a file at its most links. The
  // default refuses everything with NotSupported.
  virtual Status link(const std::string& existing, const std::string& newName);
  // Deletes the file name `path` even when the file is read-only, without changing the file's
  // attributes, which its other names share (POSIX: unlink, which needs no write permission on
  // the file; Windows: a delete that ignores the read-only attribute, or, where the system has
  // none, the attribute cleared and set again through the one handle that deletes the name).
  // Op "remove". The default refuses with NotSupported: the caller clears the attribute itself.
  virtual Status removeKeepingAttributes(const std::string& path);
  // Renames the file or folder `from` to `to` on the same volume, replacing a file at `to`
  // (MoveFileExW with MOVEFILE_REPLACE_EXISTING; rename()). Refused: a read-only file at `to`
  // (AccessDenied, also by the POSIX stand-in, as Windows does), a folder at `to`, a file held
  // by another program (Busy, or AccessDenied where the system says so). Op "rename", path
  // `from`. The default refuses everything.
  virtual Status rename(const std::string& from, const std::string& to);
  // Makes the creations, renames and removals of entries in the folder `path` last through a
  // power cut (fsync of the folder). Op "sync". Best effort where the system has no such call;
  // the default does nothing.
  virtual Status syncFolder(const std::string& path);
  // Flushes everything written to the volume that holds `path` (syncfs; Windows: the volume's
  // buffers when the user may, otherwise nothing). Op "sync". The default does nothing.
  virtual Status syncVolume(const std::string& path);
  // True when syncVolume(path) flushes everything written to that volume, so that one call can
  // stand for a flush of each file: syncfs always; Windows only for a user who may open the
  // volume for writing (an administrator). The default: false.
  virtual bool syncsWholeVolume(const std::string& path);
  // Takes the update lock of the folder `path`: Busy when another process holds it. Windows: a
  // named kernel object derived from the folder's identity (volume serial and file id), so
  // every spelling of the folder meets the same lock; POSIX: flock on the folder. Op "lock".
  // The default grants every request.
  virtual Result<std::unique_ptr<FolderLock>> lockFolder(const std::string& path);
  // Bytes this user may still write on the volume that holds `path`. Op "statfs". The default
  // has no limit (UINT64_MAX).
  virtual Result<uint64_t> freeSpace(const std::string& path);
  // Opens an existing file for reading while no one may write to it: Windows opens it sharing
  // read only, so an open for writing fails (before: this open fails; after: theirs does, with a
  // sharing violation) until the handle is closed. Op "open". The POSIX stand-in can't deny
  // writers (its locks are advisory) and opens it as openRead does; so does the default.
  virtual Result<std::unique_ptr<File>> openReadDenyWrite(const std::string& path);
  // Creates the file `path`, which must not exist, and opens it for reading and writing while no
  // one else may write to it, rename it or delete it (Windows: CREATE_NEW sharing read only;
  // POSIX: O_CREAT|O_EXCL|O_NOFOLLOW, whose writers the stand-in can't keep out). Anything at
  // `path`, a link or a dangling link included, gives Exists: a link is never followed. Op
  // "open". The default refuses (NotSupported).
  virtual Result<std::unique_ptr<File>> createNew(const std::string& path, NewFile kind);
  // Maps the whole existing file `path` for reading. Windows opens it sharing read only, so no
  // one may write to it, rename it or delete it while the mapping lives (an open for writing
  // fails with Busy; an open by a writer already there makes this one fail), and a mapped file
  // can't be cut short there; natively writers can't be kept out (see MappedRead).
  // An empty file gives a mapping of size 0. Op "open" (a folder gives "is a directory", and
  // natively anything but a regular file "not a regular file"), then "map". The default refuses
  // (NotSupported).
  virtual Result<std::unique_ptr<MappedRead>> mapForReading(const std::string& path);
  // Creates the file `path`, or empties it, as openWrite(path, perm) does (its refusals and the
  // permission bits it gives), sets its size to `size` and maps it for reading and writing.
  // Natively the blocks are taken on the disk now (posix_fallocate, where the file system can),
  // so a full disk fails here ("write <path>: ...", NoSpace) rather than when a page is written;
  // Windows sets the end of the file, which takes them too. A file of size 0 is not mapped.
  // After a failure past the open the file is left empty. Ops "open", "write", "map". The
  // default refuses (NotSupported).
  virtual Result<std::unique_ptr<MappedWrite>> createMapped(const std::string& path, uint64_t size, uint32_t perm);
  // Whether calls may come from several threads at once (the real file systems: yes). The
  // default: no, so that a stand-in sees its calls one at a time and in a fixed order.
  virtual bool allowsThreads() const;
};

// The machine's real file system.
FileSystem& realFileSystem();

}  // namespace ht::platform
