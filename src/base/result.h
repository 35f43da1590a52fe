// Result<T>: a value or an Error (tl::expected, since std::expected is C++23).
//
//   Result<IPAddr> r = IPAddr::Parse(text);
//   if (!r) return Fail(Error::Wrap("ip", r.error()));
//
// Status is Result<void>: Ok() or an error.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace vizo {

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() {
  return {};
}

}  // namespace vizo
