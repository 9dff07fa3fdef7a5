#pragma once

// Matchers for Result values that print the error when a result is not what the test expects:
//   ASSERT_THAT(r, Succeeds());
//   EXPECT_THAT(r, FailsWith("open /x: no such file or directory"));
//   EXPECT_THAT(r, FailsWithKind(ErrorKind::Canceled));

#include <gmock/gmock.h>

#include "base/error.hpp"

namespace ravesk::test {

MATCHER(Succeeds, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(FailsWith, message, "fails with \"" + std::string(message) + "\"") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == message;
}

MATCHER_P(FailsWithKind, kind, "fails with an error of the given kind in its chain") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().is(kind);
}

}  // namespace ravesk::test
