// An agent's messages: its hello, the answers to its visitors' requests (whole, or with a body
// that streams to the visitor as it decodes), its announcements, and the requests sent to it.
// The connection that carries them is agent_session.cpp's.

#include "devserver/sessions/agent_session.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <new>
#include <string_view>

#include "base/text.hpp"
#include "devserver/relay/relay.hpp"

namespace ravesk::devserver {

namespace websocket = boost::beast::websocket;

// The body of an answer begins: its visitor gets the head now and the body as it decodes.
void AgentSession::bodyStart(const protocol::HTTPResponse& head) {
  if (streamed_) {
    // A second body in one message: what its visitor got cannot be put right.
    if (auto answer = std::move(streamTo_)) answer->broken();
    return;
  }
  streamed_ = head;
  const auto pending = requests_.answered(head.RequestID);
  if (!pending) {
    hub_.event(name() + " answered unknown request \"" + asciiOnly(head.RequestID, 64) + "\"; dropped");
    return;
  }
  sendQueued();
  // The answer, once started, takes the body; a refused one (or one nobody waits for) drops it.
  if (const auto visitor = pending->visitor.lock()) streamTo_ = visitor->answerStart(pending, head);
}

void AgentSession::bodyPart(std::string_view bytes) {
  if (streamTo_) streamTo_->part(bytes);
}

void AgentSession::bodyEnd() {}

// The message whose body streamed has ended: the answer is complete when nothing after the body
// changed what its visitor was already sent.
void AgentSession::answered(const protocol::Envelope& env) {
  auto answer = std::move(streamTo_);
  const auto head = std::move(*streamed_);
  streamed_.reset();
  if (!answer || detached_) return;
  const auto& res = env.HTTPResponse;
  const bool same = env.Type == protocol::type::HTTPResponse && res && res->RequestID == head.RequestID &&
                    res->Status == head.Status && res->Headers == head.Headers && res->Body.empty();
  if (same) {
    answer->end();
  } else {
    answer->broken();
  }
}

void AgentSession::handle(protocol::Envelope env) {
  if (detached_) return;
  if (!ready_) {
    if (env.Type != protocol::type::AgentHello || !env.AgentHello) {
      return close(websocket::close_code::policy_error, "the first message must be agent_hello");
    }
    return onHello(*env.AgentHello);
  }
  auto& registry = hub_.registry();
  if (env.Type == protocol::type::HTTPResponse && env.HTTPResponse) {
    const auto& id = env.HTTPResponse->RequestID;
    const auto pending = requests_.answered(id);
    if (!pending) {
      hub_.event(name() + " answered unknown request \"" + asciiOnly(id, 64) + "\"; dropped");
      return;
    }
    sendQueued();
    const auto visitor = pending->visitor.lock();
    if (const auto answer = visitor ? visitor->answerStart(pending, *env.HTTPResponse) : nullptr) {
      answer->part(env.HTTPResponse->Body);
      answer->end();
    }
  } else if (env.Type == protocol::type::Error) {
    // An error names no request: it answers the oldest one still outstanding.
    const auto message = env.Error ? env.Error->Message : std::string();
    const auto pending = requests_.oldest();
    if (!pending) {
      hub_.event(name() + " sent an error with no request outstanding: " + text::escapeForLog(message));
      return;
    }
    sendQueued();
    if (const auto visitor = pending->visitor.lock())
      visitor->agentFailed(pending, "the agent could not serve the request: " + message);
  } else if (env.Type == protocol::type::TunnelAdd && env.TunnelAdd) {
    if (registry.announce(id_, machine_, env.TunnelAdd->Host)) {
      hub_.event(name() + " serves " + env.TunnelAdd->Host);
    } else {
      hub_.event(name() + " announced \"" + text::escapeForLog(env.TunnelAdd->Host) +
                 "\", not a tunnel of its machine; ignored");
    }
  } else if (env.Type == protocol::type::TunnelRemove && env.TunnelRemove) {
    registry.withdraw(id_, env.TunnelRemove->Host);
    hub_.event(name() + " no longer serves " + text::escapeForLog(env.TunnelRemove->Host));
  }
  // pong and anything else: the message itself shows the agent is alive, which is all it means.
}

void AgentSession::onHello(const protocol::AgentHello& hello) {
  auto& registry = hub_.registry();
  if (const auto wait = hub_.loginRefusedFor(client_); wait.count() > 0) {
    hub_.loginRefused(LoginKind::Agent);
    return close(
        websocket::close_code::policy_error,
        "too many failed logins from this address; try again in " + std::to_string(wait.count()) + "s");
  }
  // A refused hello's machine ID is never logged: it may be a token given in its place.
  if (!registry.authenticate(hello.MachineID, hello.Token)) {
    hub_.loginFailed(LoginKind::Agent, client_, "invalid machine ID or token", hello.MachineID,
                     hello.MachineID + '\n' + hello.Token);
    return close(Agent::CloseCode::CredentialsRefused, "invalid machine ID or token");
  }
  hub_.loginSucceeded(client_);
  ready_ = true;
  helloTimer_.cancel();
  // An answer's body may be as long as the agent likes (what its visitor does not take is dropped):
  // the session bounds the rest of each message itself.
  machine_ = hello.MachineID;
  hub_.join(id_, shared_from_this());
  std::string served;
  for (const auto& host : hello.Hosts) {
    if (registry.announce(id_, machine_, host)) {
      served += " " + host;
    } else {
      hub_.event(name() + " announced \"" + text::escapeForLog(host) +
                 "\", not a tunnel of its machine; ignored");
    }
  }
  // A restarted agent knows nothing of the machine's tunnels: hand it those nobody serves.
  for (const auto* t : registry.adoptUnserved(id_, machine_)) {
    protocol::Envelope env;
    env.Type = protocol::type::TunnelAdd;
    env.TunnelAdd = protocol::TunnelUpdate{t->host, t->target()};
    send(env);
    served += " " + t->host;
  }
  hub_.event(name() + " connected; serves" + (served.empty() ? " nothing yet" : served));
  armPing();
  armIdle(lastHeard_ + hub_.options().idleTimeout);
}

bool AgentSession::relay(std::shared_ptr<Pending> pending) {
  if (writer_.closing()) {
    if (auto visitor = pending->visitor.lock())
      visitor->agentFailed(pending, "the agent disconnected before answering");
    return true;
  }
  if (!requests_.add(std::move(pending))) return false;
  sendQueued();
  return true;
}

void AgentSession::withdraw(const std::shared_ptr<Pending>& pending) {
  pending->visitor.reset();
  requests_.withdraw(pending);
}

// Sends queued requests while the agent holds fewer than it may.
void AgentSession::sendQueued() {
  while (!writer_.closing()) {
    auto pending = requests_.next();
    if (!pending) return;
    AroundBody parts;
    try {
      parts = encodeAroundBody(pending->request, pending->body != nullptr);
    } catch (const std::bad_alloc&) {
      if (auto visitor = pending->visitor.lock())
        visitor->failed(pending, 503, "the service is out of memory");
      continue;
    }
    // The relay of a request starts here.
    requests_.sent(pending);
    if (parts.tail.empty()) {
      pending->request = {};
      writer_.message(std::move(parts.head));
    } else {
      writer_.request(std::move(parts.head), std::move(parts.tail), std::move(pending));
    }
  }
}

}  // namespace ravesk::devserver
