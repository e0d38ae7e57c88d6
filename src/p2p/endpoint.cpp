// The endpoint itself: its identity and options, the connections that peers
// open to it over its shared sockets (on its strand), shutting it down; the
// public Endpoint handle.
#include "p2p/core.hpp"

namespace tovira::p2p {
namespace detail {

// The key comes from the options or is generated, and the id is derived from it. Each served
// protocol identifier must be 1 to 255 bytes or init fails. The peer table comes from the options,
// else from the kPeersEnv variable, else is empty; a parse error carries the variable's name. TLS
// is set up before the sockets are bound, the last step.
Status EndpointCore::init(BindOptions options) {
  if (options.secret_key) {
    key_ = *options.secret_key;
  } else {
    TV_TRY(key_, SecretKey::generate());
  }
  TV_TRY(id_, key_.public_id());
  alpns_ = std::move(options.alpns);
  for (auto& a : alpns_)
    if (a.empty() || a.size() > 255) return Error("bad protocol identifier");
  on_accept_ = std::move(options.on_accept);
  record_close_ = options.record_peer_close;

  std::string table;
  if (options.peers_table) {
    table = *options.peers_table;
  } else if (const char* env = std::getenv(kPeersEnv)) {
    table = env;
  }
  TV_TRY_CTX(table_, parse_peer_table(table), "{}", kPeersEnv);

  TV_CHECK(init_tls());
  return bind_sockets(options.listen);
}

// Datagrams on the shared sockets are routed by destination connection id; an unknown id may start
// a new server connection, and the datagram that started it is then handed to that connection too.
void EndpointCore::on_datagram(size_t i, const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                               size_t len, ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnCore> c;
  if (it != conns_.end()) {
    c = it->second;
  } else {
    // conns_ is keyed by connection id and one connection can sit under several keys, so this cap
    // counts keys. An endpoint with no served protocols never creates a connection here.
    if (alpns_.empty() || conns_.size() >= kMaxConnections * 4) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    udp::endpoint peer;
    // An address longer than udp::endpoint can hold is dropped rather than truncated.
    if (from_len > peer.capacity()) return;
    std::memcpy(peer.data(), &from, from_len);
    peer.resize(from_len);
    c = std::make_shared<ConnCore>(shared_from_this(), strand_, sockets_[i], true, peer);
    if (auto st = c->init_server(hd); !st.ok()) {
      TV_DEBUG(kLog, "refusing a connection from {}: {}", format_socket_address(peer), st.error().text());
      unregister(*c);
      return;
    }
  }
  c->on_datagram(from, from_len, data, len, ts);
}

void EndpointCore::shutdown_shared() {
  // One connection may appear under several keys, so each is collected once and closed once.
  std::vector<std::shared_ptr<ConnCore>> all;
  for (auto& [k, c] : conns_)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  // A close already asked for keeps its code and reason.
  for (auto& c : all)
    c->close_now(c->closing_ ? c->close_code_ : 0, c->closing_ ? c->close_reason_ : "",
                 Error("the endpoint was shut down"));
  conns_.clear();
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
}

void EndpointCore::shutdown() {
  // Only the first call proceeds. Shared connections close on the strand; dialled ones are
  // gathered under the mutex from weak references, so connections already gone are skipped.
  if (shut_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->shutdown_shared(); });
  std::vector<std::shared_ptr<ConnCore>> dialled;
  {
    std::lock_guard lock(dialled_mu_);
    for (auto& [p, w] : dialled_)
      if (auto c = w.lock()) dialled.push_back(std::move(c));
  }
  // Each dialled connection closes on its own home.
  for (auto& c : dialled) {
    auto home = c->ex_;
    asio::post(home, [c = std::move(c)] {
      c->close_now(c->closing_ ? c->close_code_ : 0, c->closing_ ? c->close_reason_ : "",
                   Error("the endpoint was shut down"));
    });
  }
}

}  // namespace detail

using detail::EndpointCore;

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, BindOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(executor));
  // A failed init returns before anything starts; receiving begins only once posted to the strand.
  TV_CHECK(core->init(std::move(options)));
  // Start receiving on the strand.
  asio::post(core->strand_, [core] { core->start(); });
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

// Shutdown runs again here, which does nothing after an explicit shutdown.
Endpoint::~Endpoint() { shutdown(); }

void Endpoint::shutdown() { core_->shutdown(); }

const EndpointId& Endpoint::id() const { return core_->id_; }

std::vector<udp::endpoint> Endpoint::local_addresses() const {
  std::vector<udp::endpoint> out;
  for (auto& s : core_->sockets_) out.push_back(s->local);
  return out;
}

}  // namespace tovira::p2p
