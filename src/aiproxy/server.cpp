// The AI proxy's listener and its HTTP/1 connections.
#include "aiproxy/aiproxy.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace tovira::aiproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The "date" header value in the IMF-fixdate form.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void add_header(http::fields& fields, std::string_view name, std::string_view value) {
  fields.insert(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

void set_status(http::response_header<>& head, unsigned status) {
  head.result(status);
  if (http::int_to_status(status) == http::status::unknown) head.reason("");
}

// What one connection shares with the body reader and the watch on the client.
struct Conn {
  Conn(tcp::socket s, tcp::endpoint p) : sock(std::move(s)), peer(std::move(p)), settle(sock.get_executor()) {}
  tcp::socket sock;
  tcp::endpoint peer;
  beast::flat_buffer buffer;
  // Cancelled once the request body has been read (or there is none); the
  // watch on the client only starts then, so it never competes with the read.
  asio::steady_timer settle;
  bool settled = false;
};

// Completes when the client goes away while its request is being handled.
asio::awaitable<void> client_gone(Conn& c) {
  if (!c.settled) {
    co_await c.settle.async_wait(kTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
  for (;;) {
    auto [ec] = co_await c.sock.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    char byte;
    ssize_t n = ::recv(c.sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return;
    // The client already sent its next request: nothing more to learn here.
    asio::steady_timer forever(c.sock.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
    co_return;
  }
}

asio::awaitable<boost::system::error_code> write_plain(Conn& c, unsigned version, bool keep_alive, bool head_only,
                                                       AiResponse& r) {
  http::response<http::string_body> res;
  res.version(version);
  set_status(res, r.status);
  for (const auto& [name, value] : r.headers) add_header(res, name, value);
  std::string& body = std::get<std::string>(r.body);
  // 204 and 304 answers carry neither a body nor a length (RFC 9110).
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  if (bodiless)
    body.clear();
  else
    add_header(res, "content-length", std::to_string(body.size()));
  if (version == 11 && !keep_alive) add_header(res, "connection", "close");
  if (version == 10 && keep_alive) add_header(res, "connection", "keep-alive");
  add_header(res, "date", http_date());
  res.body() = std::move(body);
  http::response_serializer<http::string_body> sr(res);
  if (head_only) {
    auto [ec, n] = co_await http::async_write_header(c.sock, sr, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(c.sock, sr, kTuple);
  co_return ec;
}

std::string head_text(const http::response_header<>& head) {
  std::string reason(head.reason());
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", head.version() / 10, head.version() % 10, head.result_int(),
                                reason);
  for (const auto& f : head) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Streams the upstream answer: chunked to HTTP/1.1 clients, delimited by
// closing the connection for HTTP/1.0 ones. Whatever is already there goes
// out in one write (the head with the first data, the last data with the
// end), so small answers do not wait on the client's delayed acknowledgement;
// anything that has to be waited for goes out as soon as it arrives.
asio::awaitable<boost::system::error_code> write_streamed(Conn& c, unsigned version, bool keep_alive, AiResponse& r) {
  auto body = std::get<std::shared_ptr<UpstreamBody>>(std::move(r.body));
  http::response_header<> head;
  head.version(version);
  set_status(head, r.status);
  for (const auto& [name, value] : r.headers) add_header(head, name, value);
  // An upstream 204 or 304 has no body to stream and gets no framing.
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  if (version == 11) {
    if (!bodiless) add_header(head, "transfer-encoding", "chunked");
    if (!keep_alive) add_header(head, "connection", "close");
  }
  add_header(head, "date", http_date());
  std::string out = head_text(head);
  if (bodiless) {
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
    co_return ec;
  }
  bool ended = false, failed = false;
  auto append = [&](BodyFrame& frame) {
    if (frame.kind == BodyFrame::Kind::Error) {
      failed = true;
    } else if (frame.kind == BodyFrame::Kind::End) {
      ended = true;
      if (version == 11) out += "0\r\n\r\n";
    } else if (!frame.data.empty()) {
      if (version == 11) out += fmt::format("{:x}\r\n", frame.data.size());
      out += frame.data;
      if (version == 11) out += "\r\n";
    }
  };
  for (bool first = true;; first = false) {
    if (!first) {
      BodyFrame frame = co_await body->next();
      append(frame);
    }
    while (!ended && !failed) {
      std::optional<BodyFrame> more = body->try_next();
      if (!more) break;
      append(*more);
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
      if (ec) co_return ec;
      out.clear();
    }
    if (failed) co_return make_error_code(boost::system::errc::io_error);
    if (ended) co_return boost::system::error_code{};
  }
}

// The driver's own answer to a request head it cannot parse.
asio::awaitable<void> write_parse_error(Conn& c, unsigned status) {
  http::response<http::empty_body> res;
  res.version(11);
  set_status(res, status);
  add_header(res, "content-length", "0");
  add_header(res, "connection", "close");
  add_header(res, "date", http_date());
  http::response_serializer<http::empty_body> sr(res);
  co_await http::async_write_header(c.sock, sr, kTuple);
}

unsigned parse_error_status(const boost::system::error_code& ec, const http::request_parser<http::empty_body>& head) {
  if (ec != http::error::header_limit) return 400;
  // Still inside the request line: the target is what is too long.
  return head.get().target().empty() ? 414 : 431;
}

bool is_http2_preface(const beast::flat_buffer& buffer) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  auto data = buffer.data();
  std::string_view seen(static_cast<const char*>(data.data()), data.size());
  return seen.substr(0, kPreface.size()) == kPreface;
}

void end_connection(Conn& c) {
  boost::system::error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_both, ignored);
  c.sock.close(ignored);
}

// Ends the connection after an answer while the client may still be sending
// (an unread body, a refused head): closing at once with unread data would
// reset the connection and could destroy the answer before the client reads
// it. So the sending side is shut first and what still comes in is read and
// dropped for a short, bounded while.
asio::awaitable<void> close_after_answer(Conn& c) {
  boost::system::error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(c.sock.get_executor());
  limit.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  size_t total = 0;
  while (total < 2 * kMaxRequestBody) {
    auto r = co_await (c.sock.async_read_some(asio::buffer(scratch), kTuple) || limit.async_wait(kTuple));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) break;
    total += n;
  }
  c.sock.close(ignored);
}

asio::awaitable<void> run_connection(Conn& c, std::shared_ptr<AiProxyState> state) {
  const std::string peer = endpoint_text(c.peer);
  auto debug_end = [&](std::string_view why) {
    TV_DEBUG(log::kAiProxy, "ai proxy {}: {}", peer, why);
    end_connection(c);
  };
  for (;;) {
    auto head = std::make_unique<http::request_parser<http::empty_body>>();
    head->body_limit(boost::none);  // the handler applies its own limit
    auto [ec, n] = co_await http::async_read_header(c.sock, c.buffer, *head, kTuple);
    if (ec == http::error::end_of_stream) {
      end_connection(c);
      co_return;
    }
    if (ec) {
      if (is_http2_preface(c.buffer)) co_return debug_end("HTTP/2 connection preface");
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message) {
        co_await write_parse_error(c, parse_error_status(ec, *head));
        TV_DEBUG(log::kAiProxy, "ai proxy {}: {}", peer, ec.message());
        co_await close_after_answer(c);
        co_return;
      }
      co_return debug_end(ec.message());
    }
    auto& req = head->get();
    const unsigned version = req.version();
    if (version != 10 && version != 11) {
      co_await write_parse_error(c, 400);
      TV_DEBUG(log::kAiProxy, "ai proxy {}: {}", peer, "unsupported HTTP version");
      co_await close_after_answer(c);
      co_return;
    }

    AiRequest request;
    request.method = req.method();
    request.method_text = std::string(req.method_string());
    request.target = std::string(req.target());
    request.headers = static_cast<const http::fields&>(req);
    const bool head_only = req.method() == http::verb::head;
    const bool client_keep_alive = req.keep_alive();
    const bool expects_continue =
        version == 11 && beast::iequals(req[http::field::expect], "100-continue");
    const bool no_body = head->is_done();
    bool body_consumed = no_body;
    c.settled = no_body;
    c.settle.expires_at(asio::steady_timer::time_point::max());

    request.read_body = [&c, &head, &body_consumed, expects_continue,
                         no_body]() -> asio::awaitable<BodyRead> {
      BodyRead out;
      auto settle = [&c] {
        c.settled = true;
        c.settle.cancel();
      };
      if (no_body) co_return out;
      if (auto len = head->content_length(); len && *len > kMaxRequestBody) {
        out.outcome = BodyRead::Outcome::TooLarge;
        settle();
        co_return out;
      }
      if (expects_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c.sock, asio::buffer(kContinue), kTuple);
        if (wec) {
          out.outcome = BodyRead::Outcome::Failed;
          settle();
          co_return out;
        }
      }
      http::request_parser<http::string_body> full(std::move(*head));
      full.body_limit(kMaxRequestBody);
      auto [rec, rn] = co_await http::async_read(c.sock, c.buffer, full, kTuple);
      if (rec == http::error::body_limit) {
        out.outcome = BodyRead::Outcome::TooLarge;
      } else if (rec) {
        out.outcome = BodyRead::Outcome::Failed;
      } else {
        out.data = std::move(full.get().body());
        body_consumed = true;
      }
      settle();
      co_return out;
    };

    auto outcome = co_await (dispatch_ai_connection(std::move(request), state) || client_gone(c));
    if (outcome.index() == 1) co_return debug_end("connection closed before the answer was ready");
    AiResponse response = std::get<0>(std::move(outcome));

    const bool streamed = std::holds_alternative<std::shared_ptr<UpstreamBody>>(response.body);
    bool keep_alive = client_keep_alive && body_consumed && !(streamed && version == 10);
    boost::system::error_code wec;
    if (streamed)
      wec = co_await write_streamed(c, version, keep_alive, response);
    else
      wec = co_await write_plain(c, version, keep_alive, head_only, response);
    if (wec) co_return debug_end(wec.message());
    if (!keep_alive) {
      if (body_consumed)
        end_connection(c);
      else
        co_await close_after_answer(c);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_ai_connection(tcp::socket stream, tcp::endpoint peer,
                                          std::shared_ptr<AiProxyState> state) {
  Conn c(std::move(stream), std::move(peer));
  try {
    co_await run_connection(c, std::move(state));
  } catch (const std::exception& e) {
    TV_DEBUG(log::kAiProxy, "ai proxy {}: {}", endpoint_text(c.peer), e.what());
  }
}

asio::awaitable<Status> serve_ai_proxy(std::string address, std::shared_ptr<AiProxyState> state,
                                       ConnectionExecutor connection_executor) {
  auto bound = co_await net::bind_listener(address);
  if (!bound.ok()) co_return std::move(bound).error().context(fmt::format("binding {}", address));
  tcp::acceptor acceptor = std::move(bound).value();
  TV_INFO(log::kAiProxy, "ai proxy on http://{}/ai/ -> {}", address, state->upstream);
  auto ex = acceptor.get_executor();
  for (;;) {
    tcp::endpoint peer;
    auto conn_strand = asio::make_strand(connection_executor ? connection_executor() : ex);
    auto [ec, sock] = co_await acceptor.async_accept(conn_strand, peer, kTuple);
    if (ec) {
      TV_WARN(log::kAiProxy, "ai proxy accept: {}", ec.message());
      continue;
    }
    auto conn_ex = sock.get_executor();
    asio::co_spawn(conn_ex, serve_ai_connection(std::move(sock), peer, state), asio::detached);
  }
}

Status start_ai_proxy(asio::any_io_executor executor, const AiProxyOptions& options,
                      ConnectionExecutor connection_executor) {
  auto built = build_ai_proxy_state(executor, options);
  if (!built.ok()) return std::move(built).error();
  std::shared_ptr<AiProxyState> state = std::move(built).value();
  log::write_raw(fmt::format("ai proxy: http://{}/ai/codex/* -> {}\n", options.http, options.ai_upstream));
  asio::co_spawn(
      executor,
      [address = options.http, state, connection_executor]() mutable -> asio::awaitable<void> {
        Status s = co_await serve_ai_proxy(std::move(address), std::move(state), std::move(connection_executor));
        if (!s.ok()) TV_WARN(log::kRelay, "ai proxy: {:#}", s.error());
      },
      asio::detached);
  return ok_status();
}

}  // namespace tovira::aiproxy
