// vantor::Result<T>: a value or an Error, for operations that produce something.
// Operations without a value return a plain Error (empty on success).
//
//   Result<std::string> data = log.Read(7);
//   if (!data) return Error::Wrap("error reading log 7", data.error());
//   use(*data);
//
// Built on tl::expected; an Error converts implicitly into a failed result.
#pragma once

#include <cassert>
#include <tl/expected.hpp>
#include <utility>

#include "vantor/error.h"

namespace vantor {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  // A failed result. REQUIRES: !err.ok().
  Result(Error err) : Base(tl::unexpect, std::move(err)) {
    assert(!this->error().ok());
  }                                      // NOLINT(google-explicit-constructor)
  Result(const T& v) : Base(v) {}        // NOLINT(google-explicit-constructor)
  Result(T&& v) : Base(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // The error, or the success value when the result holds a value.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

}  // namespace vantor
