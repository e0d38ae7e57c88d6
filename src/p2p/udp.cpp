// UDP sockets and datagram batching: opening a socket (a dialled
// connection's own, connected to its peer, or one of the endpoint's shared
// ones), reading datagrams (several per read with UDP GRO), sending batches
// of packets in one system call (UDP GSO), and waiting for room when a
// socket is full. Also the read loop of the endpoint's shared sockets.
#include "p2p/core.hpp"

#include <netinet/udp.h>

#include <boost/asio/ip/v6_only.hpp>

namespace tovira::p2p {
namespace detail {

std::span<uint8_t> tx_scratch() {
  thread_local std::vector<uint8_t> buf(kMaxTxUdpPayload * kTxBatch);
  return buf;
}

Result<std::shared_ptr<UdpPort>> open_udp_port(const asio::any_io_executor& ex, const udp::endpoint& bind,
                                               const udp::endpoint* peer) {
  auto port = std::make_shared<UdpPort>(ex);
  auto& s = port->sock;
  boost::system::error_code ec;
  s.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(bind, ec);
  if (!ec && peer) s.connect(*peer, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    if (peer) return Error(fmt::format("a socket for {}: {}", format_socket_address(*peer), ec.message()), ec);
    return Error(fmt::format("binding {}: {}", format_socket_address(bind), ec.message()), ec);
  }
  boost::system::error_code ignore;
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignore);
  s.set_option(asio::socket_base::send_buffer_size(4 << 20), ignore);
  int on = 1;
  ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  port->local = s.local_endpoint(ignore);
  std::memcpy(&port->local_sa, port->local.data(), port->local.size());
  port->local_len = socklen_t(port->local.size());
  return port;
}

namespace {

// One sendmsg: the packets of p[0, n) in segments of `seg` bytes (GSO when
// seg < n). 0 when sent (or lost), EAGAIN when the socket is full, or the
// errno of a GSO refusal.
int send_once(UdpPort& port, const sockaddr_storage* to, socklen_t to_len, const uint8_t* p, size_t n, size_t seg) {
  iovec iov{const_cast<uint8_t*>(p), n};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(to);
  msg.msg_namelen = to ? to_len : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (seg < n) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s16 = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
  }
  for (;;) {
    ssize_t rv = ::sendmsg(port.sock.native_handle(), &msg, 0);
    if (rv >= 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) err = EAGAIN;
    if (err == EAGAIN) return EAGAIN;
    if (seg < n && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) return err;
    // Other errors (unreachable and the like) count as loss; QUIC recovers or times out.
    return 0;
  }
}

}  // namespace

size_t send_packets(UdpPort& port, const sockaddr_storage* to, socklen_t to_len, const uint8_t* p, size_t n,
                    size_t seg) {
  if (seg == 0 || seg >= n) seg = n;
  if (seg < n && port.gso) {
    int err = send_once(port, to, to_len, p, n, seg);
    if (err == 0) return n;
    if (err == EAGAIN) return 0;
    port.gso = false;  // no GSO here: one packet per call from now on
  }
  for (size_t off = 0; off < n; off += seg) {
    size_t len = std::min(seg, n - off);
    if (send_once(port, to, to_len, p + off, len, len) == EAGAIN) return off;
  }
  return n;
}

bool read_datagrams(UdpPort& port, size_t budget, DatagramFn fn, void* ctx) {
  thread_local std::vector<uint8_t> buf(kRxDatagram);
  ngtcp2_tstamp ts = now_ts();
  for (size_t k = 0; k < budget; ++k) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(port.sock.native_handle(), &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      continue;  // an ICMP error reported on the socket, or EINTR; go on
    }
    // With UDP GRO one read may hold several datagrams of gso bytes each.
    size_t gso = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        gso = size_t(v);
      }
    }
    size_t total = size_t(n), step = gso ? gso : total;
    for (size_t off = 0; off < total; off += step)
      if (!fn(ctx, from, msg.msg_namelen, buf.data() + off, std::min(step, total - off), ts)) return false;
  }
  return true;
}

void wait_writable(const std::shared_ptr<UdpPort>& port, const std::shared_ptr<ConnCore>& c) {
  port->tx_waiters.push_back(c);
  if (port->write_waiting) return;
  port->write_waiting = true;
  port->sock.async_wait(udp::socket::wait_write, [port](boost::system::error_code ec) {
    port->write_waiting = false;
    auto waiters = std::move(port->tx_waiters);
    port->tx_waiters.clear();
    if (ec) return;
    for (auto& w : waiters)
      if (auto c = w.lock()) c->flush();
  });
}

Status EndpointCore::bind_sockets(const std::optional<udp::endpoint>& listen) {
  std::vector<udp::endpoint> binds;
  if (listen) {
    binds.push_back(*listen);
  } else {
    binds.push_back(udp::endpoint(asio::ip::address_v4::any(), 0));
    binds.push_back(udp::endpoint(asio::ip::address_v6::any(), 0));
  }
  std::optional<Error> last;
  for (auto& b : binds) {
    auto port = open_udp_port(strand_, b, nullptr);
    if (!port.ok()) {
      last = std::move(port).error();
      continue;
    }
    sockets_.push_back(std::move(port).value());
  }
  if (sockets_.empty()) return last ? *last : Error("no socket could be bound");
  return {};
}

void EndpointCore::start() {
  for (size_t i = 0; i < sockets_.size(); ++i) receive(i);
}

void EndpointCore::receive(size_t i) {
  sockets_[i]->sock.async_wait(udp::socket::wait_read, [self = shared_from_this(), i](boost::system::error_code ec) {
    if (ec || self->shut_) return;
    self->drain(i);
    self->receive(i);
  });
}

void EndpointCore::drain(size_t i) {
  struct Ctx {
    EndpointCore* self;
    size_t socket;
  } ctx{this, i};
  auto one = [](void* p, const sockaddr_storage& from, socklen_t from_len, const uint8_t* data, size_t len,
                ngtcp2_tstamp ts) {
    auto* c = static_cast<Ctx*>(p);
    c->self->on_datagram(c->socket, from, from_len, data, len, ts);
    return !c->self->shut_.load();
  };
  try {
    (void)read_datagrams(*sockets_[i], kRxBudget * 4, one, &ctx);
  } catch (const std::exception& e) {
    // A connection could not be made for a new peer, say; the datagram is lost.
    TV_DEBUG(kLog, "reading datagrams: {}", e.what());
  }
  if (shut_) return;
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
}

}  // namespace detail
}  // namespace tovira::p2p
