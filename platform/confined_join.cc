#include "platform/confined_join.h"

#include <cerrno>
#include <vector>

namespace vantor::platform::fs {

const Error ErrTooManyLinks = Error::New("too many links");

namespace {

std::string JoinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

}  // namespace

Result<std::string> ConfinedJoin(std::string_view root, std::string_view name, FileSystem& fs) {
  // A path handed to the system ends at its first NUL byte, so a name with
  // one would quietly name another directory.
  if (name.find('\0') != std::string_view::npos) return Error::New("name holds a NUL byte");
  // Resolved components below the root: never "", "." or "..", and every
  // one before `missing_from` exists and is no link.
  std::vector<std::string> done;
  constexpr size_t kNone = static_cast<size_t>(-1);
  // Index in `done` of the first component known not to exist; nothing at
  // or below it is examined, since nothing there exists either.
  size_t missing_from = kNone;
  // What is left to resolve, from `at` on; a link's target is put in front.
  std::string rest(name);
  size_t at = 0;
  int links = 0;

  while (at < rest.size()) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string comp = rest.substr(at, end - at);
    at = end + 1;

    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!done.empty()) done.pop_back();
      if (missing_from != kNone && done.size() <= missing_from) missing_from = kNone;
      continue;
    }
    if (missing_from != kNone) {
      done.push_back(std::move(comp));
      continue;
    }

    std::string below = JoinComponents(done);
    if (!below.empty()) below.push_back('/');
    below.append(comp);
    const std::string path = Join(root, below);

    Result<DirEntry> entry = fs.Lstat(path);
    if (!entry) {
      int e = entry.error().Errno();
      if (e != ENOENT && e != ENOTDIR) return entry.error();
      missing_from = done.size();
      done.push_back(std::move(comp));
      continue;
    }
    if (entry->type != FileType::Symlink) {
      done.push_back(std::move(comp));
      continue;
    }

    if (++links > kMaxConfinedLinks) {
      std::string whole(root);
      if (!whole.empty() && !name.empty()) whole.push_back('/');
      whole.append(name);
      return Error::Wrap(whole, ErrTooManyLinks);
    }
    Result<std::string> target = fs.Readlink(path);
    if (!target) return target.error();
    // An absolute target starts again at the root; a relative one goes on
    // from the link's directory, which is what `done` already holds.
    if (!target->empty() && target->front() == '/') done.clear();
    std::string next = std::move(*target);
    if (at < rest.size()) next.append("/").append(rest, at, std::string::npos);
    rest = std::move(next);
    at = 0;
  }
  return Join(root, JoinComponents(done));
}

}  // namespace vantor::platform::fs
