/*
 * Derives the two URLs a machine needs and joins them with its id and token into one
 * space-separated command line. The agent URL is made from the control plane URL, so a public URL
 * carries over to both.
 */
#include "devserver/state/init_line.hpp"

#include "base/text.hpp"

namespace ravesk::devserver {

std::string controlPlaneURL(const std::optional<PublicURL>& publicURL, std::string_view listenHost,
                            std::uint16_t port) {
  if (publicURL) return publicURL->text();
  std::string host(listenHost);
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + text::joinHostPort(host, std::to_string(port));
}

std::string agentServerURL(std::string_view controlPlaneURL) {
  // "http..." becomes "ws...", "https..." "wss...".
  return "ws" + std::string(controlPlaneURL.substr(4)) + "/v1/agent";
}

std::string initLine(std::string_view controlPlaneURL, std::string_view agentServerURL,
                     std::string_view machineId, std::string_view token) {
  std::string line = "ravesk-dorl init ";
  line.append(controlPlaneURL).append(" ").append(agentServerURL).append(" ");
  line.append(machineId).append(" ").append(token);
  return line;
}

}  // namespace ravesk::devserver
