#include "embeddedagent/daemon.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/local_api.hpp"
#include "embeddedagent/local_server.hpp"
#include "embeddedagent/recorder.hpp"
#include "embeddedagent/targets.hpp"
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

// Runs the local control API until `ctx` fires. A failure to listen leaves the agent without it.
void runLocalAPI(const Context& ctx, const Config& cfg, std::shared_ptr<Shared> shared, SendFunc send) {
  const auto& address = cfg.LocalAPIListen;
  auto server = LocalServer::Listen(address);
  if (!server) {
    log::line("local control API: " + server.error().message());
    return;
  }
  std::shared_ptr<LocalServer> srv = std::move(*server);
  // Shutting down waits for calls in progress, so it runs on a thread of its own.
  ctx.onCancel([srv] { std::thread([srv] { srv->Shutdown(); }).detach(); });
  auto inspector = std::make_shared<InspectorSettings>();
  inspector->recorder = shared->recorder;
  inspector->port = srv->port();
  inspector->serverScheme = cfg.ServerURL.starts_with("wss:") ? "https" : "http";
  // Replays go through the relay's own forwarding, on the thread of the API call.
  inspector->forward = [ctx](const std::string& target, const protocol::HTTPRequest& req) {
    return forwardRequest(ctx, target, req);
  };
  srv->Serve(LocalAPI(shared->table, std::move(send), std::move(inspector)));
}

// The answer a visitor gets when the local service cannot be reached. It names neither the local
// address nor the error, which go to the agent's log instead.
protocol::HTTPResponse badGateway(const std::string& requestID) {
  protocol::HTTPResponse r;
  r.RequestID = requestID;
  r.Status = 502;
  r.Headers = {{"Content-Type", {"text/plain; charset=utf-8"}}};
  r.Body = "502 Bad Gateway: the local service could not be reached\n";
  return r;
}

}  // namespace

Error Run(const Context& ctx, const Config& cfg) {
  auto shared = std::make_shared<Shared>();
  SendFunc send = [shared](const Envelope& env) -> Result<void> {
    std::lock_guard lock(shared->connMu);
    if (!shared->connRef) return {};  // not connected yet: the hello will list the table instead
    return writeEnvelope(*shared->connRef, env);
  };
  std::thread(runLocalAPI, ctx, cfg, shared, send).detach();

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
    {
      protocol::Decoder decoder;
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
    }

    if (msg.Type == protocol::type::Ping) {
      Envelope pong;
      pong.Type = protocol::type::Pong;
      pong.Pong.emplace();
      if (auto st = write(pong); !st) return Error::wrap("write pong", std::move(st.error()));
    } else if (msg.Type == protocol::type::TunnelAdd) {
      if (msg.TunnelAdd) shared->table->set(msg.TunnelAdd->Host, msg.TunnelAdd->Target);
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
      const auto arrived = std::chrono::system_clock::now();
      const auto started = std::chrono::steady_clock::now();
      Result<protocol::HTTPResponse> response;
      // Not folded into `response`: running out of memory ends the run, a failed forward does not.
      if (auto st = guarded("forward request",
                            [&]() -> Result<void> {
                              response = forwardRequest(ctx, *target, req);
                              return {};
                            });
          !st) {
        return std::move(st.error());
      }
      Outcome outcome;
      if (!response) {
        if (ctx.done()) return Context::canceledError();
        log::line("relay request " + req.RequestID + " for " + req.Host + ": " + response.error().message());
        outcome = {Outcome::Kind::AgentError, 502, response.error().message()};
        response = badGateway(req.RequestID);
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      Envelope out;
      out.Type = protocol::type::HTTPResponse;
      out.HTTPResponse = std::move(*response);
      // The inspector takes the request's parts over (and at most 64 KiB of its body); the rest
      // of the request is no longer needed.
      auto record = requestRecord(std::move(*msg.HTTPRequest), arrived);
      msg = Envelope();
      if (auto st = write(out); !st) return Error::wrap("write http response", std::move(st.error()));
      completeRecord(record, std::move(*out.HTTPResponse), std::move(outcome), took);
      shared->recorder->record(std::move(record));
    }
  }
}

}  // namespace ravesk::embeddedagent
