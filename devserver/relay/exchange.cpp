/*
 * Closes the account of one visitor request: the same elapsed time, status and byte counts go to
 * the access line, the metrics and the registry's count by host.
 */
#include "devserver/relay/exchange.hpp"

#include "devserver/relay/relay.hpp"
#include "devserver/state/registry.hpp"

namespace ravesk::devserver {

void Exchange::record(RelayContext& context, AnsweredBy by, int status, std::uint64_t bodyBytes) const {
  // The steady clock measures the span, so setting the wall clock cannot distort it.
  const auto took = std::chrono::steady_clock::now() - started;
  context.access(accessLogLine(std::chrono::system_clock::now(), client, host, method, path, status,
                               bodyBytes, std::chrono::duration_cast<std::chrono::milliseconds>(took)));
  context.metrics().requestAnswered(by, status, requestBytes, bodyBytes, relayed, took);
  context.registry().countRequest(host, requestBytes, bodyBytes);
}

}  // namespace ravesk::devserver
