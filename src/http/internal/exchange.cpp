#include "http/internal/exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "http/internal/collector.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace ravesk::http::internal {

namespace {

using ascii::iequals;

constexpr long kConnectTimeoutMs = 30'000;  // TCP connect (curl counts the TLS handshake in)
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr long kUploadBuffer = 256 << 10;    // a body from a source is sent in blocks of this
constexpr long kExpectTimeoutMs = 1'000;     // wait for "100 Continue" when the caller asked for it
constexpr long kIdleSeconds = 90;            // an idle connection is reused for this long
constexpr long kMaxConnections = 100;        // connections kept per connection cache
constexpr long kReceiveBuffer = 128 * 1024;  // fewer reads and callbacks for large bodies than curl's 16 KiB

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() == 1 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = ascii::toLower(s[0]);
  }
  return s;
}

// A curl_slist that frees itself.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list_ = next;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// `head` in curl's syntax, with the headers that curl would add on its own removed unless the
// caller has an entry of that name.
void addLines(HeaderList& list, const RequestHead& head, const HeaderMap* callers) {
  std::string line;
  for (const auto& [name, value] : head.lines) {
    line.assign(name);
    // curl reads "Name:" as "remove this header" and "Name;" as "send it empty".
    if (value.empty()) {
      line.append(";");
    } else {
      line.append(": ").append(value);
    }
    list.add(line);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
    if (!hasHeader(callers, name)) list.add(std::string(name) + ":");
  }
}

// Plain words for a failed transfer.
std::string reasonFor(CURLcode code, CURL* easy, const char* errbuf, bool afterHeaders) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (afterHeaders && (code == CURLE_RECV_ERROR) && osErrno == 0) return "unexpected EOF";
      if (osErrno != 0) return lowerFirst(std::strerror(static_cast<int>(osErrno)));
      break;
    case CURLE_PARTIAL_FILE: return "unexpected EOF";
    case CURLE_GOT_NOTHING: return "server closed the connection before answering";
    case CURLE_OPERATION_TIMEDOUT: return "connect timeout";
    default: break;
  }
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) reason.pop_back();
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ||
      code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE) {
    return "tls: " + lowerFirst(reason);
  }
  return lowerFirst(reason);
}

// The trust store overrides that OpenSSL honours by itself and libcurl does not.
struct TrustStore {
  std::string file = [] {
    const char* v = std::getenv("SSL_CERT_FILE");
    return v == nullptr ? std::string() : std::string(v);
  }();
  std::string dir = [] {
    const char* v = std::getenv("SSL_CERT_DIR");
    return v == nullptr ? std::string() : std::string(v);
  }();
};

}  // namespace

struct Share::State {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[data].unlock();
  }
};

Share::Share() : state_(std::make_unique<State>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  if (share == nullptr) throw std::bad_alloc();
  state_->share = share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, state_.get());
  // DNS answers and TLS sessions are safe to share between threads; connections are not (each
  // transfer slot keeps its own).
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Share::~Share() { curl_share_cleanup(state_->share); }

// One easy handle in a multi handle of its own: the multi's connection cache holds the idle
// connections, and curl_multi_wakeup lets a cancellation interrupt a wait at once.
struct Transfer::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  ~Handles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

Transfer::Transfer(Share& share) : handles_(std::make_unique<Handles>()) {
  handles_->easy = curl_easy_init();
  handles_->multi = curl_multi_init();
  handles_->share = share.state_->share;
  if (handles_->easy == nullptr || handles_->multi == nullptr) throw std::bad_alloc();
  curl_multi_setopt(handles_->multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
}

Transfer::~Transfer() = default;

namespace {

// What one transfer hands libcurl and must keep alive until it ends.
struct Prepared {
  RequestHead head;
  HeaderList lines;
  std::string proxy;
  std::string connectUrl;  // scheme, host and port only: curl's URL parser sees no more
  std::string target;      // the request target, sent as it is
  std::string method;
  TrustStore trust;  // read on every request: cheap, and a changed environment takes effect
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// How the transfer loop stopped, beyond what curl reports.
struct Stopped {
  bool cancel = false;
  bool tlsTimeout = false;
  bool timeout = false;
  CURLMcode multi = CURLM_OK;
  CURLcode code = CURLE_OK;
};

// The request's head, proxy and target; fails when the proxy URL has a port curl would quote back.
Result<void> prepare(Prepared& p, const OutgoingRequest& req) {
  const Url& u = req.url;
  p.head = requestHead(req);
  addLines(p.lines, p.head, req.headers);
  p.proxy = net::proxyFor(u.scheme, u.hostname(), u.port);
  // curl would refuse a port beyond 65535 with a message that quotes the proxy URL, password and all.
  if (auto proxy = p.proxy.empty() ? Result<Url>() : parse(p.proxy);
      proxy && !proxy->port.empty() && !net::parsePort(proxy->port)) {
    return fail("proxy: invalid port " + text::quote(proxy->port) + " in proxy URL");
  }
  p.connectUrl = u.scheme + "://" + u.hostPort() + "/";
  p.target = u.requestTarget();
  // A plain-HTTP proxy needs the absolute form on the request line.
  if (!p.proxy.empty() && u.scheme == "http") p.target = u.scheme + "://" + u.hostPort() + p.target;
  p.method = std::string(req.method);
  return {};
}

// Sets every option of one exchange on `easy`, which was just reset.
void configure(CURL* easy, CURLSH* share, Prepared& p, const OutgoingRequest& req, Collector& c) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, p.errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, p.connectUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, p.target.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, p.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.lines.get());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, p.method.c_str());
  // The body goes from the caller's memory or source with its length known; curl writes the
  // Content-Length.
  if (c.isHead) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // else curl waits for a body that never comes
  } else if (c.source != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.source->length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Collector::onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &c);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);  // fewer, larger sends
  } else if (p.head.contentLength) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*p.head.contentLength));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxConnections);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!p.trust.file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, p.trust.file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, p.trust.file.c_str());
  }
  if (!p.trust.dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, p.trust.dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, p.trust.dir.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Collector::onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &c);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Collector::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collector::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
}

// The time by which the exchange must end or, for a streaming body, grow again; for a body from a
// source, by which it must send more, or once sent, get its answer.
std::optional<std::chrono::steady_clock::time_point> deadlineOf(const Collector& c, const Options& options) {
  if (c.streaming && !c.held) {
    if (options.stream->pauseLimit.count() <= 0) return std::nullopt;
    return c.lastPiece + options.stream->pauseLimit;
  }
  if (c.source != nullptr && c.source->pauseLimit.count() > 0) {
    const auto at = c.lastSent + c.source->pauseLimit;
    return options.deadline ? std::min(*options.deadline, at) : at;
  }
  return options.deadline;
}

// Whether the caller's `endEarly` ends the answer now; a failure of its own is the collector's.
bool endsEarly(Collector& c, const Options& options) {
  if (options.endEarly == nullptr || !c.final || c.stopped || c.failure || c.answer.redirect) return false;
  try {
    if (!(*options.endEarly)(c.answer.status, c.answer.headers, c.answer.body)) return false;
    c.answer.endedEarly = true;
  } catch (const std::bad_alloc&) {
    c.failure = Error("out of memory");
  }
  return true;
}

// Drives the transfer on its multi handle until it ends, is canceled, runs out of time or is ended
// early. curl bounds the TCP connect and the TLS handshake together; the handshake's own limit is
// kept here: from the moment the TCP connection is up until the connection is ready for the request.
Stopped drive(const Context& ctx, CURL* easy, CURLM* multi, Collector& c, const Options& options,
              bool tlsPending) {
  Stopped stopped;
  std::atomic<bool> canceled = false;
  const auto callback = ctx.onCancel([&] {
    canceled = true;
    curl_multi_wakeup(multi);
  });
  std::optional<std::chrono::steady_clock::time_point> tcpUp;
  int running = 1;
  for (;;) {
    if (canceled) {
      stopped.cancel = true;
      break;
    }
    stopped.multi = curl_multi_perform(multi, &running);
    if (stopped.multi != CURLM_OK || running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = deadlineOf(c, options);
    if (deadline && now >= *deadline) {
      stopped.timeout = true;
      break;
    }
    if (endsEarly(c, options)) break;
    if (tlsPending && !c.connected) {
      // curl learns the local port once the TCP connection is up (its connect time comes only
      // after the TLS handshake).
      long localPort = 0;
      curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
      if (localPort > 0 && !tcpUp) tcpUp = now;
      if (tcpUp && now - *tcpUp >= kTlsHandshakeTimeout) {
        stopped.tlsTimeout = true;
        break;
      }
    }
    std::chrono::milliseconds wait(tlsPending && !c.connected ? 250 : 1000);
    if (options.endEarly != nullptr) wait = std::min(wait, std::chrono::milliseconds(100));
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      wait = std::max(std::chrono::milliseconds(1), std::min(wait, left));
    }
    stopped.multi = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (stopped.multi != CURLM_OK) break;
  }
  ctx.removeCallback(callback);
  if (!stopped.cancel && !stopped.tlsTimeout && !stopped.timeout && !c.answer.endedEarly &&
      stopped.multi == CURLM_OK) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) stopped.code = msg->data.result;
    }
  }
  // Removing an unfinished transfer closes its connection: one that was timed out or ended early
  // is never reused.
  curl_multi_remove_handle(multi, easy);
  return stopped;
}

// The answer, or the error that ended the exchange: a failure after the final answer's head is a
// body error.
Result<Answer> outcome(const Stopped& stopped, Collector& c, CURL* easy, const char* errbuf) {
  const auto bodyError = [&](Error reason) -> Result<Answer> {
    if (!c.final) return fail(std::move(reason));
    std::string msg = reason.message();
    return fail(Error(std::move(msg), ErrorKind::ResponseBody, std::move(reason)));
  };
  if (stopped.tlsTimeout) return fail("tls handshake timeout", ErrorKind::Timeout);
  if (stopped.timeout) return bodyError(Error("time limit reached", ErrorKind::Timeout));
  if (c.answer.endedEarly) return std::move(c.answer);
  if (stopped.cancel) {
    if (!c.final) return fail(Context::canceledError());
    return fail(Error("context canceled", ErrorKind::ResponseBody, Context::canceledError()));
  }
  if (stopped.multi != CURLM_OK) return fail(std::string(curl_multi_strerror(stopped.multi)));
  if (c.failure) return bodyError(*c.failure);
  // A redirect's body is not wanted: whatever became of it, the Location is what counts.
  if (c.stopped || (c.answer.redirect && c.final)) return std::move(c.answer);
  if (stopped.code != CURLE_OK) {
    Error reason(reasonFor(stopped.code, easy, errbuf, c.final),
                 stopped.code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
    return bodyError(std::move(reason));
  }
  if (c.gunzip) {
    if (auto err = c.gunzip->finish()) return bodyError(Error(*err));
  }
  return std::move(c.answer);
}

}  // namespace

Result<Answer> Transfer::exchange(const Context& ctx, const OutgoingRequest& req, const Options& options) {
  CURL* easy = handles_->easy;
  curl_easy_reset(easy);
  Prepared p;
  if (auto st = prepare(p, req); !st) return fail(std::move(st.error()));
  Collector c;
  c.isHead = req.method == "HEAD";
  c.askedGzip = p.head.askedGzip;
  c.followRedirects = options.followRedirects;
  c.maxBody = options.maxBody;
  c.stream = options.stream;
  c.source = options.source;
  c.lastSent = std::chrono::steady_clock::now();
  configure(easy, handles_->share, p, req, c);
  if (curl_multi_add_handle(handles_->multi, easy) != CURLM_OK) return fail("cannot start the transfer");
  const Stopped stopped = drive(ctx, easy, handles_->multi, c, options, req.url.scheme == "https");
  return outcome(stopped, c, easy, p.errbuf);
}

}  // namespace ravesk::http::internal
