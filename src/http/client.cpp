/*
 * Performs an HTTP request and follows its redirects one exchange at a time, borrowing a transfer
 * slot from a small pool that concurrent calls share. Do validates the request once, then loops:
 * it checks the current URL and the limits, runs the exchange, and either returns the answer or
 * works out the next hop from its Location. The slot goes back to the pool however the call ends.
 * Failures after the URL has parsed carry the method and the URL they happened at, and findKind
 * searches such a chain of causes.
 */
#include "http/client.hpp"

#include <mutex>
#include <new>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/internal/exchange.hpp"
#include "http/redirect.hpp"
#include "http/url.hpp"

namespace ravesk::http {

namespace {

constexpr int kMaxRequests = 10;           // a chain of at most this many requests
constexpr std::size_t kIdleTransfers = 4;  // transfer slots kept for later calls

std::string methodForError(std::string_view method);
Response toResponse(internal::Answer answer);

}  // namespace

// The transfer slots kept between calls, and what all of them share.
struct Client::Impl {
  internal::Share share;  // first: outlives the transfers that use it
  std::mutex poolMu;
  // Holds only slots that no call is using and is guarded by poolMu; a slot in use belongs to the
  // call that acquired it.
  std::vector<std::unique_ptr<internal::Transfer>> idle;

  std::unique_ptr<internal::Transfer> acquire();
  void release(std::unique_ptr<internal::Transfer> t);
};

Client& Client::Default() {
  // Never destroyed: threads that outlive main's return may still be using it.
  static Client* client = new Client();
  return *client;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  // Taken from the original request, so messages keep that method even if a redirect changes the
  // one being sent.
  const std::string op = methodForError(req.method);
  const auto failAt = [&](const Url& at, Error reason) {
    return fail(Error::wrap(op + " " + text::quote(at.text()), std::move(reason)));
  };

  // What is wrong with the request itself shows before anything is sent.
  auto first = parse(req.url);
  if (!first) {
    std::string msg = "parse " + text::quote(req.url) + ": " + first.error().message();
    // The parser's error stays attached as the cause. failAt cannot be used yet, since it needs a
    // parsed URL.
    return fail(Error(std::move(msg), ErrorKind::BuildRequest, std::move(first.error())));
  }
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (!isToken(method)) {
    return failAt(*first, Error("invalid method " + text::quote(method), ErrorKind::BuildRequest));
  }
  if (auto st = checkHeaders(req.headers); !st) return failAt(*first, std::move(st.error()));

  // Copied out before first is moved into url below; the chain needs the original host on later
  // hops.
  const std::string firstHost = first->hostname();
  const Chain chain{.firstHost = firstHost, .explicitReferer = hasHeader(req.headers, "Referer")};
  Url url = std::move(*first);
  Hop hop{.method = method, .sendBody = true, .dropSensitive = false, .referer = {}};
  std::unique_ptr<internal::Transfer> transfer;
  struct Release {
    Impl& impl;
    std::unique_ptr<internal::Transfer>& t;
    // Runs on every return and on exceptions. It is declared after transfer and so destroyed
    // before it, while the slot can still be handed over; t is null if no exchange was reached.
    ~Release() {
      if (t) impl.release(std::move(t));
    }
  } release{*impl_, transfer};

  for (int n = 1;; ++n) {
    // Checked on every round, not just the first, because a redirect may lead to another scheme or
    // to a URL without a host.
    if (url.scheme != "http" && url.scheme != "https") {
      return failAt(url, Error("unsupported protocol scheme " + text::quote(url.scheme)));
    }
    if (url.host.empty()) return failAt(url, Error("no host in request URL"));
    if (ctx.done()) return failAt(url, Context::canceledError());
    // The deadline is a point in time, so the whole chain shares it and a redirect does not start
    // it afresh.
    if (req.deadline && std::chrono::steady_clock::now() >= *req.deadline) {
      return failAt(url, Error("time limit reached", ErrorKind::Timeout));
    }

    Result<internal::Answer> answer;
    try {
      // Acquired on the first round only; later hops reuse the same slot.
      if (!transfer) transfer = impl_->acquire();
      const OutgoingRequest out{
          .method = hop.method,
          .url = url,
          .headers = req.headers,
          .body = hop.sendBody && req.source == nullptr ? req.body : std::string_view(),
          .dropSensitive = hop.dropSensitive,
          .referer = hop.referer,
          .sourcedLength = req.source != nullptr ? std::optional(req.source->length) : std::nullopt};
      // A body from a source is never combined with following redirects, so this loop does not
      // have to send it a second time.
      const internal::Options options{.followRedirects = req.followRedirects && req.source == nullptr,
                                      .deadline = req.deadline,
                                      .maxBody = req.maxBody,
                                      .endEarly = req.endEarly ? &req.endEarly : nullptr,
                                      .stream = req.stream,
                                      .source = req.source};
      answer = transfer->exchange(ctx, out, options);
    } catch (const std::bad_alloc&) {
      answer = fail("out of memory");
    }
    if (!answer) return failAt(url, std::move(answer.error()));
    if (!answer->redirect) return toResponse(std::move(*answer));

    // Relies on redirect being set only when Location has at least one value; front() on an empty
    // list would be undefined.
    const std::string& location = answer->headers["Location"].front();
    auto ref = parse(location);
    if (!ref) {
      return failAt(url, Error("failed to parse Location header " + text::quote(location) + ": " +
                               ref.error().message()));
    }
    Url next = resolve(url, *ref);
    // The tenth answer may still be returned, but not followed: at most ten requests are sent and
    // nine redirects followed. The error names the URL that would have come next.
    if (n == kMaxRequests) return failAt(next, Error("stopped after 10 redirects"));
    auto following = nextHop(answer->status, hop, url, next, chain);
    if (!following) return toResponse(std::move(*answer));  // not reached: `redirect` means a redirect status
    hop = std::move(*following);
    url = std::move(next);
  }
}

// Starts at the outermost error and returns the first match. The pointer leads into err or its
// causes, so it must not outlive err.
const Error* findKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

std::unique_ptr<internal::Transfer> Client::Impl::acquire() {
  {
    std::lock_guard lock(poolMu);
    if (!idle.empty()) {
      // The slot released last is handed out first.
      auto t = std::move(idle.back());
      idle.pop_back();
      return t;
    }
  }
  return std::make_unique<internal::Transfer>(share);
}

void Client::Impl::release(std::unique_ptr<internal::Transfer> t) {
  // Declared before the lock and so destroyed after it: other calls do not wait for the pool while
  // a surplus slot closes.
  std::unique_ptr<internal::Transfer> surplus;  // closed outside the lock
  std::lock_guard lock(poolMu);
  if (idle.size() < kIdleTransfers) {
    idle.push_back(std::move(t));
  } else {
    surplus = std::move(t);
  }
}

namespace {

// "GET" -> "Get", "post" -> "Post": the method as error messages show it.
std::string methodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  // Starts at the second character, leaving the first as given: DELETE becomes Delete.
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = ascii::toLower(out[i]);
  return out;
}

Response toResponse(internal::Answer answer) {
  return Response{.status = answer.status,
                  .headers = std::move(answer.headers),
                  .body = std::move(answer.body),
                  .endedEarly = answer.endedEarly,
                  .streamed = answer.streamed};
}

}  // namespace

}  // namespace ravesk::http
