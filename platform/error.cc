/*
 * Errors are immutable values: an Error points to a shared, constant Rep, and a null pointer
 * stands for success. Wrapping puts a new Rep in front of the old one, so causes form a chain that
 * Is and Errno walk from the outermost inwards. The second half turns errno numbers and printf
 * formats into strings, and Sys takes its wording from there.
 */
#include "platform/error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vantor {

struct Error::Rep {
  std::string text;
  std::shared_ptr<const Rep> cause;
  int errnum = 0;
  std::shared_ptr<const Rep> kind;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, 0, nullptr}));
}

// Wrapping success gives success, so a result can be wrapped unchecked. errnum stays 0 here
// because Errno finds the number through the cause.
Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, 0, nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause, const Error& kind) {
  Error wrapped = Wrap(context, cause);
  if (wrapped.ok() || kind.ok()) return wrapped;
  // A published Rep is constant, so the kind goes into a copy.
  Rep rep = *wrapped.rep_;
  rep.kind = kind.rep_;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(platform::ErrnoText(errnum));
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, errnum, nullptr}));
}

const std::string& Error::Text() const noexcept {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

Error Error::Kind() const { return rep_ ? Error(rep_->kind) : Error(); }

// Matches by identity of the Rep, not by text: two New errors with equal texts differ. Recursing
// into a kind lets the kind's own causes match too.
bool Error::Is(const Error& target) const noexcept {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
    if (r->kind != nullptr && Error(r->kind).Is(target)) return true;
  }
  return false;
}

int Error::Errno() const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

}  // namespace vantor

namespace vantor::platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// One pass into a stack buffer; a second into the string only when the text
// does not fit.
std::string VSprintf(const char* format, va_list ap) {
  // The first vsnprintf uses ap up, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n leaves out the terminator: 255 characters fit in small, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = VSprintf(format, ap);
  va_end(ap);
  return out;
}

}  // namespace vantor::platform
