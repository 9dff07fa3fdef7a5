#include "inspector/exchange_json.hpp"

#include <algorithm>

#include "inspector/body_decoding.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/curl_command.hpp"
#include "inspector/exchange_view.hpp"
#include "inspector/form.hpp"
#include "json/writer.hpp"

namespace ravesk::inspector {

namespace {

void writeHeaders(json::Writer& w, const protocol::HeaderMap& headers) {
  w.beginObject();
  for (const auto& [name, values] : headers) {
    w.key(name);
    w.beginArray();
    for (const auto& v : values) w.string(v);
    w.endArray();
  }
  w.endObject();
}

void writeOutcome(json::Writer& w, const ExchangeOutcome& o) {
  w.beginObject();
  w.key("kind");
  switch (o.kind) {
    case ExchangeOutcome::Kind::Relayed: w.string("relayed"); break;
    case ExchangeOutcome::Kind::AgentError:
      w.string("agentError");
      w.key("status");
      w.integer(o.status);
      w.key("cause");
      w.string(o.cause);
      break;
    case ExchangeOutcome::Kind::StreamPiece: w.string("streamPiece"); break;
  }
  w.endObject();
}

// What the list shows of an exchange.
void writeSummary(json::Writer& w, const Exchange& x) {
  w.key("seq");
  w.integer(static_cast<std::int64_t>(x.seq));
  if (x.replayOf) {
    w.key("replayOf");
    w.integer(static_cast<std::int64_t>(*x.replayOf));
  }
  if (x.ticket != 0) {
    w.key("ticket");
    w.integer(static_cast<std::int64_t>(x.ticket));
  }
  w.key("time");
  w.string(formatTime(x.arrived));
  if (x.queued) {
    w.key("queuedUs");
    w.integer(x.queued->count());
  }
  w.key("waitedUs");
  w.integer(x.waited.count());
  w.key("durationUs");
  w.integer(x.duration.count());
  w.key("firstByteUs");
  w.integer(x.firstByte.count());
  w.key("host");
  w.string(x.host);
  w.key("method");
  w.string(x.method);
  w.key("path");
  w.string(x.path);
  w.key("query");
  w.string(x.query);
  w.key("target");
  w.string(escapedTarget(x));
  w.key("status");
  w.integer(x.status);
  w.key("requestSize");
  w.integer(static_cast<std::int64_t>(x.requestBody.size));
  w.key("responseSize");
  w.integer(static_cast<std::int64_t>(x.responseBody.size));
  w.key("contentType");
  const auto* type = firstHeader(x.responseHeaders, "Content-Type");
  w.string(type ? *type : "");
  w.key("outcome");
  writeOutcome(w, x.outcome);
}

// A message's headers as shown and its body as kept; a body under a content encoding also comes
// decoded, or with the reason it could not be.
void writeMessage(json::Writer& w, const protocol::HeaderMap& headers, const KeptBody& body, bool reveal) {
  w.beginObject();
  w.key("headers");
  writeHeaders(w, shownHeaders(headers, reveal));
  w.key("body");
  w.base64(body.bytes);
  w.key("bodySize");
  w.integer(static_cast<std::int64_t>(body.size));
  w.key("bodyCut");
  w.boolean(body.cut());
  // Whether replays and Copy as curl can have it whole (the rest read back from disk).
  w.key("bodyWhole");
  w.boolean(keptWhole(body));
  if (const auto fields = formFields(body, headers)) {
    // A form as its fields; a file part's bytes lie at `offset` in the body.
    w.key("form");
    w.beginArray();
    for (const auto& f : *fields) writeFormField(w, f, true);
    w.endArray();
  }
  if (auto d = decodeBody(body, headers); !d.encoding.empty()) {
    w.key("decoded");
    w.beginObject();
    w.key("encoding");
    w.string(d.encoding);
    if (d.error.empty()) {
      w.key("body");
      w.base64(d.bytes);
      w.key("cut");
      w.boolean(d.cut);
    } else {
      w.key("error");
      w.string(d.error);
    }
    w.endObject();
  }
  w.endObject();
}

// What the list shows of a request in progress, with the time it has taken so far.
void writeInFlightSummary(json::Writer& w, const InFlight& f, std::chrono::system_clock::time_point now) {
  Exchange shown;
  shown.path = f.path;
  shown.query = f.query;
  w.key("ticket");
  w.integer(static_cast<std::int64_t>(f.ticket));
  w.key("time");
  w.string(formatTime(f.arrived));
  w.key("elapsedUs");
  w.integer(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(now - f.arrived).count()));
  w.key("host");
  w.string(f.host);
  w.key("method");
  w.string(f.method);
  w.key("target");
  w.string(escapedTarget(shown));
  w.key("requestSize");
  w.integer(static_cast<std::int64_t>(f.requestBody.size));
}

void writeInFlight(json::Writer& w, const InFlight& f, std::chrono::system_clock::time_point now) {
  w.beginObject();
  writeInFlightSummary(w, f, now);
  w.endObject();
}

}  // namespace

std::string exchangeJson(const Exchange& x, std::string_view serverScheme, bool reveal) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeSummary(w, x);
  const auto url = publicUrl(x, serverScheme);
  w.key("publicURL");
  w.string(url.url);
  w.key("schemeSource");
  w.string(url.schemeSource);
  w.key("credentials");
  w.string(reveal ? "shown" : "hidden");
  // A body held in memory whole goes in the command here; one read back from disk, or not kept
  // whole, is the business of the exchange's "curl" route.
  if (!x.requestBody.cut()) {
    if (auto cmd = curlCommand(x, shownHeaders(x.requestHeaders, reveal), url.url)) {
      w.key("curl");
      w.string(*cmd);
    }
  }
  w.key("request");
  writeMessage(w, x.requestHeaders, x.requestBody, reveal);
  if (x.sentToApp) {
    // The request's header lines as the app received them, in order, as [name, value] pairs.
    w.key("sentToApp");
    w.beginArray();
    for (const auto& [name, value] : shownLines(*x.sentToApp, reveal)) {
      w.beginArray();
      w.string(name);
      w.string(value);
      w.endArray();
    }
    w.endArray();
  }
  w.key("response");
  writeMessage(w, x.responseHeaders, x.responseBody, reveal);
  w.endObject();
  return out;
}

std::string inFlightJson(const InFlight& f, std::string_view serverScheme, bool reveal,
                         std::chrono::system_clock::time_point now) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeInFlightSummary(w, f, now);
  w.key("inProgress");
  w.boolean(true);
  Exchange shown;
  shown.host = f.host;
  shown.path = f.path;
  shown.query = f.query;
  shown.requestHeaders = f.requestHeaders;
  const auto url = publicUrl(shown, serverScheme);
  w.key("publicURL");
  w.string(url.url);
  w.key("credentials");
  w.string(reveal ? "shown" : "hidden");
  w.key("request");
  writeMessage(w, f.requestHeaders, f.requestBody, reveal);
  w.endObject();
  return out;
}

std::string listJson(const ListView& view, std::chrono::system_clock::time_point now) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  // The newest number, also when nothing is new: a page that remembers a larger one (from before
  // the agent restarted) knows to start over.
  w.key("latest");
  w.integer(static_cast<std::int64_t>(view.latest));
  w.key("recording");
  switch (view.recording) {
    case Recording::On: w.string("on"); break;
    case Recording::Paused: w.string("paused"); break;
    case Recording::Off: w.string("off"); break;
  }
  w.key("inFlight");
  w.beginArray();
  for (const auto& f : view.inFlight) writeInFlight(w, f, now);
  w.endArray();
  w.key("requests");
  w.beginArray();
  for (const auto& x : view.records) {
    w.beginObject();
    writeSummary(w, *x);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

}  // namespace ravesk::inspector
