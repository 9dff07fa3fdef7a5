#include "embeddedagent/daemon.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/local_api.hpp"
#include "embeddedagent/local_server.hpp"
#include "embeddedagent/recorder.hpp"
#include "embeddedagent/targets.hpp"
#include "net/url.hpp"
#include "protocol/protocol.hpp"
#include "ws/connection.hpp"

namespace ravesk::embeddedagent {

namespace {

using protocol::Envelope;

// State of one run, shared with the local API's threads, which may outlive `Run`.
struct Shared {
  std::shared_ptr<targets> table = newTargets();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::mutex connMu;                        // guards connRef and every write to the connection
  std::shared_ptr<ws::Connection> connRef;  // set once, after the dial, in the hold that writes the hello
};

// Runs one step of the relay. A message or body too large for the memory the agent may use fails
// its allocation: that ends the run with an error naming the step instead of aborting the process.
// (length_error: a size the string type cannot even represent.)
template <class F>
auto guarded(std::string_view step, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(std::string(step) + ": out of memory");
}

// Writes `env` as its text is made: frames go out as the body's base64 form grows, so the whole
// text is never held beside the body.
Result<void> writeEnvelope(ws::Connection& conn, const Envelope& env) {
  return guarded("write message", [&]() -> Result<void> {
    ws::TextMessage msg(conn);
    Result<void> sent;
    protocol::EncodeTo(msg.buffer(), env, ws::TextMessage::kFlushAt, [&](std::string& text) {
      if (sent) {
        sent = msg.flush();
      } else {
        text.clear();  // the connection failed: the rest of the text has nowhere to go
      }
    });
    if (!sent) return sent;
    return msg.finish();
  });
}

// The port of a "host:port" listen address; 0 when it names none (or port 0, any free one).
std::uint16_t listenPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return net::parsePort(address.substr(colon + 1)).value_or(0);
}

// Serves the local control API on `srv` until `ctx` fires.
void serveLocalAPI(const Context& ctx, const Config& cfg, const Limits& limits,
                   std::shared_ptr<LocalServer> srv, std::shared_ptr<Shared> shared, SendFunc send) {
  // Shutting down waits for calls in progress, so it runs on a thread of its own.
  ctx.onCancel([srv] { std::thread([srv] { srv->Shutdown(); }).detach(); });
  auto inspector = std::make_shared<InspectorSettings>();
  inspector->recorder = shared->recorder;
  inspector->port = srv->port();
  inspector->serverScheme = cfg.ServerURL.starts_with("wss:") ? "https" : "http";
  // Replays go through the relay's own forwarding, on the thread of the API call.
  inspector->forward = [ctx, limits](const std::string& target, const protocol::HTTPRequest& req) {
    auto forwarded = forwardBounded(ctx, target, req, limits);
    return Replayed{std::move(forwarded.response), outcomeOf(forwarded)};
  };
  srv->Serve(LocalAPI(shared->table, std::move(send), srv->port(), std::move(inspector)));
}

}  // namespace

Error Run(const Context& ctx, const Config& cfg) {
  // A bound the user set and the agent cannot read ends it at once, before anything is forwarded.
  const auto limits = limitsFromEnvironment();
  if (!limits) return limits.error();
  const auto recording = recordingFromEnvironment();
  if (!recording) return recording.error();
  auto shared = std::make_shared<Shared>();
  shared->recorder->setRecording(*recording);
  SendFunc send = [shared](const Envelope& env) -> Result<void> {
    std::lock_guard lock(shared->connMu);
    if (!shared->connRef) return {};  // not connected yet: the hello will list the table instead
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
    std::thread(serveLocalAPI, ctx, cfg, *limits, std::move(srv), shared, send).detach();
  }

  auto dialed = ws::Connection::Dial(cfg.ServerURL);
  if (!dialed) return Error::wrap("dial websocket", std::move(dialed.error()));
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);
  // Every way out closes the network connection, without a close frame.
  const auto closeOnExit = std::shared_ptr<void>(nullptr, [conn](void*) { conn->Close(); });

  {
    std::lock_guard lock(shared->connMu);
    shared->connRef = conn;
    ctx.onCancel([conn] { conn->Close(); });
    Envelope hello;
    hello.Type = protocol::type::AgentHello;
    hello.AgentHello = protocol::AgentHello{cfg.MachineID, cfg.Token, shared->table->hosts()};
    if (auto st = writeEnvelope(*conn, hello); !st) return Error::wrap("write hello", std::move(st.error()));
  }

  auto write = [&](const Envelope& env) {
    std::lock_guard lock(shared->connMu);
    return writeEnvelope(*conn, env);
  };

  for (;;) {
    // Each message is decoded as its frames arrive (a body's base64 form straight into the body):
    // the whole text is never held.
    Envelope msg;
    bool bodyOverLimit = false;  // a relayed body past the limit was dropped as it came
    {
      protocol::Decoder decoder;
      decoder.bodyCap(static_cast<std::size_t>(limits->maxBody));
      auto read = guarded("read message", [&] {
        return conn->ReadMessage([&](std::string_view part, std::optional<std::uint64_t> rest) {
          if (rest) decoder.textBound(static_cast<std::size_t>(part.size() + *rest));
          return decoder.feed(part);
        });
      });
      if (!read) return ctx.done() ? Context::canceledError() : std::move(read.error());
      auto decoded = guarded("decode message", [&] { return decoder.finish(); });
      if (!decoded) return ctx.done() ? Context::canceledError() : std::move(decoded.error());
      msg = std::move(*decoded);
      bodyOverLimit = decoder.bodyOverCap();
    }

    if (msg.Type == protocol::type::Ping) {
      Envelope pong;
      pong.Type = protocol::type::Pong;
      pong.Pong.emplace();
      if (auto st = write(pong); !st) return Error::wrap("write pong", std::move(st.error()));
    } else if (msg.Type == protocol::type::TunnelAdd) {
      // Only targets on this machine are served, and never the local API: an announcement of any
      // other is dropped, so that no one can make the agent fetch from the machines around it or
      // publish the inspector's records.
      if (msg.TunnelAdd) {
        if (auto local = checkLocalTarget(msg.TunnelAdd->Target, apiPort); !local) {
          // The host and the reason come from the service: escaped, they stay on this one line.
          log::line("tunnel \"" + text::escapeForLog(msg.TunnelAdd->Host) +
                    "\" not added: " + text::escapeForLog(local.error().message()));
        } else {
          shared->table->set(msg.TunnelAdd->Host, msg.TunnelAdd->Target);
        }
      }
    } else if (msg.Type == protocol::type::TunnelRemove) {
      if (msg.TunnelRemove) shared->table->del(msg.TunnelRemove->Host);
    } else if (msg.Type == protocol::type::HTTPRequest) {
      if (!msg.HTTPRequest) continue;
      const auto& req = *msg.HTTPRequest;
      const auto target = shared->table->get(req.Host);
      if (!target) {
        Envelope err;
        err.Type = protocol::type::Error;
        err.Error = protocol::ErrorMessage{"unknown host target: " + req.Host};
        (void)write(err);  // a broken connection shows at the next read
        continue;
      }
      // The inspector lists the request as in progress until it is recorded.
      const auto pending = shared->recorder->begin(req);
      // Every way a forwarding ends is an answer for the visitor; none of them is logged, since
      // the log is never rotated and would grow with every request.
      const auto arrived = std::chrono::system_clock::now();
      const auto started = std::chrono::steady_clock::now();
      Forwarded forwarded;
      // Running out of memory ends the run, as for any other step.
      if (auto st = guarded("forward request",
                            [&]() -> Result<void> {
                              forwarded = forwardBounded(ctx, *target, req, *limits, bodyOverLimit);
                              return {};
                            });
          !st) {
        return std::move(st.error());
      }
      if (forwarded.outcome != Outcome::Relayed && ctx.done()) return Context::canceledError();
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      auto outcome = outcomeOf(forwarded);
      Envelope out;
      out.Type = protocol::type::HTTPResponse;
      out.HTTPResponse = std::move(forwarded.response);
      // The inspector takes the request's parts over (and at most 64 KiB of its body); the rest
      // of the request is no longer needed.
      auto record = requestRecord(std::move(*msg.HTTPRequest), arrived);
      msg = Envelope();
      if (auto st = write(out); !st) return Error::wrap("write http response", std::move(st.error()));
      completeRecord(record, std::move(*out.HTTPResponse), std::move(outcome), took);
      shared->recorder->record(std::move(record), pending);
    }
  }
}

}  // namespace ravesk::embeddedagent
