#include "embeddedagent/daemon.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "embeddedagent/basic_auth.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/local_api.hpp"
#include "embeddedagent/local_server.hpp"
#include "embeddedagent/password_file.hpp"
#include "embeddedagent/relay_writer.hpp"
#include "embeddedagent/targets.hpp"
#include "embeddedagent/upload.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange_sink.hpp"
#include "inspector/recorder.hpp"
#include "net/url.hpp"
#include "protocol/protocol.hpp"
#include "ws/connection.hpp"

namespace ravesk::embeddedagent {

namespace {

using inspector::ExchangeSink;
using protocol::Envelope;

// A message as the relay loop reads it: decoded as its frames arrive (a body's base64 form
// straight into the body), the whole text never held; a relayed body past the limit is dropped as
// it comes.
struct Incoming {
  Envelope env;
  bool bodyOverLimit = false;
};

Result<Incoming> readNext(ws::Connection& conn, const Limits& limits, protocol::RequestBodySink& uploads,
                          bool& requestChanged) {
  protocol::Decoder decoder;
  decoder.bodyCap(static_cast<std::size_t>(limits.maxBody));
  decoder.streamRequestBody(uploads);
  auto read = guarded("read message", [&] {
    return conn.ReadMessage([&](std::string_view part, std::optional<std::uint64_t> rest) {
      if (rest) decoder.textBound(static_cast<std::size_t>(part.size() + *rest));
      return decoder.feed(part);
    });
  });
  if (!read) return fail(std::move(read.error()));
  auto decoded = guarded("decode message", [&] { return decoder.finish(); });
  if (!decoded) return fail(std::move(decoded.error()));
  requestChanged = decoder.requestChangedAfterBody();
  return Incoming{std::move(*decoded), decoder.bodyOverCap()};
}

Result<void> introduce(Shared& shared, const std::shared_ptr<ws::Connection>& conn, const Context& ctx,
                       const Config& cfg) {
  std::lock_guard lock(shared.connMu);
  shared.connRef = conn;
  ctx.onCancel([conn] { conn->Close(); });
  Envelope hello;
  hello.Type = protocol::type::AgentHello;
  hello.AgentHello = protocol::AgentHello{cfg.MachineID, cfg.Token, shared.table->hosts()};
  if (auto st = writeEnvelope(*conn, hello); !st)
    return fail(Error::wrap("write hello", std::move(st.error())));
  return {};
}

Result<void> answerPing(RelayWriter& out) {
  Envelope pong;
  pong.Type = protocol::type::Pong;
  pong.Pong.emplace();
  if (auto st = out.write(pong); !st) return fail(Error::wrap("write pong", std::move(st.error())));
  return {};
}

// Follows the server's tunnel additions and removals. Only targets on this machine are served, and
// never the local API on `apiPort`: an announcement of any other is dropped, so that no one can
// make the agent fetch from the machines around it or publish the inspector's records.
void followTunnels(targets& table, const Envelope& msg, std::uint16_t apiPort) {
  if (msg.Type == protocol::type::TunnelAdd && msg.TunnelAdd) {
    if (auto local = checkLocalTarget(msg.TunnelAdd->Target, apiPort); !local) {
      // The host and the reason come from the service: escaped, they stay on this one line.
      log::line("tunnel \"" + text::escapeForLog(msg.TunnelAdd->Host) +
                "\" not added: " + text::escapeForLog(local.error().message()));
    } else {
      table.set(msg.TunnelAdd->Host, msg.TunnelAdd->Target);
    }
  } else if (msg.Type == protocol::type::TunnelRemove && msg.TunnelRemove) {
    table.del(msg.TunnelRemove->Host);
  }
}

// A relayed request as the inspector sees it: listed as in progress from its arrival until its
// exchange is recorded. One whose relay fails before that (its answer could not be written, the run
// was canceled, memory ran out) is taken off the list, so that it does not show as waiting forever.
class InProgress {
 public:
  InProgress(ExchangeSink& sink, const protocol::HTTPRequest& req) : sink_(sink), ticket_(sink.begin(req)) {}
  ~InProgress() {
    if (ticket_ != 0) sink_.end(ticket_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

  void record(inspector::Exchange x) { sink_.record(std::move(x), std::exchange(ticket_, 0)); }
  // Shows the body of an upload as it comes, from what came before now on.
  void follow(Upload& upload) {
    if (ticket_ == 0) return;
    auto& sink = sink_;
    const auto ticket = ticket_;
    upload.watch(
        [&sink, ticket](std::string_view bytes, std::uint64_t size) { sink.progress(ticket, bytes, size); });
  }

 private:
  ExchangeSink& sink_;
  std::uint64_t ticket_;
};

// Forwards one relayed request to its local service and writes the answer back, streamed when the
// service declares its length; an error ends the run. Every way a forwarding ends is an answer for
// the visitor. Only a local service that could not be reached leaves a line in the log (at most
// one a second for each host, since the log is never rotated): it is the one failure that a
// developer has to fix on this machine, while the tunnel shows online.
Result<void> relay(const Context& ctx, Shared& shared, RelayWriter& out, const Limits& limits, Incoming in,
                   Upload* upload = nullptr) {
  const auto& req = *in.env.HTTPRequest;
  const auto target = shared.table->get(req.Host);
  if (!target) {
    Envelope err;
    err.Type = protocol::type::Error;
    err.Error = protocol::ErrorMessage{"unknown host target: " + req.Host};
    (void)out.write(err);  // a broken connection shows at the next read
    return {};
  }
  const auto guard = shared.table->guard(req.Host);
  if (guard.refused) {
    if (upload != nullptr) upload->leave();
    if (auto st = out.answer(passwordUnknownAnswer(req.RequestID)); !st)
      return fail(Error::wrap("write http response", std::move(st.error())));
    return {};
  }
  if (guard.password && !basicAuthorized(req.Headers, *guard.password)) {
    // Answered here, before the local service sees anything; any body still coming is dropped.
    if (upload != nullptr) upload->leave();
    if (auto st = out.answer(unauthorizedAnswer(req.RequestID, req.Host)); !st)
      return fail(Error::wrap("write http response", std::move(st.error())));
    return {};
  }
  InProgress pending(*shared.recorder, req);
  if (upload != nullptr) pending.follow(*upload);
  const auto arrived = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  Forwarded forwarded;
  // Running out of memory ends the run, as for any other step.
  if (auto st = guarded("forward request",
                        [&]() -> Result<void> {
                          forwarded =
                              forwardBounded(ctx, *target, req, limits, in.bodyOverLimit, &out, upload);
                          return {};
                        });
      !st) {
    return st;
  }
  if (upload != nullptr) upload->leave();  // the rest of the body, if any, is dropped as it comes
  if (forwarded.streamError)
    return fail(Error::wrap("write http response", std::move(*forwarded.streamError)));
  if ((forwarded.outcome != Outcome::Relayed || forwarded.cut) && ctx.done())
    return fail(Context::canceledError());
  if (forwarded.outcome == Outcome::Unreachable)
    (void)shared.failures.note(req.RequestID, req.Host, forwarded.cause);
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  auto outcome = outcomeOf(forwarded);
  // The inspector takes the request's parts over (the first 64 KiB of its body, the rest on disk);
  // the rest of the request is no longer needed.
  auto record = inspector::requestRecord(std::move(*in.env.HTTPRequest), arrived, shared.recorder->ring());
  in.env = Envelope();
  if (upload != nullptr) record.requestBody = upload->kept();
  const auto written = forwarded.streamed ? out.end() : out.answer(forwarded.response);
  if (!written) return fail(Error::wrap("write http response", std::move(written.error())));
  auto kept = out.keptBody();
  forwarded.response.Body.clear();
  inspector::completeRecord(record, std::move(forwarded.response), std::move(outcome), took);
  record.firstByte = forwarded.headAt
                         ? std::chrono::duration_cast<std::chrono::microseconds>(*forwarded.headAt - started)
                         : took;
  record.responseBody = std::move(kept);
  record.sentToApp = std::move(forwarded.sentHeaders);
  pending.record(std::move(record));
  return {};
}

// Relayed requests whose bodies go to the local service as their frames arrive. When a request's
// head has come and its body starts, a declared length past a few blocks starts the relay of the
// request on a thread of its own, fed by the connection's reader; the reader's loop then waits for
// that relay once the message is read. Smaller bodies, and requests without a length, are read
// whole first.
class Uploads final : public protocol::RequestBodySink {
 public:
  Uploads(const Context& ctx, Shared& shared, RelayWriter& out, const Limits& limits)
      : ctx_(ctx), shared_(shared), out_(out), limits_(limits) {}
  ~Uploads() override { finish(false); }

  bool bodyStart(const protocol::HTTPRequest& head) override {
    const auto length = declaredLength(head.Headers);
    if (!length || *length < kStreamFrom || !shared_.table->get(head.Host)) return false;
    upload_.emplace(*length, limits_.timeout, shared_.recorder->ring());
    Incoming in;
    in.env.Type = protocol::type::HTTPRequest;
    in.env.HTTPRequest = head;
    try {
      worker_ = std::thread([this, in = std::move(in)]() mutable {
        result_ = guarded("relay request",
                          [&] { return relay(ctx_, shared_, out_, limits_, std::move(in), &*upload_); });
        upload_->leave();
      });
    } catch (const std::system_error&) {
      upload_.reset();  // no thread to spare: the body is read whole, as a small one
      return false;
    }
    return true;
  }
  void bodyPart(std::string_view bytes) override { upload_->put(bytes); }
  void bodyEnd() override {}

  // Whether the message being read started a relay.
  [[nodiscard]] bool started() const { return worker_.joinable(); }

  // The message that carried the body ended (`whole`: read, decoded, and still holding that
  // body); waits for the relay and gives its result.
  Result<void> finish(bool whole) {
    if (!worker_.joinable()) return {};
    upload_->end(whole);
    worker_.join();
    upload_.reset();
    return std::move(result_);
  }

  // Bodies smaller than this are read whole before their request goes out.
  static constexpr std::uint64_t kStreamFrom = 256 << 10;

 private:
  static std::optional<std::uint64_t> declaredLength(const protocol::HeaderMap& headers) {
    const auto it = headers.find("Content-Length");  // names come canonical from the service
    if (it == headers.end() || it->second.size() != 1) return std::nullopt;
    const auto n = units::parseNumber(it->second.front());
    if (!n) return std::nullopt;
    return *n;
  }

  const Context& ctx_;
  Shared& shared_;
  RelayWriter& out_;
  const Limits& limits_;
  std::optional<Upload> upload_;
  std::thread worker_;
  Result<void> result_;
};

// The port of a "host:port" listen address; 0 when it names none (or port 0, any free one).
std::uint16_t listenPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return net::parsePort(address.substr(colon + 1)).value_or(0);
}

// Serves the local control API on `srv` until `ctx` fires.
void serveLocalAPI(const Context& ctx, const Config& cfg, const Limits& limits,
                   std::shared_ptr<LocalServer> srv, std::shared_ptr<Shared> shared, SendFunc send,
                   std::shared_ptr<PasswordFile> passwords) {
  // Shutting down waits for calls in progress, so it runs on a thread of its own.
  ctx.onCancel([srv] { std::thread([srv] { srv->Shutdown(); }).detach(); });
  auto inspector = std::make_shared<inspector::InspectorSettings>();
  inspector->recorder = shared->recorder;
  inspector->port = srv->port();
  inspector->serverScheme = cfg.ServerURL.starts_with("wss:") ? "https" : "http";
  // Replays go through the relay's own forwarding, on the thread of the API call.
  inspector->forward = [ctx, limits](const std::string& target, const protocol::HTTPRequest& req) {
    auto forwarded = forwardBounded(ctx, target, req, limits);
    return inspector::Replayed{std::move(forwarded.response), outcomeOf(forwarded),
                               std::move(forwarded.sentHeaders)};
  };
  LocalAPI api(shared->table, std::move(send), srv->port(), std::move(inspector));
  api.servingMachine(cfg.MachineID);
  api.keepPasswordsIn(std::move(passwords));
  srv->Serve(std::move(api));
}

}  // namespace

Error Run(const Context& ctx, const Config& cfg) {
  // A bound the user set and the agent cannot read ends it at once, before anything is forwarded.
  const auto limits = limitsFromEnvironment();
  if (!limits) return limits.error();
  const auto recording = inspector::recordingFromEnvironment();
  if (!recording) return recording.error();
  const auto disk = inspector::diskFromEnvironment();
  if (!disk) return disk.error();
  auto shared = std::make_shared<Shared>();
  shared->recorder->setRecording(*recording);
  shared->recorder->keepOnDisk(*disk);
  // The passwords an earlier agent kept protect the tunnels the service hands this one. Kept ones
  // that cannot be read leave every such tunnel refused rather than open.
  auto passwords = std::make_shared<PasswordFile>(cfg.PasswordFile);
  if (auto kept = passwords->load(); !kept) {
    shared->table->refuseUnknown();
    log::line(text::escapeForLog(kept.error().message() +
                                 "; tunnels not exposed again since this agent started are refused (503)"));
  } else {
    shared->table->restorePasswords(*kept);
  }
  // An announcement made while an answer is being written goes out right after it; one made
  // before the connection is up is in the hello's list of hosts.
  SendFunc send = [shared](const Envelope& env) -> Result<void> {
    std::lock_guard lock(shared->connMu);
    if (!shared->connRef) return {};
    if (shared->messageOpen) {
      shared->queued.push_back(env);
      return {};
    }
    return writeEnvelope(*shared->connRef, env);
  };
  // The local API listens before anything is relayed, so that its port is known to the checks of
  // announced targets. A failure to listen leaves the agent without it; its configured port stays
  // out of reach all the same (whatever holds it may be another agent's API).
  std::uint16_t apiPort = listenPort(cfg.LocalAPIListen);
  if (auto server = LocalServer::Listen(cfg.LocalAPIListen); !server) {
    log::line(text::escapeForLog("local control API: " + server.error().message()));
  } else {
    std::shared_ptr<LocalServer> srv = std::move(*server);
    apiPort = srv->port();
    std::thread(serveLocalAPI, ctx, cfg, *limits, std::move(srv), shared, send, passwords).detach();
  }

  auto dialed = ws::Connection::Dial(cfg.ServerURL);
  if (!dialed) return Error::wrap("dial websocket", std::move(dialed.error()));
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  // Every way out closes the network connection, without a close frame.
  const auto closeOnExit = std::shared_ptr<void>(nullptr, [conn](void*) { conn->Close(); });
  if (auto st = introduce(*shared, conn, ctx, cfg); !st) return std::move(st.error());

  RelayWriter out(*shared, *conn);
  Uploads uploads(ctx, *shared, out, *limits);
  for (;;) {
    bool requestChanged = false;
    auto next = readNext(*conn, *limits, uploads, requestChanged);
    if (!next) {
      (void)uploads.finish(false);  // a relay fed by the broken message ends as the body does
      if (ctx.done()) return Context::canceledError();
      // Told apart, so that a supervisor does not restart the agent into the same refusal.
      if (conn->ReceivedCloseCode() == protocol::kCloseCredentialsRefused) {
        auto e = std::move(next.error());
        return Error(e.message(), ErrorKind::CredentialsRefused, e);
      }
      return std::move(next.error());
    }
    const auto& type = next->env.Type;
    Result<void> st;
    if (uploads.started()) {
      // The request already went out with its body as it came; a message that named other
      // fields after that body is not the request that was sent, and its body is broken off.
      st = uploads.finish(!requestChanged);
    } else if (type == protocol::type::Ping) {
      st = answerPing(out);
    } else if (type == protocol::type::TunnelAdd || type == protocol::type::TunnelRemove) {
      followTunnels(*shared->table, next->env, apiPort);
    } else if (type == protocol::type::HTTPRequest && next->env.HTTPRequest) {
      st = relay(ctx, *shared, out, *limits, std::move(*next));
    }
    if (!st) return std::move(st.error());
  }
}

}  // namespace ravesk::embeddedagent
