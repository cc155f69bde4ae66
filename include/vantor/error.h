// vantor::Error, the error values of every vantor operation.
//
// An Error is a cheap, copyable handle: empty when the operation succeeded,
// otherwise a shared, immutable record holding the error's text and,
// optionally, the cause it wraps and a kind. Copies share the record, so an
// error value such as seglog::ErrCorrupt keeps its identity however often it
// is copied; Is() walks the chain of causes comparing identities, and also
// asks each error's kind. A kind is a sentinel error that names a class of
// failures while the cause says what went wrong:
//
//   Error err = Error::Wrap(ErrUnusable.Text(), write_error, ErrUnusable);
//   // err.Is(ErrUnusable) and err.Is(write_error) both hold; no text is
//   // compared.
//
//   if (Error err = log.Write(i, data); !err.ok())
//     return Error::Wrap("error writing message 3 to logfile", err);
//   // -> "error writing message 3 to logfile: out of order", and
//   //    err.Is(seglog::ErrOutOfOrder) still holds for the wrapper.
//
// Thread-safety: Error values are immutable and may be shared between
// threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vantor/export.h"

namespace vantor {

class [[nodiscard]] VANTOR_EXPORT Error {
 public:
  // The success value.
  Error() noexcept = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // "context: <cause's text>", keeping `cause` reachable through Is() and
  // Cause(). Wrapping a success value yields a success value.
  static Error Wrap(std::string_view context, const Error& cause);
  // As Wrap, and of kind `kind` too: Is(kind) holds for the result and for
  // everything that wraps it, as well as Is() of everything `cause` is.
  // Errno() is the cause's. Wrapping a success value yields a success value.
  static Error Wrap(std::string_view context, const Error& cause, const Error& kind);
  // A file-system error: "<op> <path>: <reason>", the reason being the
  // operating system's text for `errnum` with a lower-case first letter
  // ("open /x/y: no such file or directory").
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  bool ok() const noexcept { return rep_ == nullptr; }
  // The error's text; empty for the success value.
  const std::string& Text() const noexcept;
  // The wrapped cause, or the success value when nothing is wrapped.
  Error Cause() const;
  // The kind given to Wrap, or the success value when there is none.
  Error Kind() const;
  // True when this error or any error it wraps is `target` (by identity),
  // or has a kind that is `target` or wraps it.
  bool Is(const Error& target) const noexcept;
  // The errno carried by this error or the nearest cause that has one; 0
  // when none does.
  int Errno() const noexcept;

  // Identity comparison: two handles are equal when they share one record.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace vantor
