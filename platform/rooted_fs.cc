#include "platform/rooted_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/confined_join.h"
#include "platform/posix_file.h"

namespace vantor::platform::fs {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class RootedFileSystem final : public FileSystem {
 public:
  RootedFileSystem(int root_fd, std::string root, std::string wd)
      : root_fd_(root_fd), root_(std::move(root)), wd_(std::move(wd)) {}
  ~RootedFileSystem() override { ::close(root_fd_); }
  RootedFileSystem(const RootedFileSystem&) = delete;
  RootedFileSystem& operator=(const RootedFileSystem&) = delete;

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    Result<Fd> fd = resolve("open", path, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    return ReadDirFd(fd->release(), path);
  }

  Result<DirEntry> Lstat(const std::string& path) override {
    Result<Entry> e = entry("lstat", path);
    if (!e) return e.error();
    struct stat st {};
    if (::fstatat(e->dir(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) < 0) {
      return Error::Sys("lstat", path, errno);
    }
    return EntryOfStat(baseName(path), st);
  }

  Result<DirEntry> Stat(const std::string& path) override {
    Result<Fd> fd = resolve("stat", path, O_PATH);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) < 0) return Error::Sys("stat", path, errno);
    return EntryOfStat(baseName(path), st);
  }

  Error MkdirAll(const std::string& path, mode_t mode) override {
    Result<std::string> rel = inside("mkdir", path);
    if (!rel) return rel.error();
    // Links on the way, dangling ones included, are read as the confined
    // join reads them, so the directories are made where the join says.
    Result<std::string> joined = ConfinedJoin(root_, *rel, *this);
    if (!joined) return joined.error();
    Result<std::string> resolved = inside("mkdir", *joined);
    if (!resolved) return resolved.error();
    // Each step resolves the directory so far from the root and makes the
    // next component in it when missing, so every directory made lies in a
    // directory resolved inside the root at that moment.
    Fd parent;  // -1: the root itself
    std::string sofar;
    size_t at = 0;
    while (at < resolved->size()) {
      size_t end = resolved->find('/', at);
      if (end == std::string::npos) end = resolved->size();
      std::string comp = resolved->substr(at, end - at);
      at = end + 1;
      if (!sofar.empty()) sofar.push_back('/');
      sofar.append(comp);
      const std::string shown = Join(root_, sofar);
      Result<Fd> dir = openInRoot(sofar, O_PATH | O_DIRECTORY);
      if (!dir && dir.error().Errno() == ENOENT) {
        int in = parent.get() >= 0 ? parent.get() : root_fd_;
        if (::mkdirat(in, comp.c_str(), mode) < 0 && errno != EEXIST)
          return Error::Sys("mkdir", shown, errno);
        dir = openInRoot(sofar, O_PATH | O_DIRECTORY);
      }
      if (!dir) return Error::Sys("mkdir", shown, dir.error().Errno());
      parent = std::move(*dir);
    }
    return Error();
  }

  Result<std::unique_ptr<File>> OpenWriteOnly(const std::string& path) override {
    return openFile(path, O_WRONLY, 0);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override {
    return openFile(path, O_RDWR | O_CREAT | O_TRUNC, mode);
  }

  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, bool writable) override {
    Result<Entry> e = entry("open", path);
    if (!e) return e.error();
    return OpenRegularAt(e->dir(), e->name.empty() ? "." : e->name.c_str(), path, writable);
  }

  Result<std::string> ReadFile(const std::string& path) override {
    Result<Entry> e = entry("open", path);
    if (!e) return e.error();
    // Without waiting, so that a FIFO cannot hold the open up; the file is
    // checked to be a regular one before anything is read.
    Fd fd(RetryEintr(
        [&] { return ::openat(e->dir(), e->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
    if (fd.get() < 0) return Error::Sys("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return Error::Sys("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return Error::Sys("fcntl", path, errno);
    }
    return ReadOpenFile(fd.release(), path);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    const std::string both = from + " " + to;
    Result<Entry> a = entry("rename", from);
    if (!a) return Error::Sys("rename", both, a.error().Errno());
    Result<Entry> b = entry("rename", to);
    if (!b) return Error::Sys("rename", both, b.error().Errno());
    if (::renameat(a->dir(), a->name.c_str(), b->dir(), b->name.c_str()) < 0) {
      return Error::Sys("rename", both, errno);
    }
    return Error();
  }

  Error Remove(const std::string& path) override {
    Result<Entry> e = entry("remove", path);
    if (!e) return e.error();
    if (::unlinkat(e->dir(), e->name.c_str(), 0) == 0) return Error();
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::unlinkat(e->dir(), e->name.c_str(), AT_REMOVEDIR) == 0) return Error();
      if (errno != ENOTDIR) err = errno;
    }
    return Error::Sys("remove", path, err);
  }

  Error SyncDir(const std::string& path) override {
    Result<Fd> fd = resolve("open", path, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    if (RetryEintr([&] { return ::fsync(fd->get()); }) < 0) return Error::Sys("sync", path, errno);
    return Error();
  }

  Result<std::string> Getwd() override { return wd_; }

  Result<std::string> Readlink(const std::string& path) override {
    Result<Entry> e = entry("readlink", path);
    if (!e) return e.error();
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(e->dir(), e->name.c_str(), buf.data(), buf.size());
      if (n < 0) return Error::Sys("readlink", path, errno);
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

 private:
  // A final entry: the descriptor of its resolved directory and its name in
  // it. The root itself is "" in the root's own descriptor (for the *at
  // calls that take AT_EMPTY_PATH) or "." (for the others, which then fail
  // as on any directory).
  struct Entry {
    Fd parent;  // -1: the root
    int root_fd = -1;
    std::string name;
    int dir() const { return parent.get() >= 0 ? parent.get() : root_fd; }
  };

  static std::string baseName(const std::string& path) {
    std::string clean = Clean(path);
    size_t pos = clean.find_last_of('/');
    return pos == std::string::npos ? clean : clean.substr(pos + 1);
  }

  // The part of `path` below the root ("" for the root itself), or the
  // error of `op` for a path outside it.
  Result<std::string> inside(const char* op, const std::string& path) const {
    std::string abs = !path.empty() && path.front() == '/' ? Clean(path) : Join(wd_, path);
    if (abs == root_) return std::string();
    if (root_ == "/") return abs.substr(1);
    if (abs.size() > root_.size() && abs.compare(0, root_.size(), root_) == 0 && abs[root_.size()] == '/') {
      return abs.substr(root_.size() + 1);
    }
    return Error::New(std::string(op) + " " + path + ": outside " + root_);
  }

  // openat2 from the root descriptor, resolving in the root. The kernel
  // asks for a retry (EAGAIN) when a rename elsewhere races a ".." walk.
  Result<Fd> openInRoot(const std::string& rel, uint64_t flags, mode_t mode = 0) const {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, root_fd_, p, &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
      return Error::Sys("open", rel, errno);
    }
  }

  // The directory `path` names, opened with `flags`.
  Result<Fd> resolve(const char* op, const std::string& path, uint64_t flags) const {
    Result<std::string> rel = inside(op, path);
    if (!rel) return rel.error();
    Result<Fd> fd = openInRoot(*rel, flags);
    if (!fd) return Error::Sys(op, path, fd.error().Errno());
    return fd;
  }

  // The directory holding the final entry of `path`, resolved in the root,
  // and the entry's name.
  Result<Entry> entry(const char* op, const std::string& path) const {
    Result<std::string> rel = inside(op, path);
    if (!rel) return rel.error();
    Entry e;
    e.root_fd = root_fd_;
    if (rel->empty()) {
      e.name = "";
      return e;
    }
    size_t slash = rel->find_last_of('/');
    if (slash == std::string::npos) {
      e.name = *rel;
      return e;
    }
    Result<Fd> dir = openInRoot(rel->substr(0, slash), O_PATH | O_DIRECTORY);
    if (!dir) return Error::Sys(op, path, dir.error().Errno());
    e.parent = std::move(*dir);
    e.name = rel->substr(slash + 1);
    return e;
  }

  Result<std::unique_ptr<File>> openFile(const std::string& path, int flags, mode_t mode) const {
    Result<Entry> e = entry("open", path);
    if (!e) return e.error();
    const char* name = e->name.empty() ? "." : e->name.c_str();
    int fd = RetryEintr([&] { return ::openat(e->dir(), name, flags | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd < 0) return Error::Sys("open", path, errno);
    return NewPosixFile(fd, path);
  }

  const int root_fd_;
  const std::string root_;
  const std::string wd_;
};

}  // namespace

Result<std::unique_ptr<FileSystem>> NewRootedFileSystem(int dirfd, const std::string& root,
                                                        const std::string& wd) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("dup", root, errno);
  return std::unique_ptr<FileSystem>(new RootedFileSystem(fd, Clean(root), Clean(wd)));
}

}  // namespace vantor::platform::fs
