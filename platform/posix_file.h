// Pieces of the POSIX file layer shared by the file systems built on it
// (fs.cc and rooted_fs.cc); not for the library's other modules.
//
// Thread-safety: the functions are stateless.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace vantor::platform::fs {

// Calls f until it returns something other than "negative with errno EINTR".
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The entry `name` described by `st`.
DirEntry EntryOfStat(std::string name, const struct stat& st);
// A File that owns the open descriptor `fd`; `path` is what its errors name.
std::unique_ptr<File> NewPosixFile(int fd, std::string path);
// The entries of the directory open as `fd`, as FileSystem::ReadDir returns
// them; takes over `fd` and closes it. Errors name `path`.
Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path);
// Opens the existing entry `name` of the directory `dirfd` (AT_FDCWD: the
// working directory) as FileSystem::OpenRegular does: without following a
// final link or waiting, a regular file only. Errors name `path`.
Result<std::unique_ptr<File>> OpenRegularAt(int dirfd, const char* name, const std::string& path,
                                            bool writable);
// The whole contents of the file open as `fd`, as FileSystem::ReadFile
// returns them; takes over `fd` and closes it. Errors name `path`.
Result<std::string> ReadOpenFile(int fd, const std::string& path);

}  // namespace vantor::platform::fs
