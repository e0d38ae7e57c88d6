// UDP sockets and datagram batching: binding the endpoint's sockets, reading
// datagrams (several per read with UDP GRO) and sending batches of packets
// in one system call (UDP GSO), with the wait for room when a socket is full.
#include "p2p/core.hpp"

#include <netinet/udp.h>

#include <boost/asio/ip/v6_only.hpp>

namespace tovira::p2p {
namespace detail {

// Sends `n` bytes of packets of `seg` bytes each (the last may be shorter) in
// one system call with UDP GSO, or one packet when seg is 0 or n. Returns
// false when the socket is full; the packets are then kept for later.
bool ConnCore::send_datagram(const uint8_t* p, size_t n, size_t seg) {
  auto& sock = *ep_->sockets_[socket_];
  if (seg == 0 || seg >= n) seg = n;
  if (seg < n && !sock.gso) {
    for (size_t off = 0; off < n; off += seg) {
      size_t len = std::min(seg, n - off);
      if (!send_datagram(p + off, len, len)) {
        // Keep the rest, this one included.
        pending_pkt_.assign(p + off, p + n);
        pending_seg_ = seg;
        return false;
      }
    }
    return true;
  }
  iovec iov{const_cast<uint8_t*>(p), n};
  msghdr msg{};
  msg.msg_name = &remote_sa_;
  msg.msg_namelen = remote_len_;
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
    ssize_t rv = ::sendmsg(sock.sock.native_handle(), &msg, 0);
    if (rv >= 0) return true;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pending_pkt_.assign(p, p + n);
      pending_seg_ = seg;
      ep_->wait_writable(socket_, shared_from_this());
      return false;
    }
    if (seg < n && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
      sock.gso = false;  // no GSO here: one packet per call from now on
      return send_datagram(p, n, seg);
    }
    // Other errors (unreachable and the like) count as loss; QUIC recovers or times out.
    return true;
  }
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
    auto s = std::make_unique<Socket>(strand_);
    boost::system::error_code ec;
    s->sock.open(b.protocol(), ec);
    if (!ec && b.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(b, ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (ec) {
      last = Error(fmt::format("binding {}: {}", format_socket_address(b), ec.message()), ec);
      continue;
    }
    boost::system::error_code ignore;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignore);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignore);
    int on = 1;
    ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
    s->local = s->sock.local_endpoint(ignore);
    std::memcpy(&s->local_sa, s->local.data(), s->local.size());
    s->local_len = socklen_t(s->local.size());
    sockets_.push_back(std::move(s));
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
  auto& s = *sockets_[i];
  ngtcp2_tstamp ts = now_ts();
  for (int k = 0; k < 256; ++k) {
    sockaddr_storage from_sa{};
    iovec iov{rxbuf_.data(), rxbuf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from_sa;
    msg.msg_namelen = sizeof from_sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(s.sock.native_handle(), &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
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
    udp::endpoint from;
    if (msg.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &from_sa, msg.msg_namelen);
    from.resize(msg.msg_namelen);
    size_t total = size_t(n), step = gso ? gso : total;
    for (size_t off = 0; off < total && !shut_; off += step)
      on_datagram(i, from, rxbuf_.data() + off, std::min(step, total - off), ts);
    if (shut_) return;
  }
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
}

void EndpointCore::wait_writable(size_t i, const std::shared_ptr<ConnCore>& c) {
  auto& s = *sockets_[i];
  s.tx_waiters.push_back(c);
  if (s.write_waiting) return;
  s.write_waiting = true;
  s.sock.async_wait(udp::socket::wait_write, [self = shared_from_this(), i](boost::system::error_code ec) {
    auto& s = *self->sockets_[i];
    s.write_waiting = false;
    auto waiters = std::move(s.tx_waiters);
    s.tx_waiters.clear();
    if (ec) return;
    for (auto& w : waiters)
      if (auto c = w.lock()) c->flush();
  });
}

}  // namespace detail
}  // namespace tovira::p2p
