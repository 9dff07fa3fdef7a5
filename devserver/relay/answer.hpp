#pragma once

// One agent's answer on its way to one visitor: its head as the visitor gets it, the framing of its
// body, and the bytes the visitor has not taken yet (a spool, in memory and then in a temporary
// file that gives back what the visitor took). The agent's answer is taken as fast as it comes, so
// that the agent moves on to its next request while the visitor reads at its own pace; only once
// more than the answer limit waits unread (or the temporary files are nearly full) does the agent's
// session stop reading its connection, until the visitor has taken half of it. The answer
// is an object of its own: the agent's session holds it while the message streams and passes every
// part to it, so a part that comes after the answer ended (cut, or left by its visitor) goes
// nowhere, whatever the visitor's connection carries by then. Runs on the server's one thread.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/spool.hpp"
#include "devserver/relay/budget.hpp"
#include "devserver/relay/context.hpp"
#include "devserver/relay/relay.hpp"

namespace ravesk::devserver {

class Answer : public std::enable_shared_from_this<Answer>, private Budget::Holder {
 public:
  /// How an answer left its visitor's connection: ready for the next request, or to be closed.
  enum class Next { ReadRequest, Close, Closed };
  /// Called once, when the whole answer is on its way or else when it is over: its status and the
  /// body bytes passed on.
  using Record = std::function<void(int status, std::uint64_t bodyBytes)>;
  /// Called once when the answer is over, with what becomes of the connection.
  using Done = std::function<void(Next next)>;

  /// An answer written to `stream`, which `owner` holds; the answer keeps `owner` alive until it is
  /// over. What waits for the visitor counts against `share`, its client's part of the budget (the
  /// whole budget when null). `what` names the request in log lines.
  Answer(RelayContext& context, boost::beast::tcp_stream& stream, std::shared_ptr<void> owner,
         std::shared_ptr<Budget::Share> share, std::string what, Record record, Done done);
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  /// Writes the head of `res` for a visitor that spoke HTTP/1.`minor` and asked to keep its
  /// connection (`keepAlive`) or not; the body follows as `part` brings it.
  void start(const VisitorResponse& res, unsigned version, bool keepAlive);
  /// The next bytes of the body.
  void part(std::string_view bytes);
  /// Writes what the body brought so far, however little: nothing more is at hand.
  void flush();
  /// The body is complete.
  void end();
  /// The answer cannot be passed on whole (the agent went away, or its message contradicted what
  /// was sent already): the visitor's connection is closed once what it was sent has gone out.
  void broken();
  /// Whether parts are still taken: false once the body ended, was cut, or the visitor left.
  [[nodiscard]] bool streaming() const { return !over_ && !ended_ && !cut_; }
  /// Whether the agent should stop sending: more than the answer limit waits for the visitor, or
  /// bytes of it wait in temporary files that are nearly full.
  [[nodiscard]] bool holdsAgent() const;
  /// The agent's session stopped reading for this answer: `resume` is called once, when the
  /// visitor has taken half of what waits, the answer is over, or the agent has waited the longest
  /// pause; it then sends a little more whatever the visitor took, so that its connection never
  /// sees a closed window for long.
  void holdAgent(std::function<void()> resume);

 private:
  // How the body is delimited for the visitor.
  enum class Framing { None, Length, Chunked, Close };

  [[nodiscard]] std::uint64_t heldOnDisk() const override { return spool_ ? spool_->onDisk() : 0; }
  void evict() override;
  void add(std::string_view bytes);
  void pump();
  void onWritten(boost::beast::error_code ec, std::size_t n);
  void armStall(std::chrono::steady_clock::time_point at);
  void releaseAgent();
  [[nodiscard]] bool filesNearlyFull() const;
  void armIdle();
  [[nodiscard]] std::uint64_t delivered();
  void cutNow(const std::string& why);
  void record();
  void finish(Next next);

  RelayContext& context_;
  boost::beast::tcp_stream& stream_;
  std::shared_ptr<void> owner_;
  std::string what_;
  Record record_;
  Done done_;
  boost::asio::steady_timer stall_;                 // an agent that stops sending cuts the answer
  std::chrono::steady_clock::time_point lastPart_;  // when the agent last sent some of it
  boost::asio::steady_timer pause_;                 // how long the agent has been kept waiting
  std::function<void()> resume_;                    // set while the agent waits for the visitor
  std::uint64_t taken_ = 0;                         // bytes written to the visitor's socket
  std::uint64_t allowance_ = 0;                     // bytes the agent may send past the limit
  boost::asio::steady_timer idle_;                  // a visitor that takes nothing is cut
  std::uint64_t deliveredAtIdle_ = 0;               // delivered when `idle_` last looked
  Framing framing_ = Framing::None;
  std::shared_ptr<Budget::Share> share_;  // outlives `spool_`, which takes its room from it
  std::optional<Spool> spool_;
  std::uint64_t length_ = 0;    // the Content-Length, for Framing::Length
  std::uint64_t received_ = 0;  // body bytes taken into the spool
  int status_ = 0;
  bool keepAlive_ = false;
  bool writing_ = false;  // a write to the visitor is in flight
  bool urgent_ = false;   // the spool's bytes go out however few: `flush` asked for them
  bool ended_ = false;    // no more bytes come for this answer
  bool cut_ = false;      // close the connection once the spool has gone out
  bool over_ = false;     // `done_` was called
};

}  // namespace ravesk::devserver
