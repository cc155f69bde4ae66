#include "tools/test_mkdirtemp/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace mkdirtemp {

using vantor::platform::Error;

std::string TempDir(const char* tmpdir_env) {
  if (tmpdir_env == nullptr || *tmpdir_env == '\0') return "/tmp";
  return tmpdir_env;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

uint32_t RandomUint32() {
  static std::mt19937 gen = [] {
    uint32_t seed[4] = {};
    if (::getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // Without the kernel's randomness the clock and the process id still
      // keep concurrent processes apart.
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      seed[0] = static_cast<uint32_t>(ts.tv_nsec);
      seed[1] = static_cast<uint32_t>(ts.tv_sec);
      seed[2] = static_cast<uint32_t>(::getpid());
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937(seq);
  }();
  return static_cast<uint32_t>(gen());
}

Error MakeTempDir(std::string_view dir, std::string_view pattern, const RandomSource& random,
                  std::string* path) {
  std::string base(dir);
  if (base.empty() || base.back() != '/') base.push_back('/');
  std::string_view prefix = pattern, suffix;
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  for (int attempt = 0; attempt < kMaxTempDirTries; attempt++) {
    std::string candidate = base;
    candidate.append(prefix).append(std::to_string(random())).append(suffix);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      *path = std::move(candidate);
      return Error();
    }
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) {
      const std::string d(dir);
      struct stat st {};
      if (::stat(d.c_str(), &st) != 0) return Error::Sys("stat", d, errno);
    }
    return Error::Sys("mkdir", candidate, err);
  }
  // Every name drawn was taken.
  return Error::New("mkdirtemp " + base + std::string(pattern) + ": file already exists");
}

namespace {

// Removes the entry `name` of the directory open as `dirfd`; `display` is
// the entry's path for error texts. Working relative to open directories,
// with O_NOFOLLOW, keeps a symbolic link swapped in meanwhile from leading
// the removal elsewhere.
Error removeAt(int dirfd, const std::string& name, const std::string& display) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return Error::Sys("lstat", display, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
    return Error::Sys("unlink", display, errno);
  }
  // An empty directory goes at once.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();

  Error first;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    first = Error::Sys("open", display, errno);
  } else if (DIR* d = ::fdopendir(fd); d == nullptr) {
    first = Error::Sys("open", display, errno);
    ::close(fd);
  } else {
    // The names are read in full first: removing entries while reading the
    // directory may make the reading skip some.
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      // Each stream is read by one thread only.
      const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe)
      if (e == nullptr) {
        if (errno != 0) first = Error::Sys("readdirent", display, errno);
        break;
      }
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // In byte order, so that the failure reported first is the same on
    // every run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string child = display;
      child.append("/").append(n);
      Error err = removeAt(::dirfd(d), n, child);
      if (first.ok()) first = err;
    }
    ::closedir(d);
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  if (first.ok()) first = Error::Sys("rmdir", display, errno);
  return first;
}

}  // namespace

Error RemoveAll(std::string_view path) {
  std::string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Error::Sys("remove", std::string(path), EINVAL);
  if (slash == std::string::npos) return removeAt(AT_FDCWD, name, std::string(path));

  const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
#ifdef O_PATH
  // Removing an entry needs the parent searchable and writable, not
  // readable.
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd < 0) {
    // Without its parent the path cannot exist either.
    if (errno == ENOENT) return Error();
    return Error::Sys("open", parent, errno);
  }
  Error err = removeAt(fd, name, std::string(path));
  ::close(fd);
  return err;
}

}  // namespace mkdirtemp
