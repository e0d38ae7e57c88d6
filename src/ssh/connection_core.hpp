// The state of one connection that its reader (connection.cpp), its handler
// calls and its channel handles share: the channels with their queues and
// windows, and the connection's ordered writes. Internal to the SSH layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/channel.hpp"
#include "ssh/config.hpp"
#include "ssh/handler.hpp"
#include "ssh/packet_channel.hpp"

namespace tovira::ssh {

namespace detail {

struct ConnectionCore;

// Data and extended data count against the channel window; nothing else does.
inline bool carries_window(const ChannelMessage& m) {
  return m.kind == ChannelMessage::Kind::Data || m.kind == ChannelMessage::Kind::ExtendedData;
}

struct ChannelState : std::enable_shared_from_this<ChannelState> {
  ChannelState(boost::asio::any_io_executor strand, std::weak_ptr<ConnectionCore> core, size_t queue_limit);

  const boost::asio::any_io_executor strand;
  const std::weak_ptr<ConnectionCore> core;

  // --- touched only on the strand ---
  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  uint64_t remote_window = 0;  // what we may still send
  uint32_t remote_max_packet = 0;
  uint32_t local_window = 0;   // what the client may still send
  bool open = false;           // accepted: the client's messages are taken
  bool confirmed = false;      // the confirmation is out: we may send
  bool eof_sent = false;
  bool close_sent = false;
  bool close_received = false;
  bool gone = false;
  bool want_reply = false;     // the latest channel request asked for a reply
  // Wakes every sender waiting for window (or the confirmation, or the end).
  async::Broadcast window_changed;

  // --- the incoming queue, shared with the handle's owner ---
  std::mutex mutex;
  std::deque<ChannelMessage> queue;
  bool has_handle = true;
  bool queue_closed = false;
  const size_t queue_limit;
  // Set when a message is queued or the queue closes; kept while the owner
  // is not waiting yet (it looks at the queue, then waits).
  async::AutoResetEvent readable;

  // Bytes the handle's owner has taken that the client has not been given
  // back as window yet.
  std::atomic<uint32_t> unacknowledged{0};
  uint32_t acknowledge_threshold = 1;

  // Records that `n` bytes of the client's data left the queue (or were
  // dropped) and gives window back once enough have. Any thread.
  void consumed(uint32_t n);
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  ConnectionCore(boost::asio::any_io_executor strand, std::shared_ptr<PacketChannel> link,
                 std::shared_ptr<const ServerConfig> config, Handler& handler);

  const boost::asio::any_io_executor strand;
  std::shared_ptr<PacketChannel> link;
  const std::shared_ptr<const ServerConfig> config;
  Handler* handler;

  std::unordered_map<uint32_t, std::shared_ptr<ChannelState>> channels;
  uint32_t next_id = 0;
  bool ended = false;

  bool handler_busy = false;
  async::Broadcast handler_idle;  // woken when a handler call ends
  // While a direct-tcpip open waits for its answer the connection sends
  // nothing but that answer; open_answered wakes the held writers when it is
  // out.
  bool open_pending = false;
  async::Broadcast open_answered;
  boost::asio::cancellation_signal handler_cancel;
  std::optional<Error> handler_error;
  // Set when the link has ended, whatever the reader was waiting for then.
  std::optional<Error> link_error;

  // Packets read while the reader waits for a handler call, kept in arrival
  // order for after it (window adjusts are applied at once instead).
  struct ReadAhead {
    explicit ReadAhead(const boost::asio::any_io_executor& ex) : changed(ex) {}
    std::deque<Result<wire::Bytes>> packets;
    size_t bytes = 0;
    bool reading = false;      // the read-ahead loop is running
    async::Broadcast changed;  // woken on each change
  };
  ReadAhead ahead;

  // Writes are served in ticket order; write_turn wakes the waiting writers
  // when one is done.
  uint64_t next_write_ticket = 0;
  uint64_t serving_write_ticket = 0;
  async::Broadcast write_turn;

  std::shared_ptr<ChannelState> find(uint32_t id) const;
  std::shared_ptr<ChannelState> find_open(uint32_t id) const;

  // All of these run on the strand.
  // `open_answer` marks the answer to the pending direct-tcpip open, the one
  // packet that is not held while that open waits.
  boost::asio::awaitable<Status> write(wire::ByteView payload, bool open_answer = false);
  boost::asio::awaitable<Status> send_payload(std::shared_ptr<ChannelState> st, bool extended, uint32_t type,
                                              wire::ByteView bytes);
  boost::asio::awaitable<Status> send_eof(std::shared_ptr<ChannelState> st);
  boost::asio::awaitable<Status> send_close(std::shared_ptr<ChannelState> st);
  boost::asio::awaitable<Status> send_exit_status(std::shared_ptr<ChannelState> st, uint32_t status);
  boost::asio::awaitable<Status> answer_request(std::shared_ptr<ChannelState> st, bool success);
  boost::asio::awaitable<void> give_window(std::shared_ptr<ChannelState> st, uint32_t n);
  void drop_channel(const std::shared_ptr<ChannelState>& st);
};

}  // namespace detail

}  // namespace tovira::ssh
