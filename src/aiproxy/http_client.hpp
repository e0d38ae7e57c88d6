// The one outgoing HTTP client of the AI proxy: libcurl's multi interface
// driven from Asio, in shards. Each shard is a multi handle with its own
// connection pool on one serialised executor (a strand, or a loop run by one
// thread); every curl call of the shard runs there, and socket readiness and
// curl's timer are Asio operations there, so an upstream request is a handful
// of callbacks on the runtime and never a thread of its own. A request runs
// on the shard of the executor it is sent from (other callers take the shards
// in turn); its answer travels to the requesting task through a per-request
// channel.
#pragma once

#include "aiproxy/http_syntax.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovira::aiproxy {

// The largest upstream answer head taken (all header lines, interim answers
// included); a larger one fails the request.
inline constexpr size_t kMaxAnswerHead = 65536;

struct HttpClientSettings {
  // Sent as "user-agent" when a request carries none of its own.
  std::string default_user_agent;
  std::chrono::milliseconds connect_timeout{20000};
  // Upstream connections each shard keeps open, in use or waiting in its pool.
  size_t max_connections = 256;
};

struct UpstreamRequest {
  std::string method;
  std::string url;
  // In order; several values of one name stay separate headers.
  HeaderList headers;
  // Attached only when present.
  std::optional<std::string> body;
};

// One piece of an answer body: data, the end, or a failure with its description.
struct BodyFrame {
  enum class Kind { Data, Trailers, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the bytes of a Data frame, the description of an Error
};

class HttpTransfer;
struct TransferEvent;

// The body of an upstream answer. Destroying it ends the transfer.
class UpstreamStream {
 public:
  explicit UpstreamStream(std::shared_ptr<HttpTransfer> transfer);
  UpstreamStream(UpstreamStream&&) noexcept = default;
  UpstreamStream& operator=(UpstreamStream&&) noexcept = default;
  ~UpstreamStream();

  // The next frame; after End or Error, End again.
  boost::asio::awaitable<BodyFrame> next();
  // A frame that is already there, without waiting.
  std::optional<BodyFrame> try_next();

  // Takes what one delivery from the transfer carries (used by the client).
  void take(TransferEvent ev);

 private:
  std::optional<BodyFrame> pop();
  std::shared_ptr<HttpTransfer> transfer_;
  // Frames already delivered and not yet asked for: at most one data frame
  // and the end or failure that came with it.
  std::deque<BodyFrame> ready_;
  bool finished_ = false;
};

struct UpstreamAnswer {
  unsigned status = 0;
  // Lower-case names; the values of one name together, names in the order
  // each first arrived.
  HeaderList headers;
  std::unique_ptr<UpstreamStream> body;
};

class HttpClient {
 public:
  // One shard per executor of `loops`; each must run its handlers one at a
  // time. Reads the trust store (SSL_CERT_FILE / SSL_CERT_DIR or the
  // system's default locations) and the proxy variables once. Fails when the
  // trust store yields no certificate.
  static Result<std::shared_ptr<HttpClient>> build(std::vector<boost::asio::any_io_executor> loops,
                                                   HttpClientSettings settings);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the answer head. The error text is a
  // one-line description. Safe to call from any thread; cancelling the wait
  // ends the transfer.
  boost::asio::awaitable<Result<UpstreamAnswer>> send(UpstreamRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::vector<std::shared_ptr<Impl>> shards);
  std::vector<std::shared_ptr<Impl>> shards_;
  std::atomic<size_t> next_{0};
};

}  // namespace tovira::aiproxy
