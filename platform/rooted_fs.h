// RootedFileSystem: a FileSystem confined to the tree under one directory,
// held open by descriptor, so that no path it is given and no change made to
// the tree meanwhile can make it read or write outside.
//
// Paths are named as usual: an absolute path as it is, a relative one
// against `wd`, the working directory given at creation (the process's own
// working directory is never consulted, so a later chdir changes nothing).
// Cleaned, a path must be `root` or lie under it; any other path fails with
// "<op> <path>: outside <root>". The part below `root` is then resolved
// from the descriptor, never from `root` by name, with openat2 and
// RESOLVE_IN_ROOT: "." and ".." never climb above the root, and a symbolic
// link inside the tree is followed as if the root were the file-system root
// (an absolute target starts again at the root, a relative one from the
// link's directory). That is the reading platform/confined_join.h gives
// names; here it also holds at the moment of each system call, whatever
// is renamed or relinked in between.
//
// Directories (ReadDir, Stat, MkdirAll, SyncDir) are reached through links
// as above. Files (OpenWriteOnly, Create, ReadFile, Lstat, Readlink, Rename,
// Remove) are the final entry itself, never followed: their directory is
// resolved as above and the entry opened from it with O_NOFOLLOW, so a
// link there is refused ("too many levels of symbolic links") or, for
// Lstat, Readlink, Rename and Remove, handled as the link itself. ReadFile
// reads only regular files and opens without waiting, so a FIFO or device
// in the tree cannot block it: anything else fails "read <path>: not a
// regular file". MkdirAll reads the links on the way as the confined join
// does (dangling ones included, so it makes the directories the join
// names) and makes each missing directory with mkdirat on the descriptor of
// its parent, resolved inside the root at that moment.
//
// Error texts read as the POSIX file system's, "<op> <path>: <reason>", the
// path as given.
//
// Ownership: the file system owns a duplicate of the directory descriptor
// it is made from; the caller's descriptor stays the caller's.
//
// Thread-safety: as the POSIX file system, stateless apart from the
// descriptor, which is only read; any thread may call it.
#pragma once

#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/result.h"

namespace vantor::platform::fs {

// A file system confined to the directory open as `dirfd`, whose absolute,
// cleaned path is `root`; relative paths are read against `wd` (absolute).
// Fails only when the descriptor cannot be duplicated.
Result<std::unique_ptr<FileSystem>> NewRootedFileSystem(int dirfd, const std::string& root,
                                                        const std::string& wd);

}  // namespace vantor::platform::fs
