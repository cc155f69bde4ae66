// File-name patterns and their expansion over directory listings.
//
// Syntax: "*" matches any run of characters other than "/", including none;
// "?" matches one character other than "/"; "[...]" matches one character
// listed in it as a single character or a lo-hi range, "[^...]" one
// character not listed (a range with lo above hi matches nothing); a
// backslash makes the next character literal, inside brackets too. Any other
// character matches itself. Characters are UTF-8 code points; a byte outside
// valid UTF-8 counts as one character.
//
// A pattern is malformed when a bracket expression is not closed, lists
// nothing, has "-" or "]" where a character is expected or holds a byte that
// is not valid UTF-8, or when a backslash ends the pattern. Every function
// here checks the whole pattern before using it and fails with
// ErrBadPattern on a malformed one.
//
// Thread-safety: all functions are free of shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace mkdirtemp {

// "syntax error in pattern"; the error returned for every malformed pattern.
extern const vantor::platform::Error ErrBadPattern;

// Checks the syntax of the whole pattern.
vantor::platform::Error CheckPattern(std::string_view pattern);

// Sets `*matched` to whether `name` as a whole matches `pattern`.
vantor::platform::Error Match(std::string_view pattern, std::string_view name, bool* matched);

// Whether `s` holds any of the characters that make a pattern more than a
// literal text: "*", "?", "[" or "\".
bool HasMeta(std::string_view s);

// Replaces `*paths` by the existing paths that `pattern` matches. The
// pattern splits at its last "/" into a directory part and a last element.
// A directory part without pattern characters is used as it is; otherwise it
// is expanded by these same rules and each directory it yields is searched
// in turn. In each directory every entry, hidden ones and entries of every
// kind included, is taken in ascending byte order of names and yields
// "<dir>/<name>" when the last element matches the name. A pattern without
// "/" searches the working directory and yields bare names. A directory
// that is missing, is not a directory or cannot be read yields nothing and
// no error.
vantor::platform::Error Expand(std::string_view pattern, std::vector<std::string>* paths);

}  // namespace mkdirtemp
