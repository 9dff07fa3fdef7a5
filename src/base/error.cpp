/*
 * Builds chains of errors and searches them from the outermost inwards.
 */
#include "base/error.hpp"

namespace ravesk {

// The new error's own kind stays `Other`; `is` finds the kind of `cause` through the chain. The
// text is copied before `cause` is moved from.
Error Error::wrap(std::string_view prefix, Error cause) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::withDetail(std::string detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

const std::string& Error::detail() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->detail_.empty()) return e->detail_;
  }
  static const std::string none;
  return none;
}

}  // namespace ravesk
