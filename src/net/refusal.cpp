#include "net/refusal.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"

namespace ravesk::net {

namespace {

constexpr std::array<std::string_view, 1> kErrorKeys = {"error"};

// The `error` member of the body's first JSON value, when the body is such an object.
std::string serviceError(std::string_view body) {
  std::string message;
  json::FieldsTarget target("an error object", kErrorKeys,
                            json::fields(std::make_unique<json::StringTarget>(message)));
  if (!json::read(body, target, json::Mode::FirstValue)) return {};
  return message;
}

// A body worth quoting as it stands: short plain text on one line (not a page of HTML, nor JSON
// that holds no error text).
bool quotableText(std::string_view body) {
  if (body.empty() || body.size() > 200 || body.front() == '<' || body.front() == '{' || body.front() == '[')
    return false;
  const auto end = body.find_last_not_of("\r\n");
  return body.substr(0, end + 1).find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string_view reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {400, "Bad Request"},      {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},        {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"},         {413, "Content Too Large"},  {421, "Misdirected Request"},
      {426, "Upgrade Required"}, {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {501, "Not Implemented"},  {502, "Bad Gateway"},        {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

std::string describeRefusal(int status, std::string_view body, std::string_view reason) {
  std::string out = "the service answered " + std::to_string(status);
  // The standard phrase where there is one: what a server writes there varies and means nothing.
  const auto phrase = reasonPhrase(status).empty() ? reason : reasonPhrase(status);
  if (!phrase.empty()) out.append(" ").append(text::escapeForLog(phrase));
  if (auto said = serviceError(body); !said.empty()) return out + ": " + text::escapeForLog(said);
  if (status == 502 || status == 503 || status == 504) {
    return std::to_string(status) + " " + std::string(phrase) +
           " from a proxy in front of the service: the service may be down";
  }
  if (quotableText(body)) {
    const auto end = body.find_last_not_of("\r\n");
    out.append(": ").append(text::escapeForLog(body.substr(0, end + 1)));
  }
  return out;
}

}  // namespace ravesk::net
