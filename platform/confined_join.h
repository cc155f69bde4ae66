// ConfinedJoin: the path of a name under a root directory that never leaves
// the root, even through symbolic links.
//
// `name` is read as a relative path of components separated by "/" (a
// leading "/" and repeated separators add nothing). Going from the root
// down, each component is handled as follows:
//   - "." is dropped and ".." goes back one component, never above the root;
//   - a component that exists as a symbolic link is replaced by the link's
//     target, read as if the root were the file-system root: an absolute
//     target starts again at the root, a relative one is read from the
//     directory that holds the link, and its own "..", "." and links are
//     resolved the same way;
//   - a component that does not exist (or lies under a file where a
//     directory would be needed) stays as written, and so does everything
//     below it, still with ".." confined to the root;
//   - anything else (a directory, a file) stays as written.
// The result is the root joined with the resolved components, cleaned
// lexically; for a plain name it is exactly Join(root, name). The empty
// name, "." and ".." give the root itself. The root itself is taken as
// given, links and all.
//
//   ConfinedJoin("/logs", "../../etc/passwd")  -> "/logs/etc/passwd"
//   ConfinedJoin("/logs", "a")  with /logs/a -> /etc   -> "/logs/etc"
//
// Fails when a component cannot be examined for another reason (the file
// system's error, e.g. "lstat /logs/a: permission denied", is returned as
// it is), or when more than kMaxConfinedLinks symbolic links would have to be
// followed ("<root>/<name>: too many links", Is(ErrTooManyLinks)).
//
// The answer describes the file system at the moment of the call: a link
// created afterwards under the result is not accounted for.
//
// Thread-safety: safe to call from any thread if `fs` is.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace vantor::platform::fs {

// The most symbolic links one join follows.
inline constexpr int kMaxConfinedLinks = 255;

// The cause of a join that would follow more than kMaxConfinedLinks links.
extern const Error ErrTooManyLinks;

Result<std::string> ConfinedJoin(std::string_view root, std::string_view name, FileSystem& fs = Default());

}  // namespace vantor::platform::fs
