// The temporary directory, uniquely named directories inside it, and
// removal of directory trees.
//
// Thread-safety: the functions keep no shared state, except that
// RandomUint32 must be called from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mkdirtemp {

// The temporary directory for `tmpdir_env`, the value of TMPDIR or null when
// it is unset: that value, or "/tmp" when it is unset or empty.
std::string TempDir(const char* tmpdir_env);

// `path` normalised lexically: repeated "/" collapsed, "." elements dropped,
// ".." elements resolved against the element before them (and dropped at
// the root), a trailing "/" dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// `dir` and `name` with one "/" between them, then normalised by CleanPath.
std::string JoinPath(std::string_view dir, std::string_view name);

// How many names MakeTempDir tries before it gives up.
inline constexpr int kMaxTempDirTries = 10000;

// A source of uniformly distributed 32-bit values.
using RandomSource = std::function<uint32_t()>;

// Uniform values from a generator seeded once per process from the kernel.
uint32_t RandomUint32();

// Creates a new directory in `dir` named after `pattern`, whose last "*" is
// replaced by a number drawn from `random` in decimal (the number is
// appended when there is no "*"), with permission bits 0700 under the umask.
// The path is `dir`, a "/" unless `dir` ends in one, and the name; it is not
// otherwise normalised. A name already in use makes it draw again, up to
// kMaxTempDirTries names in all, after which it fails with "mkdir
// <dir>/<pattern>: file exists". When `dir` itself is missing the error is
// the one from querying it ("stat <dir>: ..."). On success `*path` is the
// made directory.
vantor::platform::Error MakeTempDir(std::string_view dir, std::string_view pattern,
                                    const RandomSource& random, std::string* path);

// Removes `path` and everything beneath it. A symbolic link is removed
// itself and never followed. A path that does not exist counts as removed.
// Inside a directory every entry is tried even after one fails; the result
// is then the first failure met, naming the entry it concerns.
vantor::platform::Error RemoveAll(std::string_view path);

}  // namespace mkdirtemp
