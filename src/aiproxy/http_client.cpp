// The upstream HTTP client: one libcurl multi handle per shard, each driven
// on its shard's serialised executor.
//
// Per shard: the trust store, read once at build time (upstream_env.cpp), is
// parsed once into an X509_STORE that every TLS connection of the shard
// shares, and TLS sessions are shared between its requests, so a new
// upstream connection costs one (often resumed) handshake and nothing more.
// Per socket: curl's sockets stay registered with the reactor from the
// moment curl opens them until it closes them; an upstream connection that
// waits in curl's pool is watched, and one that the upstream closes there is
// marked dead so that curl does not pick it. Per request: the answer head is
// read line by line (answer_head.cpp); the events of one round of curl
// callbacks (answer head, body data, end) go to the requesting task as one
// delivery; a request that fails on a reused connection before any byte of
// the answer arrived is sent once more on a fresh connection.
#include "aiproxy/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "aiproxy/answer_head.hpp"
#include "aiproxy/upstream_env.hpp"
#include "base/text.hpp"

namespace tovira::aiproxy {

namespace asio = boost::asio;

// One delivery to the requesting task: what one round of curl callbacks
// produced for the transfer. Before the head only a failure can come; the
// head may come with the first data and even the end; later deliveries carry
// data, the end or a body failure.
struct TransferEvent {
  bool has_head = false;
  unsigned status = 0;
  HeaderList headers;
  std::string data;
  enum class Final { None, End, Error };
  Final final = Final::None;
  std::string error;

  bool empty() const { return !has_head && data.empty() && final == Final::None; }
};

using Event = TransferEvent;

namespace {

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
}  // namespace

class HttpTransfer {
 public:
  HttpTransfer(std::shared_ptr<HttpClient::Impl> client, asio::any_io_executor ex)
      : client(std::move(client)), channel(ex, 3) {
    errbuf[0] = 0;
  }
  ~HttpTransfer() {
    if (url) curl_url_cleanup(url);
  }

  std::shared_ptr<HttpClient::Impl> client;
  UpstreamRequest request;

  // --- state of the shard's executor only ---
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  bool done = false;
  bool retried = false;
  // Anything of the answer seen: a status line or a header line.
  bool answer_started = false;
  bool head_sent = false;
  size_t head_bytes = 0;
  // Our own reason to end the transfer (an answer head over the limit).
  std::string failure;
  AnswerHead head;
  // What the current round of callbacks produced; delivered when it ends.
  Event pending;
  bool in_round = false;

  // --- shared with the consumer ---
  // Deliveries with data sent and not yet taken by the consumer. While there
  // is one, the write callback pauses the transfer, so the channel's three
  // places always have room for the head, that data and the final event.
  std::atomic<int> unconsumed_data{0};
  // Set by the write callback before it looks at unconsumed_data, read by
  // the consumer after it lowers it: one of the two always sees the other.
  std::atomic<bool> paused{false};
  EventChannel channel;

  std::string describe(CURLcode code) const {
    if (!failure.empty()) return failure;
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(code);
  }
  void reset_attempt() {
    answer_started = false;
    head_bytes = 0;
    head.reset();
    errbuf[0] = 0;
  }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // One socket curl uses, registered with the reactor while it is open.
  struct Sock {
    Sock(const asio::any_io_executor& ex, int fd) : sd(ex), fd(fd) {
      boost::system::error_code ec;
      sd.assign(fd, ec);  // on failure its waits fail; nothing may throw inside curl
    }
    asio::posix::stream_descriptor sd;
    int fd;
    int what = 0;                // curl's interest while a transfer uses it
    CURL* owner = nullptr;       // the transfer using it, if any
    bool opened_by_us = false;   // an upstream connection, not curl's own helper socket
    bool watch_idle = false;     // idle in curl's pool: any input means the peer closes
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  Impl(asio::any_io_executor ex, HttpClientSettings s) : executor(ex), timer(ex), settings(std::move(s)) {}

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    if (ca_store) X509_STORE_free(ca_store);
  }

  // Serialised: a strand, or a loop run by one thread. Every curl call runs here.
  asio::any_io_executor executor;
  asio::steady_timer timer;
  HttpClientSettings settings;
  std::string ca_pem;
  X509_STORE* ca_store = nullptr;
  ProxyEnv proxies;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  bool kick_posted = false;
  std::unordered_map<int, std::shared_ptr<Sock>> socks;
  std::unordered_map<HttpTransfer*, std::shared_ptr<HttpTransfer>> active;
  // Transfers with a delivery being gathered in the current round.
  std::vector<std::shared_ptr<HttpTransfer>> round;

  // --- curl callbacks (all run on the executor, inside curl calls made there) ---

  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->forget(fd);  // a stale entry for a helper socket curl closed by itself
    auto sock = std::make_shared<Sock>(self->executor, fd);
    sock->opened_by_us = true;
    self->socks.emplace(fd, std::move(sock));
    return fd;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget(fd);
    return ::close(fd);
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->socks.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->socks.end()) return 0;
      if (!it->second->opened_by_us) {
        // curl closes its helper sockets (the resolver's) without telling us.
        self->forget(fd);
        return 0;
      }
      it->second->what = 0;
      return 0;
    }
    if (it == self->socks.end()) it = self->socks.emplace(fd, std::make_shared<Sock>(self->executor, fd)).first;
    auto& sock = it->second;
    sock->what = what;
    sock->owner = easy;
    sock->watch_idle = false;
    self->arm(sock);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // Due now: run it as soon as the current call into curl has returned.
      self->timer.cancel();
      if (!self->kick_posted) {
        self->kick_posted = true;
        asio::post(self->executor, [me = self->shared_from_this()] {
          me->kick_posted = false;
          me->action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Every TLS connection verifies against the one store parsed at build time.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (X509_STORE_up_ref(self->ca_store) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), self->ca_store);
    return CURLE_OK;
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    size_t len = size * n;
    if (t->head_sent) return len;  // trailers: never passed on
    t->answer_started = true;
    t->head_bytes += len;
    if (t->head_bytes > kMaxAnswerHead) {
      t->failure = fmt::format("answer head over {} bytes", kMaxAnswerHead);
      return 0;  // curl ends the transfer
    }
    if (t->head.take_line(std::string_view(buf, len))) {
      t->head_sent = true;
      Event& ev = self_of(t)->gather(t);
      ev.has_head = true;
      ev.status = t->head.status();
      ev.headers = t->head.take_fields();
    }
    return len;
  }

  static size_t on_write(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    size_t len = size * n;
    if (!t->head_sent || len == 0) return len;
    t->paused.store(true);
    if (t->unconsumed_data.load() > 0) return CURL_WRITEFUNC_PAUSE;
    t->paused.store(false);
    t->unconsumed_data.fetch_add(1);
    self_of(t)->gather(t).data.assign(buf, len);
    return len;
  }

  static Impl* self_of(HttpTransfer* t) { return t->client.get(); }

  // --- driving, on the executor ---

  // The delivery of the current round for this transfer.
  Event& gather(HttpTransfer* t) {
    if (!t->in_round) {
      t->in_round = true;
      auto it = active.find(t);
      if (it != active.end()) round.push_back(it->second);
    }
    return t->pending;
  }

  void end_round() {
    auto waiting = std::move(round);
    round.clear();
    for (auto& t : waiting) deliver(*t);
  }

  static void deliver(HttpTransfer& t) {
    t.in_round = false;
    if (t.pending.empty()) return;
    bool data = !t.pending.data.empty();
    if (!t.channel.try_send(boost::system::error_code{}, std::move(t.pending)) && data)
      t.unconsumed_data.fetch_sub(1);  // the consumer is gone
    t.pending = Event{};
  }

  void forget(int fd) {
    auto it = socks.find(fd);
    if (it == socks.end()) return;
    it->second->gone = true;
    (void)it->second->sd.release();
    socks.erase(it);
  }

  void arm(const std::shared_ptr<Sock>& sock) {
    if ((sock->what & CURL_POLL_IN || sock->watch_idle) && !sock->reading) {
      sock->reading = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this(), sock](boost::system::error_code ec) {
                            sock->reading = false;
                            if (sock->gone || ec) return;
                            if (sock->watch_idle) return self->check_idle(sock);
                            if (sock->what & CURL_POLL_IN) self->action(sock->fd, CURL_CSELECT_IN);
                            if (!sock->gone) self->arm(sock);
                          });
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), sock](boost::system::error_code ec) {
                            sock->writing = false;
                            if (sock->gone || ec) return;
                            if (sock->what & CURL_POLL_OUT) self->action(sock->fd, CURL_CSELECT_OUT);
                            if (!sock->gone) self->arm(sock);
                          });
    }
  }

  // Input on an HTTP/1 connection that waits unused in curl's pool: the
  // upstream is closing it (an end of stream, a TLS close_notify, a reset) or
  // sent something no request asked for. Either way it must not carry another
  // request. What arrived is read away and the socket shut, so curl's own
  // check of the connection, made when it looks for one to reuse, finds it
  // closed and drops it.
  void check_idle(const std::shared_ptr<Sock>& sock) {
    std::array<char, 4096> scratch;
    ssize_t n = ::recv(sock->fd, scratch.data(), 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return arm(sock);
    for (int i = 0; i < 16 && ::recv(sock->fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(sock->fd, SHUT_RDWR);
    sock->watch_idle = false;
  }

  // After a transfer: the connections it used wait in curl's pool (or are
  // closed right after, which forgets them).
  void release_sockets(CURL* easy, bool http1) {
    for (auto& [fd, sock] : socks) {
      if (sock->owner != easy) continue;
      sock->owner = nullptr;
      if (http1 && sock->opened_by_us) {
        sock->watch_idle = true;
        arm(sock);
      }
    }
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    collect_done();
    end_round();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      CURLcode code = msg->data.result;
      finish(reinterpret_cast<HttpTransfer*>(priv), code);
    }
  }

  // A failure on a connection taken from the pool before any byte of the
  // answer arrived: the upstream closed that connection while the request
  // was on its way. Sent once more, on a connection of its own.
  bool retry(HttpTransfer* t, CURLcode code) {
    if (code == CURLE_OK || t->retried || t->answer_started || !t->failure.empty()) return false;
    long connects = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    t->retried = true;
    curl_multi_remove_handle(multi, t->easy);
    release_sockets(t->easy, false);
    t->reset_attempt();
    curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi, t->easy) == CURLM_OK;
  }

  void finish(HttpTransfer* t, CURLcode code) {
    auto it = active.find(t);
    if (it == active.end()) return;
    if (retry(t, code)) return;
    Event& ev = gather(t);
    if (!t->head_sent) {
      ev.final = Event::Final::Error;
      ev.error = code == CURLE_OK ? std::string("no answer from upstream") : t->describe(code);
    } else if (code == CURLE_OK) {
      ev.final = Event::Final::End;
    } else {
      ev.final = Event::Final::Error;
      ev.error = t->describe(code);
    }
    release(t);
  }

  // Takes the transfer out of curl.
  void release(HttpTransfer* t) {
    if (t->done) return;
    t->done = true;
    if (t->easy) {
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      curl_multi_remove_handle(multi, t->easy);
      release_sockets(t->easy, version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->header_list) {
      curl_slist_free_all(t->header_list);
      t->header_list = nullptr;
    }
    active.erase(t);
  }

  void fail_start(const std::shared_ptr<HttpTransfer>& t, std::string why) {
    active.erase(t.get());
    if (t->easy) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    t->done = true;
    t->pending = Event{};
    t->pending.final = Event::Final::Error;
    t->pending.error = std::move(why);
    deliver(*t);
  }

  void start(const std::shared_ptr<HttpTransfer>& t) {
    const UpstreamRequest& rq = t->request;
    t->url = curl_url();
    if (!t->url) return fail_start(t, "out of memory");
    if (CURLUcode uc = curl_url_set(t->url, CURLUPART_URL, rq.url.c_str(), 0); uc != CURLUE_OK)
      return fail_start(t, fmt::format("invalid URL: {}", curl_url_strerror(uc)));
    std::string scheme;
    {
      char* s = nullptr;
      if (curl_url_get(t->url, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) {
        scheme = s;
        curl_free(s);
      }
      for (char& c : scheme) c = text::ascii_lower(c);
    }
    std::string proxy = scheme == "https" ? proxies.https : scheme == "http" ? proxies.http : std::string();
    if (proxy.empty()) proxy = proxies.all;

    CURL* e = curl_easy_init();
    if (!e) return fail_start(t, "out of memory");
    t->easy = e;
    active.emplace(t.get(), t);

    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(t.get()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_CURLU, t->url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.default_user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The trust store read at start-up, in place of curl's own default
    // locations: the shared store where the TLS library lets us hand it over,
    // else the PEM text (which curl parses for every handshake).
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    bool shared_store = ca_store && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx) == CURLE_OK &&
                        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    if (!shared_store) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
      curl_blob ca{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
      if (scheme != "http") curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
      if (proxy.rfind("https:", 0) == 0 || proxy.rfind("HTTPS:", 0) == 0)
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    bool has_content_type = false;
    for (const auto& [name, value] : rq.headers) {
      // "name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
      if (name == "content-type") has_content_type = true;
    }
    if (rq.body) {
      // Held in memory, so curl can send it again by itself when it retries.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body->data());
      // curl would otherwise add a form content type and an expect header of its own.
      if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
      t->header_list = curl_slist_append(t->header_list, "Expect:");
      if (rq.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    } else if (rq.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
      fail_start(t, curl_multi_strerror(mc));
      return;
    }
    // Connect or send at once instead of waiting for the timer curl just asked for.
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  void resume(HttpTransfer* t) {
    if (t->done || !t->paused.exchange(false)) return;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    collect_done();
    end_round();
  }
};

UpstreamStream::UpstreamStream(std::shared_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}

UpstreamStream::~UpstreamStream() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  auto client = t->client;
  asio::post(client->executor, [t] { t->client->release(t.get()); });
}

void UpstreamStream::take(Event ev) {
  if (!ev.data.empty()) {
    ready_.push_back(BodyFrame{BodyFrame::Kind::Data, std::move(ev.data)});
    transfer_->unconsumed_data.fetch_sub(1);
    if (transfer_->paused.load()) {
      auto t = transfer_;
      asio::post(t->client->executor, [t] { t->client->resume(t.get()); });
    }
  }
  if (ev.final == Event::Final::End) ready_.push_back(BodyFrame{BodyFrame::Kind::End, {}});
  if (ev.final == Event::Final::Error) ready_.push_back(BodyFrame{BodyFrame::Kind::Error, std::move(ev.error)});
}

std::optional<BodyFrame> UpstreamStream::pop() {
  if (ready_.empty()) return std::nullopt;
  BodyFrame frame = std::move(ready_.front());
  ready_.pop_front();
  if (frame.kind != BodyFrame::Kind::Data) finished_ = true;
  return frame;
}

asio::awaitable<BodyFrame> UpstreamStream::next() {
  if (auto frame = pop()) co_return std::move(*frame);
  if (finished_ || !transfer_) co_return BodyFrame{};
  for (;;) {
    auto [ec, ev] = co_await transfer_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      finished_ = true;
      co_return BodyFrame{BodyFrame::Kind::Error, ec.message()};
    }
    take(std::move(ev));
    if (auto frame = pop()) co_return std::move(*frame);
  }
}

std::optional<BodyFrame> UpstreamStream::try_next() {
  if (auto frame = pop()) return frame;
  if (finished_ || !transfer_) return BodyFrame{};
  std::optional<Event> got;
  transfer_->channel.try_receive([&got](boost::system::error_code ec, Event ev) {
    if (!ec) got = std::move(ev);
  });
  if (!got) return std::nullopt;
  take(std::move(*got));
  return pop();
}

HttpClient::HttpClient(std::vector<std::shared_ptr<Impl>> shards) : shards_(std::move(shards)) {}

HttpClient::~HttpClient() {
  // Transfers keep their shard alive; a multi handle goes with the last of them.
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(std::vector<asio::any_io_executor> loops,
                                                      HttpClientSettings settings) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error(fmt::format("initialising libcurl: {}", curl_easy_strerror(global)));
  if (loops.empty()) return Error("no executor for the HTTP client");

  TrustStore store = load_trust_store();
  if (store.count == 0) return Error("no certificate found in the system trust store");
  const ProxyEnv proxies = read_proxy_env();

  std::vector<std::shared_ptr<Impl>> shards;
  for (auto& loop : loops) {
    auto impl = std::make_shared<Impl>(loop, settings);
    impl->ca_pem = store.pem;
    // Each shard verifies against a store of its own: curl adjusts a store's
    // flags at every handshake, and shards run at the same time.
    impl->ca_store = store_from_pem(impl->ca_pem);
    impl->proxies = proxies;

    // TLS sessions are kept across the shard's requests. Every user of the
    // share runs on the shard's executor, so it needs no locks.
    impl->share = curl_share_init();
    if (!impl->share) return Error("creating the libcurl share handle");
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    impl->multi = curl_multi_init();
    if (!impl->multi) return Error("creating the libcurl multi handle");
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
    // curl's default cache holds four connections per transfer in progress at
    // the moment one ends, which under load is a few: every connection beyond
    // that was closed and the next request paid a new connection and handshake.
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.max_connections));
    shards.push_back(std::move(impl));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shards)));
}

asio::awaitable<Result<UpstreamAnswer>> HttpClient::send(UpstreamRequest request) {
  // The shard of the caller's own executor, so the request never changes
  // threads; a caller from elsewhere takes the shards in turn.
  asio::any_io_executor here = co_await asio::this_coro::executor;
  std::shared_ptr<Impl> impl;
  for (const auto& shard : shards_)
    if (shard->executor == here) impl = shard;
  if (!impl) impl = shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];

  auto t = std::make_shared<HttpTransfer>(impl, impl->executor);
  t->request = std::move(request);
  // Ends the transfer on every way out of here but a delivered answer.
  auto holder = std::make_unique<UpstreamStream>(t);
  asio::post(impl->executor, [t] { t->client->start(t); });

  auto [ec, ev] = co_await t->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  if (!ev.has_head) co_return Error(ev.error.empty() ? std::string("no answer from upstream") : ev.error);
  UpstreamAnswer answer;
  answer.status = ev.status;
  answer.headers = std::move(ev.headers);
  holder->take(std::move(ev));
  answer.body = std::move(holder);
  co_return answer;
}

}  // namespace tovira::aiproxy
