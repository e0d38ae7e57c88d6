#include "aiproxy/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tovira::aiproxy {

namespace asio = boost::asio;

// What the transfer hands to its consumer: the answer head, body data, the
// end, or a failure (before the head: the request failed; after it: the body).
struct TransferEvent {
  enum class Kind { Head, Data, End, Error };
  Kind kind = Kind::End;
  unsigned status = 0;
  HeaderList headers;
  std::string data;
};

using Event = TransferEvent;

namespace {

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The lower-case variable first, then the upper-case one, as curl itself does.
std::string proxy_env(const char* lower, const char* upper) {
  std::string v = env_text(lower);
  if (v.empty()) v = env_text(upper);
  return v;
}

void append_pem_certs(const std::string& path, BIO* out, size_t& count) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!in) {
    ERR_clear_error();
    return;
  }
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(in);
}

void append_dir_certs(const std::string& dir, BIO* out, size_t& count) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) append_pem_certs(it->path().string(), out, count);
  }
}

}  // namespace

TrustStore load_trust_store() {
  BIO* out = BIO_new(BIO_s_mem());
  TrustStore store;
  if (!out) return store;
  std::string file = env_text("SSL_CERT_FILE");
  std::string dirs = env_text("SSL_CERT_DIR");
  if (!file.empty() || !dirs.empty()) {
    if (!file.empty()) append_pem_certs(file, out, store.count);
    size_t start = 0;
    while (start <= dirs.size() && !dirs.empty()) {
      size_t colon = dirs.find(':', start);
      std::string one = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!one.empty()) append_dir_certs(one, out, store.count);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    // The system bundle; its hashed directory only when there is no bundle.
    append_pem_certs(X509_get_default_cert_file(), out, store.count);
    if (store.count == 0) append_dir_certs(X509_get_default_cert_dir(), out, store.count);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  if (len > 0) store.pem.assign(data, static_cast<size_t>(len));
  BIO_free(out);
  return store;
}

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
  // Strand-only state.
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  bool done = false;
  bool head_sent = false;
  // Set by the write callback before it looks at queued_data, read by the
  // consumer after it lowers queued_data: one of the two always sees the other.
  std::atomic<bool> paused{false};
  unsigned status = 0;
  HeaderList raw_headers;
  // Events of the current round of curl callbacks, sent together when the
  // round ends, so that a head and the body and end that came with it reach
  // the consumer at once and go out to the browser in one write.
  std::vector<Event> pending;
  // Data events sent and not yet taken by the consumer. At most one is queued
  // (the transfer pauses otherwise), so the channel's three places always
  // have room for the head, that data and the final event.
  std::atomic<int> queued_data{0};
  EventChannel channel;

  std::string describe(CURLcode code) const {
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(code);
  }
  // Queues an event for the end of the round; true when it is the first.
  bool emit(Event ev) {
    if (ev.kind == Event::Kind::Data) queued_data.fetch_add(1);
    pending.push_back(std::move(ev));
    return pending.size() == 1;
  }
  void flush() {
    for (Event& ev : pending) {
      bool data = ev.kind == Event::Kind::Data;
      if (!channel.try_send(boost::system::error_code{}, std::move(ev)) && data) queued_data.fetch_sub(1);
    }
    pending.clear();
  }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct Sock {
    explicit Sock(asio::strand<asio::any_io_executor>& strand, int fd) : sd(strand, fd) {}
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  Impl(asio::any_io_executor ex, HttpClientSettings s)
      : executor(ex), strand(asio::make_strand(ex)), timer(strand), settings(std::move(s)) {}

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  HttpClientSettings settings;
  std::string ca_pem;
  std::string http_proxy, https_proxy, all_proxy, no_proxy;
  CURLM* multi = nullptr;
  std::unordered_map<int, std::shared_ptr<Sock>> socks;
  std::unordered_map<HttpTransfer*, std::shared_ptr<HttpTransfer>> active;

  // --- curl callbacks (all run on the strand, inside curl calls made there) ---

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& sock = self->socks[fd];
    if (!sock) sock = std::make_shared<Sock>(self->strand, fd);
    sock->what = what;
    self->arm(sock, fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget(fd);
    return ::close(fd);
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    size_t len = size * n;
    if (t->head_sent) return len;  // trailers: never passed on
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      t->raw_headers.clear();
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned code = 0;
        size_t i = sp + 1, digits = 0;
        for (; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        if (digits == 3) t->status = code;
      }
    } else if (line.empty()) {
      if (t->status >= 200) {
        t->head_sent = true;
        Event ev;
        ev.kind = Event::Kind::Head;
        ev.status = t->status;
        ev.headers = group_by_name(std::move(t->raw_headers));
        self_of(t)->emit(t, std::move(ev));
      } else {
        t->raw_headers.clear();  // an interim 1xx answer
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t->raw_headers.empty()) {
        auto& v = t->raw_headers.back().second;
        if (!v.empty()) v += ' ';
        v += trim_ows(line);
      }
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = ascii_lower(c);
        t->raw_headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
      }
    }
    return len;
  }

  static size_t on_write(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    size_t len = size * n;
    if (!t->head_sent || len == 0) return len;
    t->paused.store(true);
    if (t->queued_data.load() > 0) return CURL_WRITEFUNC_PAUSE;
    t->paused.store(false);
    Event ev;
    ev.kind = Event::Kind::Data;
    ev.data.assign(buf, len);
    self_of(t)->emit(t, std::move(ev));
    return len;
  }

  static HeaderList group_by_name(HeaderList raw) {
    HeaderList out;
    out.reserve(raw.size());
    std::vector<bool> taken(raw.size(), false);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (taken[i]) continue;
      for (size_t j = i; j < raw.size(); ++j) {
        if (!taken[j] && raw[j].first == raw[i].first) {
          taken[j] = true;
          out.emplace_back(raw[i].first, std::move(raw[j].second));
        }
      }
    }
    return out;
  }

  // --- strand-side driving ---

  void forget(int fd) {
    auto it = socks.find(fd);
    if (it == socks.end()) return;
    it->second->gone = true;
    (void)it->second->sd.release();
    socks.erase(it);
  }

  void arm(const std::shared_ptr<Sock>& sock, int fd) {
    if ((sock->what & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this(), sock, fd](boost::system::error_code ec) {
                            sock->reading = false;
                            if (sock->gone || ec) return;
                            self->action(fd, CURL_CSELECT_IN);
                            if (!sock->gone) self->arm(sock, fd);
                          });
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_write,
                          [self = shared_from_this(), sock, fd](boost::system::error_code ec) {
                            sock->writing = false;
                            if (sock->gone || ec) return;
                            self->action(fd, CURL_CSELECT_OUT);
                            if (!sock->gone) self->arm(sock, fd);
                          });
    }
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    collect_done();
    end_round();
  }

  static Impl* self_of(HttpTransfer* t) { return t->client.get(); }

  // Transfers with events queued in the current round of callbacks.
  std::vector<std::shared_ptr<HttpTransfer>> round;

  void emit(HttpTransfer* t, Event ev) {
    if (!t->emit(std::move(ev))) return;
    auto it = active.find(t);
    if (it != active.end()) round.push_back(it->second);
  }

  void end_round() {
    auto waiting = std::move(round);
    round.clear();
    for (auto& t : waiting) t->flush();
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

  void finish(HttpTransfer* t, CURLcode code) {
    auto it = active.find(t);
    if (it == active.end()) return;
    Event ev;
    if (!t->head_sent) {
      ev.kind = Event::Kind::Error;
      ev.data = code == CURLE_OK ? std::string("no answer from upstream") : t->describe(code);
    } else if (code == CURLE_OK) {
      ev.kind = Event::Kind::End;
    } else {
      ev.kind = Event::Kind::Error;
      ev.data = t->describe(code);
    }
    emit(t, std::move(ev));
    release(t);
  }

  // Takes the transfer out of curl; runs on the strand.
  void release(HttpTransfer* t) {
    if (t->done) return;
    t->done = true;
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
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
    Event ev;
    ev.kind = Event::Kind::Error;
    ev.data = std::move(why);
    t->emit(std::move(ev));
    t->flush();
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
      for (char& c : scheme) c = ascii_lower(c);
    }
    std::string proxy = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : std::string();
    if (proxy.empty()) proxy = all_proxy;

    CURL* e = curl_easy_init();
    if (!e) return fail_start(t, "out of memory");
    t->easy = e;
    active.emplace(t.get(), t);

    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(t.get()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_CURLU, t->url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.default_user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The trust store read at start-up, in place of curl's own default
    // locations; curl copies the blob, so it is handed over only where TLS
    // can happen (an https upstream, or a proxy that speaks TLS itself).
    curl_blob ca{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    if (scheme != "http") curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    if (proxy.rfind("https:", 0) == 0 || proxy.rfind("HTTPS:", 0) == 0)
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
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
  }

  void resume(HttpTransfer* t) {
    if (t->done || !t->paused.load()) return;
    t->paused.store(false);
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    collect_done();
    end_round();
  }
};

namespace {

void post_resume(const std::shared_ptr<HttpTransfer>& t) {
  t->queued_data.fetch_sub(1);
  if (!t->paused.load()) return;
  auto client = t->client;
  asio::post(client->strand, [t] { t->client->resume(t.get()); });
}

}  // namespace

UpstreamStream::UpstreamStream(std::shared_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}

UpstreamStream::~UpstreamStream() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  auto client = t->client;
  asio::post(client->strand, [t] { t->client->release(t.get()); });
}

BodyFrame UpstreamStream::take(Event ev) {
  BodyFrame frame;
  if (ev.kind == Event::Kind::Data) post_resume(transfer_);
  switch (ev.kind) {
    case Event::Kind::Data:
      frame.kind = BodyFrame::Kind::Data;
      frame.data = std::move(ev.data);
      break;
    case Event::Kind::Error:
      finished_ = true;
      frame.kind = BodyFrame::Kind::Error;
      frame.data = std::move(ev.data);
      break;
    case Event::Kind::Head:
    case Event::Kind::End:
      finished_ = true;
      frame.kind = BodyFrame::Kind::End;
      break;
  }
  return frame;
}

asio::awaitable<BodyFrame> UpstreamStream::next() {
  if (finished_ || !transfer_) co_return BodyFrame{};
  auto [ec, ev] = co_await transfer_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    finished_ = true;
    co_return BodyFrame{BodyFrame::Kind::Error, ec.message()};
  }
  co_return take(std::move(ev));
}

std::optional<BodyFrame> UpstreamStream::try_next() {
  if (finished_ || !transfer_) return BodyFrame{};
  std::optional<Event> got;
  transfer_->channel.try_receive([&got](boost::system::error_code ec, Event ev) {
    if (!ec) got = std::move(ev);
  });
  if (!got) return std::nullopt;
  return take(std::move(*got));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  // Transfers keep the driving state alive; the multi handle goes with the last of them.
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(asio::any_io_executor executor, HttpClientSettings settings) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error(fmt::format("initialising libcurl: {}", curl_easy_strerror(global)));

  auto impl = std::make_shared<Impl>(executor, std::move(settings));
  TrustStore store = load_trust_store();
  if (store.count == 0) return Error("no certificate found in the system trust store");
  impl->ca_pem = std::move(store.pem);
  impl->http_proxy = proxy_env("http_proxy", "HTTP_PROXY");
  impl->https_proxy = proxy_env("https_proxy", "HTTPS_PROXY");
  impl->all_proxy = proxy_env("all_proxy", "ALL_PROXY");
  impl->no_proxy = proxy_env("no_proxy", "NO_PROXY");

  impl->multi = curl_multi_init();
  if (!impl->multi) return Error("creating the libcurl multi handle");
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<Result<UpstreamAnswer>> HttpClient::send(UpstreamRequest request) {
  auto t = std::make_shared<HttpTransfer>(impl_, impl_->executor);
  t->request = std::move(request);
  // Ends the transfer on every way out of here but a delivered answer.
  UpstreamStream holder(t);
  asio::post(impl_->strand, [t] { t->client->start(t); });

  auto [ec, ev] = co_await t->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  if (ev.kind != Event::Kind::Head) co_return Error(ev.data.empty() ? std::string("no answer from upstream") : ev.data);
  UpstreamAnswer answer;
  answer.status = ev.status;
  answer.headers = std::move(ev.headers);
  answer.body = std::make_unique<UpstreamStream>(std::move(holder));
  co_return answer;
}

}  // namespace tovira::aiproxy
