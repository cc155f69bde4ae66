/*
 * Implements the file system interface on POSIX calls, together with lexical path helpers.
 * PosixFileSystem opens descriptors and hands them to PosixFile, which owns them from then on, or
 * to ReadDirFd and ReadOpenFile, which close them before returning. The functions that take a
 * descriptor or directory descriptor also serve callers that do their own opening. Failures come
 * back as Error values built from errno, so errno is saved wherever a clean-up call could
 * overwrite it first. Default returns the one shared instance.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/posix_file.h"
#include "platform/rooted_fs.h"

namespace vantor::platform::fs {
namespace {

// Symlink can come out only if the mode was read without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW).
FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

DirEntry EntryOf(std::string name, const struct stat& st) {
  return DirEntry{std::move(name), TypeOf(st.st_mode), Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                  static_cast<int64_t>(st.st_size)};
}

// The part after the last slash: "a/b" gives "b", and a path that ends in a slash gives an empty
// name.
std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Built with Error::New, so Errno() is 0 for this error: no system call failed, the file is just
// of the wrong type.
Error NotRegular(const std::string& path, mode_t mode) {
  const char* what = "not a file";
  if (S_ISLNK(mode)) {
    what = "a symbolic link";
  } else if (S_ISDIR(mode)) {
    what = "a directory";
  } else if (S_ISFIFO(mode)) {
    what = "a named pipe";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    what = "a device";
  } else if (S_ISSOCK(mode)) {
    what = "a socket";
  }
  return Error::New("open " + path + ": not a regular file (" + what + ")");
}

// Owns the descriptor. fd_ is -1 once closed, which keeps Close and the destructor from closing it
// twice.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // An error from this close is lost; callers that need to know must call Close first.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // write may take only part of the data, so the loop goes on with the rest. After an error, the
  // part already written stays in the file.
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = RetryEintr([&] { return ::write(fd_, data.data(), data.size()); });
      if (n < 0) return Error::Sys("write", path_, errno);
      // Without this check a write that makes no progress would loop forever.
      if (n == 0) return Error::Sys("write", path_, EIO);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() override {
    if (RetryEintr([&] { return ::fsync(fd_); }) < 0) return Error::Sys("sync", path_, errno);
    return Error();
  }
  // Unlike fsync, fdatasync may leave out metadata that is not needed to read the data back, such
  // as the modification time.
  Error DataSync() override {
    if (RetryEintr([&] { return ::fdatasync(fd_); }) < 0) return Error::Sys("sync", path_, errno);
    return Error();
  }
  Error Truncate(int64_t size) override {
    if (RetryEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) < 0) {
      return Error::Sys("truncate", path_, errno);
    }
    // ftruncate does not move the file offset. After 100 bytes are written and the file is cut to
    // 40, the next Write would start at 100 and leave a gap of 60 zero bytes; the seek makes it
    // start at 40.
    if (::lseek(fd_, 0, SEEK_END) < 0) return Error::Sys("seek", path_, errno);
    return Error();
  }
  Result<int64_t> SeekEnd() override {
    off_t off = ::lseek(fd_, 0, SEEK_END);
    if (off < 0) return Error::Sys("seek", path_, errno);
    return static_cast<int64_t>(off);
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    // Cleared before the close, since the number may be reused by another open at once and must
    // not be closed again from here. A second Close finds -1 and succeeds.
    fd_ = -1;
    // close is not retried on EINTR: the descriptor is gone either way.
    if (::close(fd) < 0 && errno != EINTR) return Error::Sys("close", path_, errno);
    return Error();
  }
  const std::string& Path() const override { return path_; }
  // Reads until n bytes are in or the file ends, so a count below n means end of file: 10 bytes
  // asked at offset 95 of a 100-byte file give 5. pread leaves the file offset alone, so reads do
  // not disturb where Write continues.
  Result<size_t> ReadAt(int64_t off, char* dst, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = RetryEintr([&] { return ::pread(fd_, dst + got, n - got, static_cast<off_t>(off) + got); });
      if (r < 0) return Error::Sys("read", path_, errno);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  // Repeats partial writes as Write does, but at explicit positions, without moving the file
  // offset.
  Error WriteAt(int64_t off, std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = RetryEintr([&] {
        return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(off) + done);
      });
      if (n < 0) return Error::Sys("write", path_, errno);
      if (n == 0) return Error::Sys("write", path_, EIO);
      done += static_cast<size_t>(n);
    }
    return Error();
  }
  Result<FileInfo> Info() override {
    struct stat st {};
    if (::fstat(fd_, &st) < 0) return Error::Sys("stat", path_, errno);
    return FileInfo{TypeOf(st.st_mode), static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_nlink)};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

DirEntry EntryOfStat(std::string name, const struct stat& st) { return EntryOf(std::move(name), st); }

// Opens `name` relative to dirfd; `path` serves only for error texts and the File's Path().
// O_NOFOLLOW refuses a link in the last component only; links in directories before it are
// followed.
Result<std::unique_ptr<File>> OpenRegularAt(int dirfd, const char* name, const std::string& path,
                                            bool writable) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end;
  // the type check below refuses it before anything is read.
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = RetryEintr([&] { return ::openat(dirfd, name, flags); });
  if (fd < 0) {
    // Saved because the fstatat below may change errno.
    int e = errno;
    struct stat st {};
    // A link refused by O_NOFOLLOW (ELOOP), or a FIFO without a reader
    // refused a write open (ENXIO), or a directory opened for writing
    // (EISDIR): say what it is.
    if ((e == ELOOP || e == ENXIO || e == EISDIR) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
      return NotRegular(path, st.st_mode);
    }
    return Error::Sys("open", path, e);
  }
  // The type is taken from the open descriptor, not from the name, so it describes the file that
  // was opened even if the name has been replaced since.
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path, st.st_mode);
  }
  // Regular files ignore O_NONBLOCK, but clear it all the same.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return std::unique_ptr<File>(new PosixFile(fd, path));
}

// The returned file owns fd and closes it.
std::unique_ptr<File> NewPosixFile(int fd, std::string path) {
  return std::unique_ptr<File>(new PosixFile(fd, std::move(path)));
}

// Takes over fd whatever the outcome. If fdopendir fails, fd is still ours to close; once it
// succeeds, fd belongs to dir and closedir closes it.
Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys("fdopendir", path, e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, as the fstatat in the last round may have set it.
    errno = 0;
    dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return Error::Sys("readdirent", path, e);
      }
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up in the open directory, so a rename of the directory meanwhile does no
    // harm. Links are described themselves, not their targets.
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) continue;  // vanished between listing and stat
      int e = errno;
      ::closedir(dir);
      // Error path, taken at most once: the temporary does not matter.
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation)
      return Error::Sys("lstat", path + "/" + name, e);
    }
    out.push_back(EntryOf(std::move(name), st));
  }
  ::closedir(dir);
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Reads from the current offset to the end and closes fd on success and failure alike.
Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  struct stat st {};
  std::string data;
  // The size is only a hint to save reallocations: if fstat fails, or the file grows or reports
  // size 0, the loop still reads to the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    // Read straight into the string while its reserved storage has room;
    // once it is full (usually: the whole file is in), probe for more
    // through the stack chunk, so that the read that only finds the end of
    // the file does not grow the string.
    size_t room = data.capacity() - data.size();
    ssize_t n = 0;
    if (room > 0) {
      size_t old = data.size();
      // Growing within the capacity does not reallocate. The second resize cuts the string back to
      // what was read; on an error n is -1, which max turns into 0, so the old size returns.
      data.resize(old + room);
      n = RetryEintr([&] { return ::read(fd, data.data() + old, room); });
      data.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    } else {
      n = RetryEintr([&] { return ::read(fd, chunk, sizeof chunk); });
      if (n > 0) data.append(chunk, static_cast<size_t>(n));
    }
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::Sys("read", path, e);
    }
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

namespace {

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Error::Sys("open", path, errno);
    return ReadDirFd(fd, path);
  }

  Result<DirEntry> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return Error::Sys("lstat", path, errno);
    return EntryOf(BaseName(path), st);
  }

  Result<DirEntry> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return Error::Sys("stat", path, errno);
    return EntryOf(BaseName(path), st);
  }

  // Makes missing parents first, by recursion: for "a/b/c" with only "a" present, it makes "a/b",
  // then "a/b/c". The given mode applies to each directory made, less the umask. stat follows
  // links, so a link to a directory counts as one.
  Error MkdirAll(const std::string& path, mode_t mode) override {
    struct stat st {};
    // If stat fails for whatever reason, the code goes on, and the mkdir below reports the error
    // that matters.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error();
      return Error::Sys("mkdir", path, ENOTDIR);
    }
    std::string parent = Dir(path);
    // Dir ends at "." or "/", which are not made here; the test against path itself guards against
    // endless recursion.
    if (parent != path && parent != "." && parent != "/") {
      if (Error err = MkdirAll(parent, mode); !err.ok()) return err;
    }
    if (::mkdir(path.c_str(), mode) < 0) {
      int e = errno;
      // Someone else may have made it meanwhile.
      if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
      return Error::Sys("mkdir", path, e);
    }
    return Error();
  }

  // Neither creates nor truncates. The offset starts at 0, so a caller that wants to append must
  // call SeekEnd first, or it overwrites the beginning.
  Result<std::unique_ptr<File>> OpenWriteOnly(const std::string& path) override {
    int fd = RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
    if (fd < 0) return Error::Sys("open", path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  // Empties a file that exists, whose permissions stay as they were; mode applies to a new one
  // only. A symbolic link as the last component is refused, not followed.
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override {
    int fd = RetryEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0) return Error::Sys("open", path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, bool writable) override {
    return OpenRegularAt(AT_FDCWD, path.c_str(), path, writable);
  }

  // Follows links and does not check the file type, unlike OpenRegular.
  Result<std::string> ReadFile(const std::string& path) override {
    int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Error::Sys("open", path, errno);
    return ReadOpenFile(fd, path);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) < 0) {
      return Error::Sys("rename", from + " " + to, errno);
    }
    return Error();
  }

  // Removes a file or an empty directory. unlink on a directory fails with EISDIR on Linux and
  // EPERM under POSIX, and then rmdir is tried.
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Error();
    int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Error();
      // ENOTDIR means the path was no directory after all, so the error of unlink is the real one.
      // Others, such as ENOTEMPTY, tell more and replace it.
      if (errno != ENOTDIR) e = errno;
    }
    return Error::Sys("remove", path, e);
  }

  // Syncing the directory makes its entries durable, such as a file just created or renamed in it;
  // syncing the file alone need not do that.
  Error SyncDir(const std::string& path) override {
    int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Error::Sys("open", path, errno);
    int rc = RetryEintr([&] { return ::fsync(fd); });
    // Read before the close, which may change errno.
    int e = errno;
    ::close(fd);
    if (rc < 0) return Error::Sys("sync", path, e);
    return Error();
  }

  Result<std::string> Getwd() override {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Error::Sys("getwd", "", errno);
    return std::string(buf);
  }

  Result<std::unique_ptr<FileSystem>> Confine(int dirfd, const std::string& root,
                                              const std::string& wd) override {
    return NewRootedFileSystem(dirfd, root, wd);
  }

  Result<std::string> Readlink(const std::string& path) override {
    // readlink truncates silently, so grow the buffer until the target fits
    // with room to spare.
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return Error::Sys("readlink", path, errno);
      // A result that fills the buffer may have been cut. A target of exactly 256 bytes fills the
      // first buffer, so it is read again with 512 and then accepted.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

// The bodies from here to Confine are defaults for implementations that do not support an
// operation: they fail with EINVAL.
Result<size_t> File::ReadAt(int64_t, char*, size_t) { return Error::Sys("read", Path(), EINVAL); }

Result<FileInfo> File::Info() { return Error::Sys("stat", Path(), EINVAL); }

Error File::WriteAt(int64_t, std::string_view) { return Error::Sys("write", Path(), EINVAL); }

Result<std::unique_ptr<File>> FileSystem::OpenRegular(const std::string& path, bool) {
  return Error::Sys("open", path, EINVAL);
}

Result<std::string> FileSystem::Readlink(const std::string& path) {
  return Error::Sys("readlink", path, EINVAL);
}

// Gives a null pointer, not an error, so callers must test the pointer as well as the Result.
Result<std::unique_ptr<FileSystem>> FileSystem::Confine(int, const std::string&, const std::string&) {
  return std::unique_ptr<FileSystem>();
}

FileSystem& Default() {
  // Left alive on purpose at exit, so that destructors of other static objects can still use it.
  static PosixFileSystem* fs = new PosixFileSystem;  // never destroyed
  return *fs;
}

// Works on the text alone: "/a/./b//../c" gives "/a/c", and an empty path gives ".". Since links
// are not looked up, "link/.." becomes "." even where the link leads elsewhere.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  // Views into path, so they are valid only as long as its characters are.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel, a relative path keeps it ("../../x" stays), while a rooted one drops it ("/../x"
      // gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An empty side is left out, and two empty ones give an empty string, not ".". An absolute b does
// not replace a: "/a" and "/b" give "/a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

// Keeps the slash while cutting, so that "/x" gives "/" and not an empty path. "a/b" gives "a",
// "x" gives ".", and "a/b/" gives "a/b".
std::string Dir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(path.substr(0, pos + 1));
}

// Asks fs for the working directory only if path is relative, so an absolute path cannot fail. An
// empty path gives the working directory itself.
Result<std::string> Abs(std::string_view path, FileSystem& fs) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  Result<std::string> wd = fs.Getwd();
  if (!wd) return wd.error();
  return Join(*wd, path);
}

}  // namespace vantor::platform::fs
