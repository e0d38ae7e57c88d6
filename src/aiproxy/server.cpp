// The AI proxy's listener and its HTTP/1 connections. Beast parses request
// heads; request bodies are read here (with a limit on how long one may stall)
// and answers are written as whole texts, each in as few writes as it can.
#include "aiproxy/aiproxy.hpp"
#include "aiproxy/framing.hpp"
#include "base/async.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"

#include <sched.h>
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
#include <thread>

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

// The status line and header fields of an answer, with its blank line.
std::string response_head(unsigned version, unsigned status, const HeaderList& headers,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
  auto known = http::int_to_status(status);
  std::string_view reason;
  if (known != http::status::unknown) {
    auto text = http::obsolete_reason(known);
    reason = std::string_view(text.data(), text.size());
  }
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, reason);
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  };
  for (const auto& [name, value] : headers) field(name, value);
  for (const auto& [name, value] : more)
    if (!name.empty()) field(name, value);
  out += "\r\n";
  return out;
}

// What one connection shares with the body reader and the watch on the client.
struct Conn {
  Conn(tcp::socket s, tcp::endpoint p) : sock(std::move(s)), peer(std::move(p)), settled(sock.get_executor()) {}
  tcp::socket sock;
  tcp::endpoint peer;
  beast::flat_buffer buffer;
  // Set once the request body has been read (or there is none); the watch on
  // the client only starts then, so it never competes with the read.
  async::Latch settled;
};

// Completes when the client goes away while its request is being handled.
asio::awaitable<void> client_gone(Conn& c) {
  if (!c.settled.is_set()) {
    co_await c.settled.wait();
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

// A relay-made answer: head and body in one write.
asio::awaitable<boost::system::error_code> write_plain(Conn& c, unsigned version, bool keep_alive, bool head_only,
                                                       AiResponse& r) {
  std::string& body = std::get<std::string>(r.body);
  // 204 and 304 answers carry neither a body nor a length (RFC 9110).
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  const std::string length = std::to_string(body.size());
  const std::string date = http_date();
  std::string out = response_head(
      version, r.status, r.headers,
      {{bodiless ? "" : "content-length", length},
       {version == 11 && !keep_alive ? "connection" : "", "close"},
       {version == 10 && keep_alive ? "connection" : "", "keep-alive"},
       {"date", date}});
  if (!bodiless && !head_only) out += body;
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
  co_return ec;
}

// Streams the upstream answer: chunked to HTTP/1.1 clients, delimited by
// closing the connection for HTTP/1.0 ones. Whatever is already there goes
// out in one write (the head with the first data, the last data with the
// end), so small answers do not wait on the client's delayed acknowledgement;
// anything that has to be waited for goes out as soon as it arrives.
asio::awaitable<boost::system::error_code> write_streamed(Conn& c, unsigned version, bool keep_alive, AiResponse& r) {
  auto body = std::get<std::shared_ptr<UpstreamBody>>(std::move(r.body));
  // An upstream 204 or 304 has no body to stream and gets no framing.
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  const std::string date = http_date();
  std::string out = response_head(version, r.status, r.headers,
                                  {{version == 11 && !bodiless ? "transfer-encoding" : "", "chunked"},
                                   {version == 11 && !keep_alive ? "connection" : "", "close"},
                                   {"date", date}});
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

// The driver's own answer to a request head it cannot parse or frame.
asio::awaitable<void> write_parse_error(Conn& c, unsigned status) {
  const std::string date = http_date();
  std::string out =
      response_head(11, status, {}, {{"content-length", "0"}, {"connection", "close"}, {"date", date}});
  co_await asio::async_write(c.sock, asio::buffer(out), kTuple);
}

// What framing depends on in a parsed head.
FramingFields framing_fields(const http::request<http::empty_body>& req) {
  FramingFields f;
  f.version = req.version();
  for (const auto& field : req) {
    std::string_view value(field.value().data(), field.value().size());
    switch (field.name()) {
      case http::field::host:
        f.host.push_back(value);
        break;
      case http::field::transfer_encoding:
        f.transfer_encoding.push_back(value);
        break;
      case http::field::content_length:
        f.content_length.push_back(value);
        break;
      default:
        break;
    }
  }
  return f;
}

// Reads the body that follows a head: `length` bytes, or a chunked body.
// Every wait for more bytes ends after `idle` without one.
asio::awaitable<BodyRead> read_request_body(Conn& c, std::optional<uint64_t> length,
                                            std::chrono::milliseconds idle) {
  BodyRead out;
  ChunkedDecoder chunked(kMaxRequestBody);
  if (length) out.data.reserve(static_cast<size_t>(*length));
  asio::steady_timer timer(c.sock.get_executor());
  for (;;) {
    auto in = c.buffer.data();
    std::string_view have(static_cast<const char*>(in.data()), in.size());
    if (length) {
      size_t take = std::min<uint64_t>(have.size(), *length - out.data.size());
      out.data.append(have.data(), take);
      c.buffer.consume(take);
      if (out.data.size() == *length) co_return out;
    } else {
      size_t used = 0;
      auto status = chunked.feed(have, used, out.data);
      c.buffer.consume(used);
      if (status == ChunkedDecoder::Status::Done) co_return out;
      if (status != ChunkedDecoder::Status::NeedMore) {
        out.outcome = status == ChunkedDecoder::Status::TooLarge ? BodyRead::Outcome::TooLarge
                                                                 : BodyRead::Outcome::Failed;
        co_return out;
      }
    }
    timer.expires_after(idle);
    auto space = c.buffer.prepare(16384);
    auto read = c.sock.async_read_some(space, kTuple);
    auto idle_wait = timer.async_wait(kTuple);
    auto either = std::move(read) || std::move(idle_wait);
    auto r = co_await std::move(either);
    auto [ec, n] = r.index() == 0 ? std::get<0>(r) : std::tuple<boost::system::error_code, size_t>{};
    if (r.index() == 1 || ec) {
      out.outcome = BodyRead::Outcome::Failed;
      co_return out;
    }
    c.buffer.commit(n);
  }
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
    auto read = c.sock.async_read_some(asio::buffer(scratch), kTuple);
    auto expired = limit.async_wait(kTuple);
    auto either = std::move(read) || std::move(expired);
    auto r = co_await std::move(either);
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
        // coroutine-shape: reviewed parse_error_status() returns a number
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
    // A head whose body length cannot be told for sure ends the connection:
    // its body bytes must never be read as a request of their own.
    if (FramingVerdict verdict = check_framing(framing_fields(req)); verdict.status != 0) {
      co_await write_parse_error(c, verdict.status);
      TV_DEBUG(log::kAiProxy, "ai proxy {}: {}", peer, verdict.reason);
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
    c.settled.reset();
    if (no_body) c.settled.set();

    const std::optional<uint64_t> length =
        head->chunked() ? std::nullopt : std::optional<uint64_t>(head->content_length().value_or(0));
    const std::chrono::milliseconds idle = state->body_idle_timeout;
    request.read_body = [&c, &head, &body_consumed, expects_continue, no_body, length,
                         idle]() -> asio::awaitable<BodyRead> {
      BodyRead out;
      auto settle = [&c] { c.settled.set(); };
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
      out = co_await read_request_body(c, length, idle);
      body_consumed = out.outcome == BodyRead::Outcome::Ok;
      settle();
      co_return out;
    };

    auto dispatched = dispatch_ai_connection(std::move(request), state);
    auto gone = client_gone(c);
    auto either = std::move(dispatched) || std::move(gone);
    auto outcome = co_await std::move(either);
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

asio::awaitable<Status> serve_ai_proxy(std::string address, std::shared_ptr<AiProxyState> state) {
  auto bound = co_await net::bind_listener(address);
  if (!bound.ok()) co_return std::move(bound).error().context(fmt::format("binding {}", address));
  tcp::acceptor acceptor = std::move(bound).value();
  TV_INFO(log::kAiProxy, "ai proxy on http://{}/ai/ -> {}", address, state->upstream);
  size_t next = 0;
  for (;;) {
    tcp::endpoint peer;
    // Connections take the loops in turn.
    const asio::any_io_executor& loop = state->loops[next++ % state->loops.size()];
    auto [ec, sock] = co_await acceptor.async_accept(loop, peer, kTuple);
    if (ec) {
      TV_WARN(log::kAiProxy, "ai proxy accept: {}", ec.message());
      // Out of descriptors or memory, the next accept would fail at once too.
      if (net::is_resource_exhaustion(ec)) {
        asio::steady_timer pause(acceptor.get_executor(), net::kAcceptPause);
        (void)co_await pause.async_wait(kTuple);
      }
      continue;
    }
    // Answers and stream events are small: send each at once, not after the
    // client's delayed acknowledgement of the one before.
    boost::system::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn_ex = sock.get_executor();
    asio::co_spawn(conn_ex, serve_ai_connection(std::move(sock), peer, state), asio::detached);
  }
}

Status start_ai_proxy(std::vector<asio::any_io_executor> loops, const AiProxyOptions& options) {
  if (loops.empty()) return Error("no executor for the AI proxy");
  asio::any_io_executor first = loops.front();
  auto built = build_ai_proxy_state(std::move(loops), options);
  if (!built.ok()) return std::move(built).error();
  std::shared_ptr<AiProxyState> state = std::move(built).value();
  log::write_raw(fmt::format("ai proxy: http://{}/ai/codex/* -> {}\n", options.http, options.ai_upstream));
  asio::co_spawn(
      first,
      [address = options.http, state]() mutable -> asio::awaitable<void> {
        Status s = co_await serve_ai_proxy(std::move(address), std::move(state));
        if (!s.ok()) TV_WARN(log::kRelay, "ai proxy: {:#}", s.error());
      },
      asio::detached);
  return ok_status();
}

Status start_ai_proxy(asio::any_io_executor executor, const AiProxyOptions& options) {
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  std::vector<asio::any_io_executor> loops;
  for (unsigned i = 0; i < std::max(cpus, 1u); ++i) loops.emplace_back(asio::make_strand(executor));
  return start_ai_proxy(std::move(loops), options);
}

}  // namespace tovira::aiproxy
