#include "embeddedagent/relay_writer.hpp"

namespace ravesk::embeddedagent {

Result<void> writeEnvelope(ws::Connection& conn, const protocol::Envelope& env) {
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

}  // namespace ravesk::embeddedagent
