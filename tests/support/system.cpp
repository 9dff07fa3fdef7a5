/*
 * Drives the real executables for end-to-end tests: it starts the service, runs the command line
 * tool against a private configuration, and sends HTTP requests with libcurl. The service's
 * start-up output supplies its port and the init values, which a machine takes to configure
 * itself; the URL that expose returns can then be visited. Failed steps are recorded as non-fatal
 * test failures, so construction carries on after them.
 */
#include "support/system.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <regex>

namespace ravesk::test {

namespace {

using namespace std::chrono_literals;

// curl takes any return value other than the full byte count as a failure and aborts the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  const std::string_view line(data, size * n);
  auto& headers = *static_cast<std::map<std::string, std::string>*>(out);
  if (line.starts_with("HTTP/")) headers.clear();  // a new block (after a 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers[name] = std::string(value);
  }
  return size * n;
}

}  // namespace

Visitor::Visitor() : curl_(curl_easy_init()) {}

Visitor::~Visitor() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Visit Visitor::send(const std::string& url, const std::string& method, std::string_view body,
                    const std::vector<std::string>& headers) {
  Visit v;
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);  // the options of the last request go; its connection stays
  static const std::regex portOf(R"(^http://[^/:]+:(\d+).*$)");
  const auto port = std::regex_replace(url, portOf, "$1");
  // The empty host and port before the address match any target, so the connection goes to
  // loopback without a name lookup while the Host header still carries the URL's name.
  curl_slist* connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + port).c_str());
  curl_slist* lines = nullptr;
  for (const auto& h : headers) lines = curl_slist_append(lines, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
  // HEAD answer does not have.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    // curl keeps this pointer without copying, so the body must stay alive until the transfer is
    // done. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &v.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &v.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // Only a failed transfer sets the error; a 404 or 500 answer counts as an exchange that worked
  // and shows in the status.
  if (const auto rc = curl_easy_perform(curl); rc != CURLE_OK) v.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &v.status);
  // The lists are freed only after the transfer, since curl uses them in place.
  curl_slist_free_all(lines);
  curl_slist_free_all(connectTo);
  return v;
}

Visit visit(const std::string& url, const std::string& method, std::string_view body,
            const std::vector<std::string>& headers) {
  return Visitor().send(url, method, body, headers);
}

DevServer::DevServer(const DevServerOptions& options) {
  std::vector<std::string> argv = {RAVESK_DEVSERVER_BIN, "--listen", options.listen};
  if (options.quiet) argv.emplace_back("--quiet");
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<BackgroundProcess>(ProcessSpec{argv, {}, "", ""});
  EXPECT_TRUE(process_->waitForOutput("ravesk-dorl init ", 10s)) << process_->err();
  const auto out = process_->out();
  // The newline in the pattern keeps a line that is only partly written from matching.
  static const std::regex init(R"(ravesk-dorl init (\S+) (\S+) (\S+) (\S+)\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), init); it != std::sregex_iterator(); ++it) {
    initLines_.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  }
  std::smatch listening;
  // Searches the same snapshot of the output as the init lines; port_ stays 0 when the line is not
  // in it.
  if (std::regex_search(out, listening, std::regex(R"(listening on \S+:(\d+)\n)"))) {
    port_ = static_cast<std::uint16_t>(std::stoi(listening[1]));
  }
}

Machine::Machine(const std::vector<std::string>& init) {
  std::vector<std::string> args = {"init"};
  args.insert(args.end(), init.begin(), init.end());
  const auto r = run(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

Machine::~Machine() {
  // The tool launches the agent, so this object holds no handle to it and finds it by executable
  // and configuration path. This body runs before dir_ is destroyed, so the agent is ended while
  // its folder is still there.
  if (const pid_t pid = agentPid(); pid > 0) {
    ::kill(pid, SIGKILL);
    // The result is an optional, so an exit code of -1 or 0 also passes; only a time-out fails.
    EXPECT_TRUE(waitForExit(pid, 10s)) << "the agent " << pid << " outlived SIGKILL";
  }
}

ProcessResult Machine::run(std::vector<std::string> args) const {
  args.insert(args.begin(), RAVESK_BIN);
  return runProcess({args, {{"RAVESK_CONFIG_PATH", config()}}, dir_.path(), ""}, 60s);
}

std::string Machine::expose(const std::string& port) const {
  const auto r = run({"expose", port});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Drops the last character, the newline after the printed URL.
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

std::string Machine::agentLog() const {
  const auto log = dir_.file("agent.log");
  return std::filesystem::exists(log) ? readFile(log) : "";
}

pid_t Machine::agentPid() const { return findAgent(RAVESK_BIN, config()); }

bool Machine::killAgent() const {
  const pid_t pid = agentPid();
  // The check on pid matters: kill with -1 would signal every process this user may signal.
  return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

}  // namespace ravesk::test
