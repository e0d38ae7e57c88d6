// The AI proxy: a small plain-HTTP/1 listener that forwards a browser web
// client's requests under "/ai/codex/" to the upstream AI service, with
// origin checks, CORS headers, a body limit and a limit on requests in
// flight, and streams the answers back.
#pragma once

#include "aiproxy/http_client.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovira::aiproxy {

// The command-line values the AI proxy takes.
struct AiProxyOptions {
  std::string http;
  std::string ai_upstream;
  std::string ai_origins;
  uint64_t ai_max_inflight = 256;
};

inline constexpr std::string_view kUserAgent = "tovira-relay/0.0.1";
inline constexpr size_t kMaxRequestBody = 8388608;

// Shared by the listener, every connection and every request in progress.
// Only in_flight changes after construction.
struct AiProxyState {
  std::string upstream;
  std::vector<std::string> origins;
  std::string user_agent;
  std::shared_ptr<HttpClient> client;
  std::atomic<uint64_t> in_flight{0};
  uint64_t max_in_flight = 0;
};

// The base URL without trailing "/" and the allowed origins, trimmed,
// without empty entries.
std::string trim_upstream(std::string_view ai_upstream);
std::vector<std::string> split_origins(std::string_view ai_origins);

// Builds the HTTP client (context "http client" on failure) and the state.
Result<std::shared_ptr<AiProxyState>> build_ai_proxy_state(boost::asio::any_io_executor executor,
                                                           const AiProxyOptions& options);

// --- relay-made answers, origin matching, the streamed upstream body ---

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// Streams an upstream answer's body; trailers never reach the browser, and a
// body error is logged once and ends the answer early.
class UpstreamBody {
 public:
  explicit UpstreamBody(std::unique_ptr<UpstreamStream> stream) : stream_(std::move(stream)) {}
  // Data, End or Error; never Trailers.
  boost::asio::awaitable<BodyFrame> next();
  // The same for a frame that is already there, without waiting.
  std::optional<BodyFrame> try_next();

 private:
  std::unique_ptr<UpstreamStream> stream_;
};

struct AiResponse {
  unsigned status = 200;
  HeaderList headers;
  // A full body of known length, or the streamed upstream answer.
  std::variant<std::string, std::shared_ptr<UpstreamBody>> body;
};

AiResponse plain_response(unsigned status, std::string_view body, std::optional<std::string_view> origin);

// --- request handling ---

struct BodyRead {
  enum class Outcome { Ok, Failed, TooLarge };
  Outcome outcome = Outcome::Ok;
  std::string data;
};

struct AiRequest {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string method_text;
  std::string target;
  boost::beast::http::fields headers;
  // Reads the whole body, at most kMaxRequestBody bytes (the connection
  // sends the 100-continue answer first when the client asked for it).
  std::function<boost::asio::awaitable<BodyRead>()> read_body;
};

// Path and optional query of a request target.
struct TargetParts {
  std::string path;
  std::optional<std::string> query;
};
TargetParts split_target(std::string_view target);

bool is_proxied_path(std::string_view rest);

boost::asio::awaitable<AiResponse> handle_ai_request(AiRequest request, std::shared_ptr<AiProxyState> state);

// --- listener and connections ---

// Where each accepted HTTP connection runs; empty: the listener's executor.
using ConnectionExecutor = std::function<boost::asio::any_io_executor()>;

// Builds the state, writes the fourth start-up line and starts the detached
// listener task; the listener and the HTTP client run on `executor`. The
// only failure is building the HTTP client.
Status start_ai_proxy(boost::asio::any_io_executor executor, const AiProxyOptions& options,
                      ConnectionExecutor connection_executor = {});

// Binds and accepts until the process ends; returns only the bind failure.
boost::asio::awaitable<Status> serve_ai_proxy(std::string address, std::shared_ptr<AiProxyState> state,
                                              ConnectionExecutor connection_executor = {});

boost::asio::awaitable<void> serve_ai_connection(boost::asio::ip::tcp::socket stream,
                                                 boost::asio::ip::tcp::endpoint peer,
                                                 std::shared_ptr<AiProxyState> state);

boost::asio::awaitable<AiResponse> dispatch_ai_connection(AiRequest request, std::shared_ptr<AiProxyState> state);

}  // namespace tovira::aiproxy
