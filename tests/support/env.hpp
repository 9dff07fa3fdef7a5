#pragma once

// Environment variables set or unset for the life of a guard, restored afterwards.

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ravesk::test {

/// A value for a variable: text to set it to, or nothing (nullptr, std::nullopt) to unset it.
class EnvValue {
 public:
  EnvValue(std::nullopt_t) {}   // NOLINT: implicit by design, like the forms below
  EnvValue(const char* text) {  // NOLINT
    if (text != nullptr) value_ = text;
  }
  EnvValue(std::string text) : value_(std::move(text)) {}                 // NOLINT
  EnvValue(std::optional<std::string> text) : value_(std::move(text)) {}  // NOLINT
  [[nodiscard]] const std::optional<std::string>& get() const { return value_; }

 private:
  std::optional<std::string> value_;
};

/// Sets (or unsets) environment variables for its lifetime; each variable gets back the value it
/// had before the guard first touched it.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<const char*, EnvValue>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const char* name, const EnvValue& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    }
    if (value.get()) {
      ::setenv(name, value.get()->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Every proxy variable of every spelling unset, so that the machine's settings cannot interfere.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

/// A guard that unsets every proxy variable.
class NoProxyEnv : public EnvGuard {
 public:
  NoProxyEnv() {
    for (const char* name : kProxyVariables) set(name, nullptr);
  }
};

}  // namespace ravesk::test
