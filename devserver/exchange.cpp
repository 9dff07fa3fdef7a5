/*
 * Reports one answered request to the access log, the metrics and the registry's count for its
 * host, using the same byte counts.
 */
#include "devserver/exchange.hpp"

#include "devserver/relay.hpp"

namespace ravesk::devserver {

void Exchange::record(Hub& hub, AnsweredBy by, int status, std::uint64_t bodyBytes) const {
  // Read once so that log and metrics share one duration, which wall-clock changes cannot distort.
  const auto took = std::chrono::steady_clock::now() - started;
  hub.access(accessLogLine(std::chrono::system_clock::now(), host, method, path, status, bodyBytes,
                           std::chrono::duration_cast<std::chrono::milliseconds>(took)));
  hub.metrics().requestAnswered(by, status, requestBytes, bodyBytes, relayed, took);
  hub.registry().countRequest(host, requestBytes, bodyBytes);
}

}  // namespace ravesk::devserver
