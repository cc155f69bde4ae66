#include "tools/test_mkdirtemp/pattern.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tools/test_mkdirtemp/utf8.h"

namespace mkdirtemp {

using vantor::platform::Error;

const Error ErrBadPattern = Error::New("syntax error in pattern");

namespace {

// A pattern compiled into a sequence of single-character tests and stars.
struct Token {
  enum class Kind : uint8_t { kLiteral, kAnyOne, kStar, kClass };
  struct Range {
    char32_t lo, hi;
  };

  Kind kind = Kind::kLiteral;
  // kLiteral: the bytes of the one character it stands for.
  std::string_view literal;
  // kClass: the listed characters and ranges, and whether they are excluded.
  std::vector<Range> ranges;
  bool negated = false;
};

// Reads one listed character of a bracket expression at `*i`: a backslash
// escapes the next character; "-", "]", the end of the pattern and bytes
// outside valid UTF-8 are errors here.
bool readClassChar(std::string_view p, size_t* i, char32_t* out) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  const Rune u = DecodeRune(p.substr(*i));
  if (!u.valid) return false;
  *i += u.width;
  *out = u.rune;
  return true;
}

// Compiles the whole pattern; false when it is malformed.
bool compile(std::string_view p, std::vector<Token>* tokens) {
  tokens->clear();
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        ++i;
        // A run of stars matches what one star matches.
        if (tokens->empty() || tokens->back().kind != Token::Kind::kStar) {
          t.kind = Token::Kind::kStar;
          tokens->push_back(std::move(t));
        }
        continue;
      case '?':
        ++i;
        t.kind = Token::Kind::kAnyOne;
        break;
      case '[': {
        ++i;
        t.kind = Token::Kind::kClass;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        for (;;) {
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          Token::Range r{};
          if (!readClassChar(p, &i, &r.lo)) return false;
          r.hi = r.lo;
          if (i < p.size() && p[i] == '-') {
            ++i;
            if (!readClassChar(p, &i, &r.hi)) return false;
          }
          t.ranges.push_back(r);
        }
        break;
      }
      case '\\':
        ++i;
        if (i >= p.size()) return false;
        [[fallthrough]];
      default: {
        const size_t width = DecodeRune(p.substr(i)).width;
        t.literal = p.substr(i, width);
        i += width;
        break;
      }
    }
    tokens->push_back(std::move(t));
  }
  return true;
}

bool classMatches(const Token& t, char32_t c) {
  const bool listed = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [c](const Token::Range& r) { return r.lo <= c && c <= r.hi; });
  return listed != t.negated;
}

// Adds state `s` and, across stars (which may match nothing), the states
// after it.
void addState(const std::vector<Token>& tokens, size_t s, std::vector<bool>* set) {
  while (!(*set)[s]) {
    (*set)[s] = true;
    if (s == tokens.size() || tokens[s].kind != Token::Kind::kStar) return;
    ++s;
  }
}

// Runs the pattern as a set of positions over the name, one character at a
// time, so that no input makes it backtrack.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  const size_t n = tokens.size();
  std::vector<bool> cur(n + 1), next(n + 1);
  addState(tokens, 0, &cur);
  while (!name.empty()) {
    const Rune u = DecodeRune(name);
    const std::string_view bytes = name.substr(0, u.width);
    std::fill(next.begin(), next.end(), false);
    bool any = false;
    for (size_t s = 0; s < n; s++) {
      if (!cur[s]) continue;
      const Token& t = tokens[s];
      bool advance = false;
      switch (t.kind) {
        case Token::Kind::kLiteral:
          advance = t.literal == bytes;
          break;
        case Token::Kind::kAnyOne:
          advance = u.rune != '/';
          break;
        case Token::Kind::kClass:
          advance = classMatches(t, u.rune);
          break;
        case Token::Kind::kStar:
          if (u.rune != '/') {
            addState(tokens, s, &next);
            any = true;
          }
          break;
      }
      if (advance) {
        addState(tokens, s + 1, &next);
        any = true;
      }
    }
    if (!any) return false;
    cur.swap(next);
    name.remove_prefix(u.width);
  }
  return cur[n];
}

// Appends to `out` every entry of `dir` that `elem` matches, as `dir` joined
// with the name; `bare` yields the names alone (the working directory).
Error searchDir(const std::string& dir, bool bare, std::string_view elem, std::vector<std::string>* out) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error();
  std::vector<std::string> names;
  errno = 0;
  bool failed = false;
  for (;;) {
    // Each stream is read by one thread only.
    const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe)
    if (e == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (failed) return Error();
  std::sort(names.begin(), names.end());

  std::vector<Token> tokens;
  if (!compile(elem, &tokens)) return ErrBadPattern;
  for (const std::string& name : names) {
    if (!matchTokens(tokens, name)) continue;
    std::string path;
    if (!bare) {
      path = dir;
      if (path.back() != '/') path.push_back('/');
    }
    path.append(name);
    out->push_back(std::move(path));
  }
  return Error();
}

}  // namespace

Error CheckPattern(std::string_view pattern) {
  std::vector<Token> tokens;
  return compile(pattern, &tokens) ? Error() : ErrBadPattern;
}

Error Match(std::string_view pattern, std::string_view name, bool* matched) {
  *matched = false;
  std::vector<Token> tokens;
  if (!compile(pattern, &tokens)) return ErrBadPattern;
  *matched = matchTokens(tokens, name);
  return Error();
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

Error Expand(std::string_view pattern, std::vector<std::string>* paths) {
  paths->clear();
  if (Error err = CheckPattern(pattern); !err.ok()) return err;

  const size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return searchDir(".", /*bare=*/true, pattern, paths);
  const std::string_view elem = pattern.substr(slash + 1);
  if (Error err = CheckPattern(elem); !err.ok()) return err;

  std::string_view dir_part = pattern.substr(0, slash);
  while (!dir_part.empty() && dir_part.back() == '/') dir_part.remove_suffix(1);
  if (dir_part.empty()) dir_part = "/";

  if (!HasMeta(dir_part)) return searchDir(std::string(dir_part), /*bare=*/false, elem, paths);
  std::vector<std::string> dirs;
  if (Error err = Expand(dir_part, &dirs); !err.ok()) return err;
  for (const std::string& dir : dirs) {
    if (Error err = searchDir(dir, /*bare=*/false, elem, paths); !err.ok()) return err;
  }
  return Error();
}

}  // namespace mkdirtemp
