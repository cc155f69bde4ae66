// The file layer: every system call the library makes on files goes through
// a FileSystem, so tests can substitute one that fails on purpose
// (tests/support/fault_fs.h); layers that change only a few calls derive
// from the forwarding base in fs_wrapper.h. The POSIX implementation retries
// EINTR and turns errno into an Error in one place; its texts read
// "<op> <path>: <reason>", as in
// "open /x/y: no such file or directory".
//
// Thread-safety: the POSIX FileSystem is stateless and may be used from any
// thread. A File is used by one thread at a time, except that ReadAt and
// Info may be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "platform/time.h"

namespace vantor::platform::fs {

enum class FileType { Regular, Directory, Symlink, Other };

// One directory entry, described without following a symbolic link.
struct DirEntry {
  std::string name;
  FileType type = FileType::Other;
  Time mod_time;
  // Size in bytes (of the link itself for a symbolic link).
  int64_t size = 0;
  bool IsDir() const { return type == FileType::Directory; }
};

// What an open file is, as fstat describes it.
struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;
  // The number of names the file has; 0 once every name was removed.
  uint64_t links = 0;
};

// An open file.
class File {
 public:
  virtual ~File() = default;
  // Writes all of `data` (looping over short writes); on failure some prefix
  // of it may have reached the file.
  virtual Error Write(std::string_view data) = 0;
  // Flushes data and metadata (fsync).
  virtual Error Sync() = 0;
  // Flushes data and the metadata needed to read it back, such as the size
  // (fdatasync).
  virtual Error DataSync() = 0;
  // Cuts or extends the file to `size` bytes and positions it at the end.
  virtual Error Truncate(int64_t size) = 0;
  // Positions the file at its end and returns the resulting offset.
  virtual Result<int64_t> SeekEnd() = 0;
  // Closes the file. Calling Close again, or destroying an open File, is
  // allowed; a destroyed File closes its descriptor and ignores the result.
  virtual Error Close() = 0;
  virtual const std::string& Path() const = 0;
  // Reads up to `n` bytes at offset `off` into `dst` without moving the
  // file's position (pread, looping over short reads); fewer than `n` only
  // at the end of the file. Files that cannot keep this default, which
  // fails with EINVAL.
  virtual Result<size_t> ReadAt(int64_t off, char* dst, size_t n);
  // Writes all of `data` at offset `off` without moving the file's position
  // (pwrite, looping over short writes); on failure some prefix of it may
  // have reached the file. Files that cannot keep this default, which fails
  // with EINVAL.
  virtual Error WriteAt(int64_t off, std::string_view data);
  // Describes the open file (fstat). The default fails with EINVAL. The log
  // reads its segments with ReadAt and checks after each append that its
  // file still has a name with Info, so a file layer the log is to use
  // implements both, and FileSystem::OpenRegular.
  virtual Result<FileInfo> Info();
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Every entry of the directory except "." and "..", in ascending byte
  // order of names.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Describes `path` without following a final symbolic link.
  virtual Result<DirEntry> Lstat(const std::string& path) = 0;
  // Describes `path`, following symbolic links.
  virtual Result<DirEntry> Stat(const std::string& path) = 0;
  // Creates `path` and every missing parent with `mode` (under the umask).
  // An existing directory is accepted unchanged.
  virtual Error MkdirAll(const std::string& path, mode_t mode) = 0;
  // Opens an existing file write-only, without creating or truncating it.
  virtual Result<std::unique_ptr<File>> OpenWriteOnly(const std::string& path) = 0;
  // Creates or truncates `path`, open for reading and writing, with `mode`.
  // A final symbolic link is not followed: the call fails with ELOOP.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) = 0;
  // Opens an existing regular file for reading, and for writing too when
  // `writable`, without following a final symbolic link and without
  // waiting (a FIFO with no writer does not block the open). Anything but a
  // regular file is refused before any byte is read, with the error
  // "open <path>: not a regular file (<what it is>)". The default fails with
  // EINVAL.
  virtual Result<std::unique_ptr<File>> OpenRegular(const std::string& path, bool writable);
  // The whole contents of a file.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Renames `from` to `to`, replacing `to` if it exists.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty directory.
  virtual Error Remove(const std::string& path) = 0;
  // Makes the names in a directory durable (fsync of the directory).
  virtual Error SyncDir(const std::string& path) = 0;
  // The current working directory.
  virtual Result<std::string> Getwd() = 0;
  // The target of the symbolic link `path`, as stored in the link. File
  // systems that know no links keep this default, which fails with EINVAL
  // ("not a link"), as readlink does on anything but a link.
  virtual Result<std::string> Readlink(const std::string& path);
  // A file system for the tree under the open directory `dirfd` (absolute
  // path `root`) that never leaves it: see platform/rooted_fs.h, whose
  // NewRootedFileSystem the POSIX file system returns; relative paths are
  // read against `wd`. The descriptor stays the caller's (the result holds
  // a duplicate). File systems that cannot confine themselves keep this
  // default, which returns nullptr: the caller then goes on using this one.
  virtual Result<std::unique_ptr<FileSystem>> Confine(int dirfd, const std::string& root,
                                                      const std::string& wd);
};

// The process's POSIX file system.
FileSystem& Default();

// Lexical path cleaning: repeated "/" collapsed, "." elements dropped, ".."
// elements resolved against the element before them (and dropped at the
// root), no trailing "/". "" cleans to ".".
std::string Clean(std::string_view path);
// Join of two elements with one "/" between them, then Clean. An empty
// element is left out.
std::string Join(std::string_view a, std::string_view b);
// The directory part of a path (everything before the last element), cleaned.
std::string Dir(std::string_view path);
// `path` made absolute against the working directory of `fs`, and cleaned.
Result<std::string> Abs(std::string_view path, FileSystem& fs = Default());

}  // namespace vantor::platform::fs
