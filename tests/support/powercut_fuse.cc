#include "tests/support/powercut_fuse.h"

#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantor::testing {

using platform::Error;

namespace {

constexpr int64_t kSector = 512;

// A file's state since its last sync, by inode.
struct Node {
  int64_t synced = 0;  // bytes durable
  // Sectors (by index) below `synced` that unsynced calls changed, with
  // the bytes they held at the last sync.
  std::map<int64_t, std::string> old;
};

using Entries = std::map<std::string, ino_t>;

std::string Rel(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) return ".";
  return path[0] == '/' ? std::string(path + 1) : std::string(path);
}

std::string Parent(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// The entries of the open directory `fd` (which stays open), by name.
Entries List(int fd) {
  Entries out;
  int dup = ::dup(fd);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) out[e->d_name] = st.st_ino;
  }
  ::closedir(d);
  return out;
}

Error Sys(const char* op, const std::string& path) { return Error::Sys(op, path, errno); }

}  // namespace

struct PowerCutFs::Impl {
  std::string backing, grave, stage, mountpoint;
  int root = -1;      // the backing directory
  int grave_fd = -1;  // where removed and replaced nodes wait for the cut
  ino_t root_ino = 0;
  struct fuse* fuse = nullptr;
  std::thread loop;
  bool mounted = false;
  dev_t conn = 0;  // the mount's device: its minor number names the connection

  mutable std::mutex mu;
  std::condition_variable cv;
  bool frozen = false;
  bool dead = false;  // the cut began: stopped calls fail
  bool loop_done = false;
  int64_t freeze_at = -1;
  int64_t calls = 0;
  std::unordered_map<ino_t, Node> nodes;
  // The durable entries of each directory changed since its last fsync.
  std::unordered_map<ino_t, Entries> snaps;
  // Renames from one directory to another that await the sync of both:
  // until then the cut undoes them whole.
  struct Moved {
    ino_t node, from_dir, to_dir;
    std::string from_name, to_name;
    bool from_synced = false, to_synced = false;
  };
  std::vector<Moved> moved;
  std::unordered_map<uint64_t, bool> open_sync;  // open files: written O_SYNC/O_DSYNC
  std::set<int> fds;                             // every descriptor the calls hold open
  uint64_t grave_seq = 0;

  static Impl& Self() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

  // Holds the lock for one call; ok is false when the call must fail
  // because the file system froze before it.
  struct Call {
    std::unique_lock<std::mutex> lock;
    bool ok = true;
    explicit Call(Impl& s) : lock(s.mu) {
      if (s.freeze_at >= 0 && s.calls >= s.freeze_at) s.frozen = true;
      if (s.frozen) {
        s.cv.notify_all();
        s.cv.wait(lock, [&] { return s.dead; });
        ok = false;
        return;
      }
      ++s.calls;
    }
  };

  // Takes the durable entries of the directory `rel` before its first
  // change since its last sync.
  void BeforeDirChange(const std::string& rel) {
    struct stat st;
    if (::fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (snaps.count(st.st_ino) != 0) return;
    int fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    snaps[st.st_ino] = List(fd);
    ::close(fd);
  }

  Node* Track(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    auto [it, fresh] = nodes.try_emplace(st.st_ino);
    if (fresh) it->second.synced = st.st_size;  // durable as found
    return &it->second;
  }
  // Keeps the durable bytes of sectors in [from, to) before they change.
  void KeepOld(int fd, Node& n, int64_t from, int64_t to) {
    to = std::min(to, n.synced);
    if (from >= to) return;
    for (int64_t sec = from / kSector; sec * kSector < to; ++sec) {
      if (n.old.count(sec) != 0) continue;
      int64_t len = std::min(kSector, n.synced - sec * kSector);
      std::string buf(static_cast<size_t>(len), '\0');
      ssize_t got = ::pread(fd, buf.data(), buf.size(), sec * kSector);
      buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
      n.old[sec] = std::move(buf);
    }
  }
  void BeforeWrite(int fd, int64_t off, int64_t len) {
    if (Node* n = Track(fd)) KeepOld(fd, *n, off, off + len);
  }
  void BeforeTruncate(int fd, int64_t size) {
    if (Node* n = Track(fd)) KeepOld(fd, *n, size, n->synced);
  }
  void Synced(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    Node& n = nodes[st.st_ino];
    n.synced = st.st_size;
    n.old.clear();
  }

  // Moves `rel` out of the tree, keeping the node for the cut.
  int ToGrave(const std::string& rel) {
    std::string name = std::to_string(++grave_seq);
    if (::renameat(root, rel.c_str(), grave_fd, name.c_str()) != 0) return -errno;
    return 0;
  }
  // Drops the removed nodes no durable entry names any more.
  void CollectGrave() {
    std::unordered_set<ino_t> named;
    for (const auto& [dir, entries] : snaps) {
      for (const auto& [name, ino] : entries) named.insert(ino);
    }
    for (const Moved& m : moved) named.insert(m.node);
    for (const auto& [name, ino] : List(grave_fd)) {
      if (named.count(ino) != 0) continue;
      struct stat st;
      if (::fstatat(grave_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool dir = S_ISDIR(st.st_mode);
      if (::unlinkat(grave_fd, name.c_str(), dir ? AT_REMOVEDIR : 0) == 0 && (dir || st.st_nlink <= 1)) {
        nodes.erase(ino);
      }
    }
  }

  Error Rebuild(uint64_t seed);

  // ---- the calls ----
  static void* Init(fuse_conn_info* /*conn*/, fuse_config* cfg) {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;  // removal is ours (the grave), never a hidden rename
    cfg->nullpath_ok = 1;
    cfg->direct_io = 1;  // every read and write reaches us as made
    return fuse_get_context()->private_data;
  }
  static int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int r = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st)
                          : ::fstatat(s.root, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
  }
  static int Readlink(const char* path, char* buf, size_t size) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    if (size == 0) return -EINVAL;
    ssize_t n = ::readlinkat(s.root, Rel(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
  }
  static int Mkdir(const char* path, mode_t mode) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    std::string rel = Rel(path);
    s.BeforeDirChange(Parent(rel));
    return ::mkdirat(s.root, rel.c_str(), mode) == 0 ? 0 : -errno;
  }
  static int Unlink(const char* path) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    std::string rel = Rel(path);
    struct stat st;
    if (::fstatat(s.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    s.BeforeDirChange(Parent(rel));
    return s.ToGrave(rel);
  }
  static bool Empty(int root, const std::string& rel) {
    int fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool empty = List(fd).empty();
    ::close(fd);
    return empty;
  }
  static int Rmdir(const char* path) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    std::string rel = Rel(path);
    struct stat st;
    if (::fstatat(s.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    if (!Empty(s.root, rel)) return -ENOTEMPTY;
    s.BeforeDirChange(Parent(rel));
    return s.ToGrave(rel);
  }
  static int Symlink(const char* target, const char* path) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    std::string rel = Rel(path);
    s.BeforeDirChange(Parent(rel));
    return ::symlinkat(target, s.root, rel.c_str()) == 0 ? 0 : -errno;
  }
  static int Rename(const char* from, const char* to, unsigned int flags) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    if (flags != 0) return -EINVAL;
    std::string a = Rel(from), b = Rel(to);
    struct stat sa, sb;
    if (::fstatat(s.root, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    bool replaces = ::fstatat(s.root, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces) {
      if (sa.st_ino == sb.st_ino) return 0;
      if (S_ISDIR(sa.st_mode) && !S_ISDIR(sb.st_mode)) return -ENOTDIR;
      if (!S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode)) return -EISDIR;
      if (S_ISDIR(sb.st_mode) && !Empty(s.root, b)) return -ENOTEMPTY;
    }
    if (S_ISDIR(sa.st_mode) && b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/') {
      return -EINVAL;
    }
    s.BeforeDirChange(Parent(a));
    s.BeforeDirChange(Parent(b));
    struct stat da, db;
    if (::fstatat(s.root, Parent(a).c_str(), &da, 0) != 0 ||
        ::fstatat(s.root, Parent(b).c_str(), &db, 0) != 0) {
      return -errno;
    }
    if (replaces) {
      if (int r = s.ToGrave(b); r != 0) return r;
    }
    if (::renameat(s.root, a.c_str(), s.root, b.c_str()) != 0) return -errno;
    if (da.st_ino != db.st_ino) {
      auto base = [](const std::string& rel) { return rel.substr(rel.rfind('/') + 1); };
      s.moved.push_back({sa.st_ino, da.st_ino, db.st_ino, base(a), base(b)});
    }
    return 0;
  }
  static int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int r = fi != nullptr ? ::fchmod(static_cast<int>(fi->fh), mode)
                          : ::fchmodat(s.root, Rel(path).c_str(), mode, 0);
    return r == 0 ? 0 : -errno;
  }
  static int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int r = fi != nullptr ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                          : ::fchownat(s.root, Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
  }
  static int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd =
        fi != nullptr ? static_cast<int>(fi->fh) : ::openat(s.root, Rel(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    s.BeforeTruncate(fd, size);
    int r = ::ftruncate(fd, size) == 0 ? 0 : -errno;
    if (fi == nullptr) ::close(fd);
    return r;
  }
  // The flags a backing descriptor is opened with: readable too (old bytes
  // are read before they are overwritten), positions always from the call.
  static int BackingFlags(int flags) {
    flags &= ~(O_TRUNC | O_CREAT | O_EXCL | O_APPEND | O_NOCTTY);
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags | O_CLOEXEC;
  }
  int Opened(int fd, int flags, bool trunc, fuse_file_info* fi) {
    if (trunc) {
      BeforeTruncate(fd, 0);
      if (::ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
      }
    }
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    fds.insert(fd);
    open_sync[fi->fh] = (flags & O_DSYNC) != 0;
    return 0;
  }
  static int Open(const char* path, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd = ::openat(s.root, Rel(path).c_str(), BackingFlags(fi->flags));
    if (fd < 0) return -errno;
    return s.Opened(fd, fi->flags, (fi->flags & O_TRUNC) != 0, fi);
  }
  static int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    std::string rel = Rel(path);
    struct stat st;
    bool exists = ::fstatat(s.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && (fi->flags & O_EXCL) != 0) return -EEXIST;
    if (!exists) s.BeforeDirChange(Parent(rel));
    int fd = ::openat(s.root, rel.c_str(), BackingFlags(fi->flags) | O_CREAT, mode);
    if (fd < 0) return -errno;
    return s.Opened(fd, fi->flags, exists && (fi->flags & O_TRUNC) != 0, fi);
  }
  static int Read(const char* /*path*/, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(static_cast<int>(fi->fh), buf + done, size - done, off + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
  }
  static int Write(const char* /*path*/, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd = static_cast<int>(fi->fh);
    s.BeforeWrite(fd, off, static_cast<int64_t>(size));
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd, buf + done, size - done, off + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      done += static_cast<size_t>(n);
    }
    if (s.open_sync[fi->fh]) s.Synced(fd);
    return static_cast<int>(done);
  }
  static int Statfs(const char* /*path*/, struct statvfs* st) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    return ::fstatvfs(s.root, st) == 0 ? 0 : -errno;
  }
  static int Release(const char* /*path*/, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return 0;  // the cut closes it
    s.open_sync.erase(fi->fh);
    s.fds.erase(static_cast<int>(fi->fh));
    ::close(static_cast<int>(fi->fh));
    return 0;
  }
  // Syncs are recorded, not passed on: what the backing directory's own
  // disk keeps is not what is tested, and the cut decides what survives.
  static int Fsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    s.Synced(static_cast<int>(fi->fh));
    return 0;
  }
  static int Opendir(const char* path, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd = ::openat(s.root, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    s.fds.insert(fd);
    return 0;
  }
  static int Readdir(const char* /*path*/, void* buf, fuse_fill_dir_t fill, off_t /*off*/, fuse_file_info* fi,
                     fuse_readdir_flags /*flags*/) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd = ::dup(static_cast<int>(fi->fh));
    if (fd < 0) return -errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      st.st_ino = e->d_ino;
      st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
      if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(d);
    return 0;
  }
  static int Releasedir(const char* /*path*/, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return 0;
    s.fds.erase(static_cast<int>(fi->fh));
    ::close(static_cast<int>(fi->fh));
    return 0;
  }
  static int Fsyncdir(const char* /*path*/, int /*datasync*/, fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int fd = static_cast<int>(fi->fh);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    s.snaps.erase(st.st_ino);
    for (Moved& m : s.moved) {
      if (m.from_dir == st.st_ino) m.from_synced = true;
      if (m.to_dir == st.st_ino) m.to_synced = true;
    }
    std::erase_if(s.moved, [](const Moved& m) { return m.from_synced && m.to_synced; });
    s.CollectGrave();
    return 0;
  }
  static int Utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    Impl& s = Self();
    Call c(s);
    if (!c.ok) return -EIO;
    int r = fi != nullptr ? ::futimens(static_cast<int>(fi->fh), tv)
                          : ::utimensat(s.root, Rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
  }

  static fuse_operations Ops() {
    fuse_operations o{};
    o.init = Init;
    o.getattr = Getattr;
    o.readlink = Readlink;
    o.mkdir = Mkdir;
    o.unlink = Unlink;
    o.rmdir = Rmdir;
    o.symlink = Symlink;
    o.rename = Rename;
    o.chmod = Chmod;
    o.chown = Chown;
    o.truncate = Truncate;
    o.open = Open;
    o.create = Create;
    o.read = Read;
    o.write = Write;
    o.statfs = Statfs;
    o.release = Release;
    o.fsync = Fsync;
    o.opendir = Opendir;
    o.readdir = Readdir;
    o.releasedir = Releasedir;
    o.fsyncdir = Fsyncdir;
    o.utimens = Utimens;
    return o;
  }

  // Fails every stopped and later call, unmounts, and waits for the
  // connection to end. The kernel ends it once nothing uses the mount any
  // more, so the calls of a killed process are answered (with EIO) until it
  // is gone; a connection that outlives a minute is aborted.
  void Unmount() {
    if (!mounted) return;
    mounted = false;
    std::unique_lock lock(mu);
    dead = true;
    frozen = true;
    cv.notify_all();
    lock.unlock();
    // A lazy unmount: the kernel ends the connection (and the loop) once the
    // mount is unused. libfuse's own unmount would close the device under
    // the running loop.
    if (::umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
      std::string cmd = "fusermount3 -u -z '" + mountpoint + "'";
      (void)!std::system(cmd.c_str());
    }
    lock.lock();
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return loop_done; })) {
      std::string abort = "/sys/fs/fuse/connections/" + std::to_string(minor(conn)) + "/abort";
      if (int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
      }
    }
    lock.unlock();
    if (loop.joinable()) loop.join();
    fuse_unmount(fuse);  // closes the device
    fuse_destroy(fuse);
    fuse = nullptr;
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  ~Impl() {
    Unmount();
    if (root >= 0) ::close(root);
    if (grave_fd >= 0) ::close(grave_fd);
    std::error_code ec;
    std::filesystem::remove_all(grave, ec);
    std::filesystem::remove_all(stage, ec);
  }
};

// Where a node lies now: under the stage (the tree as it was) or in the grave.
struct Place {
  bool grave = false;
  std::string rel;
  bool dir = false;
};

Error PowerCutFs::Impl::Rebuild(uint64_t seed) {
  namespace sfs = std::filesystem;
  std::unordered_map<ino_t, Place> where;
  std::unordered_map<ino_t, Entries> listing;
  // Every node of the tree and of the grave, and every directory's entries.
  std::function<void(int, bool, const std::string&, ino_t)> walk = [&](int dfd, bool in_grave,
                                                                       const std::string& rel, ino_t ino) {
    Entries entries = List(dfd);
    if (!in_grave || !rel.empty()) listing[ino] = entries;
    for (const auto& [name, child] : entries) {
      std::string crel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool dir = S_ISDIR(st.st_mode);
      where.try_emplace(child, Place{in_grave, crel, dir});
      if (dir) {
        int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (cfd < 0) continue;
        walk(cfd, in_grave, crel, child);
        ::close(cfd);
      }
    }
  };
  walk(root, false, "", root_ino);
  walk(grave_fd, true, "", 0);

  // The present tree moves aside; the durable one is built in its place.
  std::error_code ec;
  sfs::remove_all(stage, ec);
  if (::mkdir(stage.c_str(), 0755) != 0) return Sys("mkdir", stage);
  for (const auto& [name, ino] : listing[root_ino]) {
    if (::renameat(root, name.c_str(), AT_FDCWD, (stage + "/" + name).c_str()) != 0) {
      return Sys("rename", backing + "/" + name);
    }
  }
  auto path_of = [&](const Place& p) { return (p.grave ? grave : stage) + "/" + p.rel; };
  std::unordered_map<ino_t, std::string> placed;  // file -> its first durable path
  std::unordered_set<ino_t> built;                // directories made
  Error err;
  // A rename across directories not synced in both is undone whole: the
  // node is back under its old name and not under the new one.
  std::unordered_map<ino_t, std::map<std::string, std::optional<ino_t>>> fix;
  for (const Moved& m : moved) {
    fix[m.to_dir][m.to_name] = std::nullopt;
    fix[m.from_dir][m.from_name] = m.node;
  }
  std::function<void(ino_t, const std::string&)> build = [&](ino_t dir, const std::string& at) {
    auto snap = snaps.find(dir);
    Entries entries = snap != snaps.end() ? snap->second : listing[dir];
    if (auto f = fix.find(dir); f != fix.end()) {
      for (const auto& [fixed, node] : f->second) {
        const std::string& name = fixed;
        auto e = entries.find(name);
        if (!node) {
          if (e != entries.end() && std::any_of(moved.begin(), moved.end(), [&](const Moved& m) {
                return m.to_dir == dir && m.to_name == name && m.node == e->second;
              })) {
            entries.erase(e);
          }
        } else {
          entries[name] = *node;
        }
      }
    }
    for (const auto& [name, ino] : entries) {
      auto w = where.find(ino);
      if (w == where.end()) continue;  // a node whose every name is gone
      std::string to = at + "/" + name;
      if (w->second.dir) {
        if (!built.insert(ino).second) continue;
        if (::mkdir(to.c_str(), 0755) != 0 && err.ok()) err = Sys("mkdir", to);
        build(ino, to);
      } else if (auto p = placed.find(ino); p != placed.end()) {
        if (::link(p->second.c_str(), to.c_str()) != 0 && err.ok()) err = Sys("link", to);
      } else {
        if (::rename(path_of(w->second).c_str(), to.c_str()) != 0 && err.ok()) err = Sys("rename", to);
        placed[ino] = to;
      }
    }
  };
  built.insert(root_ino);
  build(root_ino, backing);
  if (!err.ok()) return err;

  // Then each file's bytes, in path order so that the seed decides alike.
  std::vector<std::pair<std::string, ino_t>> files;
  for (const auto& [ino, path] : placed) {
    if (nodes.count(ino) != 0) files.emplace_back(path, ino);
  }
  std::sort(files.begin(), files.end());
  std::mt19937_64 rng(seed);
  for (const auto& [path, ino] : files) {
    const Node& n = nodes[ino];
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // a symbolic link: nothing to cut
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    bool torn = (rng() & 1) != 0;
    int64_t keep = n.synced;
    if (torn && st.st_size > n.synced) {
      // One of the 512-byte boundaries past the synced length (or none).
      int64_t first = (n.synced / kSector + 1) * kSector;
      int64_t count = first <= st.st_size ? (st.st_size - first) / kSector + 1 : 0;
      int64_t pick = static_cast<int64_t>(rng() % static_cast<uint64_t>(count + 1));
      if (pick > 0) keep = first + (pick - 1) * kSector;
    }
    if (::ftruncate(fd, keep) != 0 && err.ok()) err = Sys("truncate", path);
    for (const auto& [sec, bytes] : n.old) {
      // Torn: each changed sector may have been written; dropped: none was.
      if (torn && (rng() & 1) != 0 && sec * kSector + static_cast<int64_t>(bytes.size()) <= st.st_size)
        continue;
      if (::pwrite(fd, bytes.data(), bytes.size(), sec * kSector) != static_cast<ssize_t>(bytes.size()) &&
          err.ok()) {
        err = Sys("write", path);
      }
    }
    ::close(fd);
  }
  sfs::remove_all(stage, ec);
  // The grave empties: what it held is either placed again or lost.
  for (const auto& [name, ino] : List(grave_fd)) {
    sfs::remove_all(grave + "/" + name, ec);
  }
  nodes.clear();
  snaps.clear();
  moved.clear();
  return err;
}

PowerCutFs::PowerCutFs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerCutFs::~PowerCutFs() = default;

std::string PowerCutFs::Unavailable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return std::string("FUSE is not available here: /dev/fuse: ") + std::generic_category().message(errno);
  ::close(fd);
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 &&
      ::access("/bin/fusermount3", X_OK) != 0) {
    return "FUSE is not available here: not root and no fusermount3 (Debian package fuse3)";
  }
  return "";
}

platform::Result<std::unique_ptr<PowerCutFs>> PowerCutFs::Mount(const std::string& backing,
                                                                const std::string& mountpoint) {
  auto impl = std::make_unique<Impl>();
  impl->backing = backing;
  impl->grave = backing + ".powercut-grave";
  impl->stage = backing + ".powercut-stage";
  impl->mountpoint = mountpoint;
  impl->root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->root < 0) return Sys("open", backing);
  struct stat st;
  if (::fstat(impl->root, &st) != 0) return Sys("stat", backing);
  impl->root_ino = st.st_ino;
  std::error_code ec;
  std::filesystem::remove_all(impl->grave, ec);
  if (::mkdir(impl->grave.c_str(), 0700) != 0) return Sys("mkdir", impl->grave);
  impl->grave_fd = ::open(impl->grave.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->grave_fd < 0) return Sys("open", impl->grave);

  fuse_operations ops = Impl::Ops();
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  for (const char* arg : {"powercut", "-o", "fsname=powercut,subtype=powercut"}) fuse_opt_add_arg(&args, arg);
  impl->fuse = fuse_new(&args, &ops, sizeof ops, impl.get());
  fuse_opt_free_args(&args);
  if (impl->fuse == nullptr) return Error::Sys("fuse_new", mountpoint, EIO);
  if (fuse_mount(impl->fuse, mountpoint.c_str()) != 0) {
    fuse_destroy(impl->fuse);
    impl->fuse = nullptr;
    return Error::Sys("mount", mountpoint, EIO);
  }
  impl->mounted = true;
  Impl* self = impl.get();
  impl->loop = std::thread([self] {
    fuse_loop(self->fuse);
    std::lock_guard lock(self->mu);
    self->loop_done = true;
    self->cv.notify_all();
  });
  if (::stat(mountpoint.c_str(), &st) == 0) impl->conn = st.st_dev;
  return std::unique_ptr<PowerCutFs>(new PowerCutFs(std::move(impl)));
}

void PowerCutFs::Freeze() {
  std::lock_guard lock(impl_->mu);
  impl_->frozen = true;
  impl_->cv.notify_all();
}

void PowerCutFs::FreezeAfter(int64_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->freeze_at = impl_->calls + n;
  if (n == 0) impl_->frozen = true;
  impl_->cv.notify_all();
}

bool PowerCutFs::WaitFrozen(int millis) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(millis), [&] { return impl_->frozen; });
}

Error PowerCutFs::Cut(uint64_t seed) {
  if (!impl_->mounted) return Error::Sys("cut", impl_->mountpoint, EINVAL);
  impl_->Unmount();
  return impl_->Rebuild(seed);
}

void PowerCutFs::ForgetInChild() {
  if (impl_->fuse != nullptr) ::close(fuse_session_fd(fuse_get_session(impl_->fuse)));
}

int64_t PowerCutFs::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace vantor::testing

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// libfuse leaves one small block (a request, allocated inside the library)
// unfreed when a cut ends the connection while a killed caller had calls in
// flight; the leak is the library's, not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }
#endif
#endif
