// Shared state, origin matching, relay-made answers and the request road.
#include "aiproxy/aiproxy.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

namespace tovira::aiproxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Apart from the banner, only paths under this prefix are served, and what follows the prefix must
// be a name that is_proxied_path accepts.
constexpr std::string_view kRoutePrefix = "/ai/codex/";
constexpr std::string_view kBanner = "tovira-relay: AI proxy for the web client (POST /ai/codex/responses).\n";
// Sent upstream as originator when the browser sent none.
constexpr std::string_view kDefaultOriginator = "tovira";
constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "authorization, content-type, chatgpt-account-id, openai-beta, session-id, x-client-request-id, originator, "
    "accept";

// Copied upstream in this order.
constexpr std::array<std::string_view, 8> kForwardedRequestHeaders = {
    "authorization", "chatgpt-account-id", "content-type", "accept",
    "openai-beta",   "session-id",         "x-client-request-id", "originator",
};

// Answer names arrive here lower-cased by the answer head reader, so exact comparisons work; every
// other field, cookies and lengths included, is dropped.
bool passes_response_header(std::string_view name) {
  return name == "content-type" || name == "x-request-id" || name.substr(0, 8) == "x-codex-";
}

// The first "origin" value when all its bytes are HTAB or visible ASCII/space.
std::optional<std::string> request_origin(const http::fields& headers) {
  auto it = headers.find("origin");
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  for (unsigned char c : v) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  return std::string(v);
}

// One unit of in_flight, given back exactly once.
class InFlightGuard {
 public:
  explicit InFlightGuard(AiProxyState& state) : state_(&state) { state_->in_flight.fetch_add(1); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }
  // Idempotent: the pointer is cleared after the first decrement, so an explicit release before a
  // co_return and the destructor never both give the unit back.
  void release() {
    if (state_) state_->in_flight.fetch_sub(1);
    state_ = nullptr;
  }

 private:
  AiProxyState* state_;
};

// Both the URL, which carries the browser's query, and the error text are escaped for control
// bytes before they reach the log.
void log_ai_upstream_failure(std::string_view url, std::string_view description) {
  TV_WARN(log::kAiProxy, "ai proxy upstream {}: {}", text::escape_controls(url), text::escape_controls(description));
}

}  // namespace

std::string trim_upstream(std::string_view ai_upstream) {
  while (!ai_upstream.empty() && ai_upstream.back() == '/') ai_upstream.remove_suffix(1);
  return std::string(ai_upstream);
}

// Comma-separated, each piece trimmed of white space, empty pieces skipped: " a , ,b" gives [a,
// b], and an empty string gives no origins.
std::vector<std::string> split_origins(std::string_view ai_origins) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = ai_origins.find(',', start);
    std::string_view piece =
        ai_origins.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim_white_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The HTTP client is built first; if that fails, the error comes back with context and no state is
// made. The user agent is the client's default and is also kept in the state, from which the
// handler sends it explicitly.
Result<std::shared_ptr<AiProxyState>> build_ai_proxy_state(std::vector<asio::any_io_executor> loops,
                                                           const AiProxyOptions& options) {
  HttpClientSettings settings;
  settings.default_user_agent = std::string(kUserAgent);
  settings.connect_timeout = std::chrono::seconds(20);
  auto client = HttpClient::build(loops, std::move(settings));
  if (!client.ok()) return std::move(client).error().context("http client");
  auto state = std::make_shared<AiProxyState>();
  state->upstream = trim_upstream(options.ai_upstream);
  state->origins = split_origins(options.ai_origins);
  state->user_agent = std::string(kUserAgent);
  state->client = std::move(client).value();
  state->max_in_flight = options.ai_max_inflight;
  state->body_idle_timeout = options.body_idle_timeout;
  state->loops = std::move(loops);
  return state;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const std::string& entry_text : allowed) {
    std::string_view entry = entry_text;
    if (entry.size() >= 2 && entry.substr(entry.size() - 2) == ":*") {
      std::string_view prefix = entry.substr(0, entry.size() - 2);
      if (origin == prefix) return true;
      if (origin.size() > prefix.size() + 1 && origin.substr(0, prefix.size()) == prefix &&
          origin[prefix.size()] == ':') {
        std::string_view port = origin.substr(prefix.size() + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
      }
    } else if (origin == entry) {
      return true;
    }
  }
  return false;
}

// With an origin the answer carries allow-origin and Vary: Origin; without one it has no CORS
// fields at all.
AiResponse plain_response(unsigned status, std::string_view body, std::optional<std::string_view> origin) {
  AiResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.headers.emplace_back("cache-control", "no-store");
  if (origin) {
    r.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    r.headers.emplace_back("vary", "Origin");
  }
  r.body = std::string(body);
  return r;
}

// Trailer frames are skipped; error frames are logged and still returned, so the caller sees the
// failure.
asio::awaitable<BodyFrame> UpstreamBody::next() {
  for (;;) {
    BodyFrame frame = co_await stream_->next();
    if (frame.kind == BodyFrame::Kind::Trailers) continue;
    if (frame.kind == BodyFrame::Kind::Error)
      TV_WARN(log::kAiProxy, "ai proxy upstream body: {}", text::escape_controls(frame.data));
    co_return frame;
  }
}

// Same filtering without waiting; nullopt, meaning nothing is ready yet, is passed through.
std::optional<BodyFrame> UpstreamBody::try_next() {
  for (;;) {
    std::optional<BodyFrame> frame = stream_->try_next();
    if (frame && frame->kind == BodyFrame::Kind::Trailers) continue;
    if (frame && frame->kind == BodyFrame::Kind::Error)
      TV_WARN(log::kAiProxy, "ai proxy upstream body: {}", text::escape_controls(frame->data));
    return frame;
  }
}

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.front() == '/') {
    parts.path = std::string(rest);
    return parts;
  }
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    // Absolute form: the path follows the authority.
    std::string_view after = rest.substr(sep + 3);
    size_t slash = after.find('/');
    parts.path = slash == std::string_view::npos ? std::string("/") : std::string(after.substr(slash));
    return parts;
  }
  if (rest == "*") {
    parts.path = "*";
    return parts;
  }
  // Authority form (CONNECT): no path, no query.
  parts.path.clear();
  parts.query.reset();
  return parts;
}

// Exact names only: "responses/x" or "models/" are not proxied.
bool is_proxied_path(std::string_view rest) { return rest == "models" || rest == "responses"; }

// Checks run in a fixed order: banner, route prefix, origin, preflight, proxied path, method,
// capacity, body. The 404 and 403 sent before the origin is accepted carry no CORS fields, and a
// preflight succeeds for any path under the prefix, proxied or not.
asio::awaitable<AiResponse> handle_ai_request(AiRequest request, std::shared_ptr<AiProxyState> state) {
  const std::optional<std::string> origin = request_origin(request.headers);
  const TargetParts target = split_target(request.target);
  const std::string& path = target.path;

  // The banner answers any method and any origin or none, with allow-origin "*"; x-tovira-origin
  // tells the page whether its origin would be accepted.
  if (path == "/" || path == "/ai" || path == "/ai/") {
    bool allowed = origin && origin_allowed(*origin, state->origins);
    AiResponse r = plain_response(200, kBanner, std::string_view("*"));
    r.headers.emplace_back("x-tovira-origin", allowed ? "allowed" : "refused");
    r.headers.emplace_back("access-control-expose-headers", "x-tovira-origin");
    co_return r;
  }
  if (path.size() < kRoutePrefix.size() || path.compare(0, kRoutePrefix.size(), kRoutePrefix) != 0)
    co_return plain_response(404, "not found\n", std::nullopt);
  const std::string rest = path.substr(kRoutePrefix.size());

  if (!origin || !origin_allowed(*origin, state->origins))
    co_return plain_response(403, "origin not allowed\n", std::nullopt);
  const std::string_view o = *origin;

  if (request.method == http::verb::options) {
    AiResponse r = plain_response(204, "", o);
    r.headers.emplace_back("access-control-allow-methods", std::string(kAllowMethods));
    r.headers.emplace_back("access-control-allow-headers", std::string(kAllowHeaders));
    r.headers.emplace_back("access-control-max-age", "600");
    co_return r;
  }
  if (!is_proxied_path(rest)) co_return plain_response(404, "path not proxied\n", o);
  if (request.method != http::verb::get && request.method != http::verb::post)
    co_return plain_response(405, "method\n", o);

  // in_flight counts requests between here and the upstream answer head. The guard is released
  // before the body streams, so long answers do not hold a slot.
  if (state->in_flight.load() >= state->max_in_flight) co_return plain_response(503, "busy\n", o);
  InFlightGuard guard(*state);

  BodyRead body = co_await request.read_body();
  // A body is refused both when the reader reports it too large and when what it returned exceeds
  // kMaxRequestBody.
  if (body.outcome == BodyRead::Outcome::TooLarge || body.data.size() > kMaxRequestBody) {
    guard.release();
    co_return plain_response(413, "body too large\n", o);
  }
  if (body.outcome == BodyRead::Outcome::Failed) {
    guard.release();
    co_return plain_response(400, "body\n", o);
  }

  UpstreamRequest up;
  up.url = state->upstream + "/" + rest;
  if (target.query) up.url += "?" + *target.query;
  up.method = request.method == http::verb::get ? "GET" : "POST";
  bool has_originator = false;
  // equal_range yields every value of a repeated field, and each is forwarded as its own line
  // under the lower-case name from the list.
  for (std::string_view name : kForwardedRequestHeaders) {
    auto [first, last] = request.headers.equal_range(name);
    for (auto it = first; it != last; ++it) {
      up.headers.emplace_back(std::string(name), std::string(it->value().data(), it->value().size()));
      if (name == "originator") has_originator = true;
    }
  }
  if (!has_originator) up.headers.emplace_back("originator", std::string(kDefaultOriginator));
  up.headers.emplace_back("user-agent", state->user_agent);
  // An empty body leaves up.body unset, so the client sends no request body.
  if (!body.data.empty()) up.body = std::move(body.data);

  // Kept for the log because up is moved into send.
  const std::string url = up.url;
  auto answer = co_await state->client->send(std::move(up));
  if (!answer.ok()) {
    // The browser went away while the answer head was awaited: the wait was
    // cancelled, the answer goes nowhere and there is nothing to log.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      guard.release();
      co_return plain_response(502, "upstream: cancelled\n", o);
    }
    const std::string description = answer.error().alternate();
    log_ai_upstream_failure(url, description);
    guard.release();
    // The upstream error text goes to the browser in the 502 body as well as to the log.
    co_return plain_response(502, fmt::format("upstream: {}\n", description), o);
  }

  AiResponse r;
  r.status = answer->status;
  std::vector<std::string> exposed;
  for (auto& [name, value] : answer->headers) {
    if (!passes_response_header(name)) continue;
    r.headers.emplace_back(name, std::move(value));
    exposed.push_back(name);
  }
  // Fields arrive grouped by name, so a repeated name such as two x-codex- values appears twice
  // here; sort and unique leave each name once. If no field passes, expose-headers goes out with
  // an empty value.
  if (exposed.size() >= 2) {
    std::sort(exposed.begin(), exposed.end());
    exposed.erase(std::unique(exposed.begin(), exposed.end()), exposed.end());
  }
  std::string joined;
  for (const auto& n : exposed) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  r.headers.emplace_back("access-control-allow-origin", std::string(o));
  r.headers.emplace_back("access-control-expose-headers", std::move(joined));
  r.headers.emplace_back("vary", "Origin");
  r.headers.emplace_back("cache-control", "no-store");
  // The upstream stream moves into the response, whose body is then read through
  // UpstreamBody::next or try_next.
  r.body = std::make_shared<UpstreamBody>(std::move(answer->body));
  guard.release();
  co_return r;
}

asio::awaitable<AiResponse> dispatch_ai_connection(AiRequest request, std::shared_ptr<AiProxyState> state) {
  co_return co_await handle_ai_request(std::move(request), std::move(state));
}

}  // namespace tovira::aiproxy
