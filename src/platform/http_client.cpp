#include "platform/http_client.hpp"
#include "base/ascii.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "platform/gzip.hpp"
#include "platform/http_url.hpp"
#include "net/proxy.hpp"

namespace ravesk::http {

namespace {

using detail::Url;

constexpr int kMaxRequests = 10;            // a chain of at most this many requests
constexpr long kConnectTimeoutMs = 30'000;  // TCP connect (curl counts the TLS handshake in)
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr long kExpectTimeoutMs = 1'000;          // wait for "100 Continue" when the caller asked for it
constexpr long kIdleSeconds = 90;                 // an idle connection is reused for this long
constexpr long kMaxConnections = 100;             // connections kept per connection cache
constexpr std::size_t kRedirectBodySlurp = 2048;  // read this much of a redirect's body, then drop it
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;  // trust a Content-Length this far when reserving
constexpr long kReceiveBuffer = 128 * 1024;  // fewer reads and callbacks for large bodies than curl's 16 KiB
constexpr std::size_t kIdleTransfers = 4;    // transfer slots kept for later calls

std::string quoted(std::string_view s) { return detail::quote(s); }

using ascii::iequals;

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// An entry of `headers` whose name equals `name` regardless of case.
bool hasHeader(const HeaderMap* headers, std::string_view name) {
  if (headers == nullptr) return false;
  for (const auto& [k, v] : *headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// "GET" -> "Get", "post" -> "Post": the method as error messages show it.
std::string methodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Whether `host` is `parent` or a subdomain of it (host names in lower case).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string_view::npos) return false;  // IPv6 literal
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

bool isSensitive(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") || iequals(name, "Cookie") ||
         iequals(name, "Cookie2");
}

// Written by the client itself, never taken from the caller's map.
bool isFraming(std::string_view name) {
  return iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Trailer");
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() == 1 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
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

// What one request-response exchange collects through curl's callbacks.
struct Exchange {
  bool isHead = false;
  bool askedGzip = false;
  bool connected = false;  // the connection is ready for the request (TLS done or reused)

  int status = 0;
  HeaderMap headers;
  std::string lastName;
  bool inBlock = false;
  bool final = false;            // the final answer's status line and headers are complete
  bool stopped = false;          // we ended the transfer on purpose (101, a redirect's body)
  bool redirect = false;         // a redirect to follow: its body is read only to keep the connection
  std::optional<Error> failure;  // our own reason to fail the exchange
  std::optional<GzipDecoder> gunzip;
  std::size_t discarded = 0;
  std::string body;

  void endOfHeaders() {
    final = true;
    if (status == 101) {  // what follows is another protocol: drop the connection at once
      stopped = true;
      return;
    }
    if (auto it = headers.find("Transfer-Encoding"); it != headers.end()) {
      if (it->second.size() != 1 || !iequals(it->second.front(), "chunked")) {
        failure = Error("unsupported transfer encoding: " +
                        quoted(it->second.empty() ? std::string() : it->second.front()));
        final = false;  // no answer came: an error of the exchange, not of the body
        return;
      }
      headers.erase(it);
      headers.erase("Content-Length");
    }
    if (isRedirect(status)) {
      auto loc = headers.find("Location");
      if (loc != headers.end() && !loc->second.empty() && !loc->second.front().empty()) {
        redirect = true;
        return;
      }
    }
    if (askedGzip) {
      auto ce = headers.find("Content-Encoding");
      if (ce != headers.end() && !ce->second.empty() && iequals(ce->second.front(), "gzip")) {
        headers.erase(ce);
        headers.erase("Content-Length");
        gunzip.emplace();
        return;
      }
    }
    const bool bodyless = isHead || status == 204 || status == 304;
    if (auto cl = headers.find("Content-Length"); cl != headers.end() && !cl->second.empty() && !bodyless) {
      const auto& v = cl->second.front();
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end != v.c_str() && *end == '\0')
        body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(n, kMaxReserve)));
    }
  }

  static int onConnected(void* user, char*, char*, int, int) noexcept {
    static_cast<Exchange*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    try {
      std::string_view line(data, len);
      if (line.starts_with("HTTP/")) {
        const auto sp = line.find(' ');
        int code = 0;
        if (sp != std::string_view::npos) {
          for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9';
               ++i) {
            code = code * 10 + (line[i] - '0');
          }
        }
        ex.status = code;
        ex.headers.clear();
        ex.lastName.clear();
        ex.inBlock = true;
        return len;
      }
      if (!ex.inBlock) return len;  // trailers of a chunked body
      if (line == "\r\n" || line == "\n") {
        ex.inBlock = false;
        if (ex.status >= 100 && ex.status < 200 && ex.status != 101) return len;  // interim answer
        ex.endOfHeaders();
        return ex.stopped || ex.failure ? 0 : len;
      }
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !ex.lastName.empty()) {
        auto& values = ex.headers[ex.lastName];
        const auto more = trimBlanks(line);
        if (!values.empty() && !more.empty()) values.back().append(" ").append(more);
        return len;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return len;
      ex.lastName = canonicalHeaderName(line.substr(0, colon));
      ex.headers[ex.lastName].emplace_back(trimBlanks(line.substr(colon + 1)));
      return len;
    } catch (const std::bad_alloc&) {
      ex.failure = Error("out of memory");
      return 0;
    }
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    try {
      if (ex.redirect) {
        ex.discarded += len;
        if (ex.discarded > kRedirectBodySlurp) {
          ex.stopped = true;
          return CURL_WRITEFUNC_ERROR;
        }
        return len;
      }
      if (ex.gunzip) {
        if (auto err = ex.gunzip->feed(std::string_view(data, len), ex.body)) {
          ex.failure = Error(*err);
          return CURL_WRITEFUNC_ERROR;
        }
        return len;
      }
      ex.body.append(data, len);
      return len;
    } catch (const std::bad_alloc&) {
      ex.failure = Error("out of memory");
      return CURL_WRITEFUNC_ERROR;
    }
  }
};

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

// One easy handle in a multi handle of its own: the multi's connection cache holds the idle
// connections, and curl_multi_wakeup lets a cancellation interrupt a wait at once.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Transfer() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) throw std::bad_alloc();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
  }
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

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

std::string canonicalHeaderName(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const Error* responseBodyError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::ResponseBody) return e;
  }
  return nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<std::unique_ptr<Transfer>> idle;

  Impl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    if (share == nullptr) throw std::bad_alloc();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // DNS answers and TLS sessions are safe to share between threads; connections are not (each
    // transfer slot keeps its own).
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].unlock();
  }

  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }
  void release(std::unique_ptr<Transfer> t) {
    std::unique_ptr<Transfer> surplus;  // closed outside the lock
    std::lock_guard lock(poolMu);
    if (idle.size() < kIdleTransfers) {
      idle.push_back(std::move(t));
    } else {
      surplus = std::move(t);
    }
  }

  struct Hop {
    const Url* url;
    std::string_view method;
    std::string_view body;
    bool sendBody;
    const HeaderMap* headers;
    bool dropSensitive;
    std::string referer;  // empty: none added
  };

  // Sends one request and reads its answer into `ex`. The error is the reason alone.
  Status exchange(Transfer& t, const Context& ctx, const Hop& hop, Exchange& ex);
};

Status Client::Impl::exchange(Transfer& t, const Context& ctx, const Hop& hop, Exchange& ex) {
  const Url& u = *hop.url;
  CURL* easy = t.easy;
  curl_easy_reset(easy);

  // The header lines, all of them ours: curl adds only Content-Length (and Proxy-Authorization).
  HeaderList lines;
  lines.add("Host: " + u.hostPort());
  std::string_view userAgent = kUserAgent;
  if (hop.headers != nullptr) {
    if (auto it = hop.headers->find("User-Agent"); it != hop.headers->end()) {
      userAgent = it->second.empty() ? std::string_view() : std::string_view(it->second.front());
    }
  }
  userAgent = trimBlanks(userAgent);
  if (!userAgent.empty()) lines.add("User-Agent: " + std::string(userAgent));
  if (u.hasUser && (!hasHeader(hop.headers, "Authorization") || hop.dropSensitive)) {
    std::string line = "Authorization: Basic ";
    base64::append(line, u.user + ":" + u.password);
    lines.add(line);
  }
  if (hop.headers != nullptr) {
    std::string line;
    for (const auto& [name, values] : *hop.headers) {
      if (isFraming(name) || name == "User-Agent") continue;
      if (hop.dropSensitive && isSensitive(name)) continue;
      for (const auto& value : values) {
        const auto v = trimBlanks(value);
        line.assign(name);
        // curl reads "Name:" as "remove this header" and "Name;" as "send it empty".
        if (v.empty()) {
          line.append(";");
        } else {
          line.append(": ").append(v);
        }
        lines.add(line);
      }
    }
  }
  if (!hop.referer.empty()) lines.add("Referer: " + hop.referer);
  ex.isHead = hop.method == "HEAD";
  if (!hasHeader(hop.headers, "Accept-Encoding") && !hasHeader(hop.headers, "Range") && !ex.isHead) {
    lines.add("Accept-Encoding: gzip");
    ex.askedGzip = true;
  }
  // Headers curl would add on its own: an empty entry removes them.
  for (const char* name : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
    if (!hasHeader(hop.headers, name)) lines.add(std::string(name) + ":");
  }

  const std::string proxy = net::proxyFor(u.scheme, u.hostname(), u.port);
  // Only the scheme, host and port go through curl's URL parser; the target is sent as it is.
  const std::string connectUrl = u.scheme + "://" + u.hostPort() + "/";
  std::string target = u.requestTarget();
  // A plain-HTTP proxy needs the absolute form on the request line.
  if (!proxy.empty() && u.scheme == "http") target = u.scheme + "://" + u.hostPort() + target;
  const std::string method(hop.method);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, connectUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The body goes from the caller's memory with its length known: never chunked, and an empty one
  // is announced as "Content-Length: 0" only where a body is expected.
  const std::string_view body = hop.sendBody ? hop.body : std::string_view();
  if (ex.isHead) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // else curl waits for a body that never comes
  } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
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
  const TrustStore trust;  // read on every request: cheap, and a changed environment takes effect
  if (!trust.file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, trust.file.c_str());
  }
  if (!trust.dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust.dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, trust.dir.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  if (curl_multi_add_handle(t.multi, easy) != CURLM_OK) return fail("cannot start the transfer");
  std::atomic<bool> canceled = false;
  const auto callback = ctx.onCancel([&] {
    canceled = true;
    curl_multi_wakeup(t.multi);
  });
  // curl bounds the TCP connect and the TLS handshake together; the handshake's own limit is kept
  // here: from the moment the TCP connection is up until the connection is ready for the request.
  const bool tlsPending = u.scheme == "https";
  std::optional<std::chrono::steady_clock::time_point> tcpUp;
  bool stoppedByCancel = false;
  bool tlsTimedOut = false;
  int running = 1;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    if (canceled) {
      stoppedByCancel = true;
      break;
    }
    mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (tlsPending && !ex.connected) {
      // curl learns the local port once the TCP connection is up (its connect time comes only
      // after the TLS handshake).
      long localPort = 0;
      curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
      const auto now = std::chrono::steady_clock::now();
      if (localPort > 0 && !tcpUp) tcpUp = now;
      if (tcpUp && now - *tcpUp >= kTlsHandshakeTimeout) {
        tlsTimedOut = true;
        break;
      }
    }
    mc = curl_multi_poll(t.multi, nullptr, 0, tlsPending && !ex.connected ? 250 : 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  ctx.removeCallback(callback);
  CURLcode code = CURLE_OK;
  if (!stoppedByCancel && !tlsTimedOut && mc == CURLM_OK) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(t.multi, easy);

  const auto bodyError = [&](Error reason) -> Status {
    if (!ex.final) return fail(std::move(reason));
    std::string msg = reason.message();
    return fail(Error(std::move(msg), ErrorKind::ResponseBody, std::move(reason)));
  };
  if (tlsTimedOut) return fail("tls handshake timeout", ErrorKind::Timeout);
  if (stoppedByCancel) {
    if (!ex.final) return fail(Context::canceledError());
    return fail(Error("context canceled", ErrorKind::ResponseBody, Context::canceledError()));
  }
  if (mc != CURLM_OK) return fail(std::string(curl_multi_strerror(mc)));
  if (ex.failure) return bodyError(*ex.failure);
  // A redirect's body is not wanted: whatever became of it, the Location is what counts.
  if (ex.stopped || (ex.redirect && ex.final)) return {};
  if (code != CURLE_OK) {
    Error reason(reasonFor(code, easy, errbuf, ex.final),
                 code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
    return bodyError(std::move(reason));
  }
  if (ex.gunzip) {
    if (auto err = ex.gunzip->finish()) return bodyError(Error(*err));
  }
  return {};
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Client& Client::Default() {
  // Never destroyed: threads that outlive main's return may still be using it.
  static Client* client = new Client();
  return *client;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  const std::string firstMethod = req.method.empty() ? std::string("GET") : req.method;
  const std::string op = methodForError(req.method);
  const auto failAt = [&](const std::string& urlText, Error reason) {
    return fail(Error::wrap(op + " " + quoted(urlText), std::move(reason)));
  };

  auto parsed = detail::parse(req.url);
  if (!parsed) return fail(Error::wrap("parse " + quoted(req.url), parsed.error()));
  if (!isToken(firstMethod)) return failAt(parsed->text(), Error("invalid method " + quoted(firstMethod)));
  if (req.headers != nullptr) {
    for (const auto& [name, values] : *req.headers) {
      if (!isToken(name)) return failAt(parsed->text(), Error("invalid header field name " + quoted(name)));
      for (const auto& v : values) {
        if (!validHeaderValue(v)) {
          return failAt(parsed->text(), Error("invalid header field value for " + quoted(name)));
        }
      }
    }
  }

  const std::string firstHost = parsed->hostname();
  const bool explicitReferer = hasHeader(req.headers, "Referer");
  Url url = std::move(*parsed);
  std::string method = firstMethod;
  bool sendBody = true;
  bool dropSensitive = false;
  std::string referer;
  std::unique_ptr<Transfer> transfer;
  struct Release {
    Impl& impl;
    std::unique_ptr<Transfer>& t;
    ~Release() {
      if (t) impl.release(std::move(t));
    }
  } release{*impl_, transfer};

  for (int n = 1;; ++n) {
    if (url.scheme != "http" && url.scheme != "https") {
      return failAt(url.text(), Error("unsupported protocol scheme " + quoted(url.scheme)));
    }
    if (url.host.empty()) return failAt(url.text(), Error("no host in request URL"));
    dropSensitive = dropSensitive || !isDomainOrSubdomain(url.hostname(), firstHost);
    if (ctx.done()) return failAt(url.text(), Context::canceledError());
    if (!transfer) {
      try {
        transfer = impl_->acquire();
      } catch (const std::bad_alloc&) {
        return failAt(url.text(), Error("out of memory"));
      }
    }

    Exchange ex;
    const Impl::Hop hop{&url, method, req.body, sendBody, req.headers, dropSensitive, referer};
    Status st;
    try {
      st = impl_->exchange(*transfer, ctx, hop, ex);
    } catch (const std::bad_alloc&) {
      st = fail("out of memory");
    }
    if (!st) return failAt(url.text(), std::move(st.error()));
    if (!ex.redirect) {
      return Response{.status = ex.status, .headers = std::move(ex.headers), .body = std::move(ex.body)};
    }

    const std::string& location = ex.headers["Location"].front();
    auto ref = detail::parse(location);
    if (!ref) {
      return failAt(url.text(), Error("failed to parse Location header " + quoted(location) + ": " +
                                      ref.error().message()));
    }
    Url next = detail::resolve(url, *ref);
    if (n == kMaxRequests) return failAt(next.text(), Error("stopped after 10 redirects"));

    if (ex.status != 307 && ex.status != 308) {  // 307 and 308 repeat the method and the body
      if (method != "GET" && method != "HEAD") method = "GET";
      sendBody = false;
    }
    referer.clear();
    if (!explicitReferer && !(url.scheme == "https" && next.scheme == "http")) referer = url.text(false);
    url = std::move(next);
  }
}

}  // namespace ravesk::http
