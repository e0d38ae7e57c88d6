// The connection's state shared by its reader, its handler calls and the
// channel handles: the channels, the ordered writes, the sends and answers
// on a channel, and the Session view the handler gets.
#include "ssh/connection_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "ssh/messages.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {

namespace detail {

// The channel holds its connection only through a weak pointer, so a handle its owner keeps does
// not keep the ConnectionCore alive; its events wait on the connection's strand.
ChannelState::ChannelState(asio::any_io_executor strand_, std::weak_ptr<ConnectionCore> core_, size_t limit)
    : strand(strand_),
      core(std::move(core_)),
      window_changed(strand_),
      queue_limit(limit),
      readable(strand_) {}

namespace {

// Runs the window give-back on the strand; once the connection is destroyed the lock yields null
// and nothing is sent.
asio::awaitable<void> give_window_task(std::shared_ptr<ChannelState> st, uint32_t n) {
  auto core = st->core.lock();
  if (core) co_await core->give_window(st, n);
}

}  // namespace

// Counts bytes the owner has taken from the queue (or that were dropped) and returns them to the
// client in batches: a window adjust is spawned only once the running total reaches
// acknowledge_threshold. Example: with the default window 2097152 the threshold is 524288, so
// consuming 300000 and then 300000 bytes sends one adjust of 600000.
void ChannelState::consumed(uint32_t n) {
  if (n == 0) return;
  uint32_t total = unacknowledged.fetch_add(n) + n;
  if (total < acknowledge_threshold) return;
  // exchange empties the counter in one step; a caller that finds it already taken gets 0 and
  // sends nothing, so no byte is given back twice.
  uint32_t amount = unacknowledged.exchange(0);
  if (amount == 0) return;
  auto self = shared_from_this();
  asio::co_spawn(strand, give_window_task(std::move(self), amount), asio::detached);
}

ConnectionCore::ConnectionCore(asio::any_io_executor strand_, std::shared_ptr<PacketChannel> link_,
                               std::shared_ptr<const ServerConfig> config_, Handler& handler_)
    : strand(strand_),
      link(std::move(link_)),
      config(std::move(config_)),
      handler(&handler_),
      handler_idle(strand_),
      open_answered(strand_),
      ahead(strand_),
      write_turn(strand_) {}

std::shared_ptr<ChannelState> ConnectionCore::find(uint32_t id) const {
  auto it = channels.find(id);
  return it == channels.end() ? nullptr : it->second;
}

// Only channels that are confirmed open, not dropped and not closed by the client take the
// client's further messages.
std::shared_ptr<ChannelState> ConnectionCore::find_open(uint32_t id) const {
  auto st = find(id);
  if (!st || !st->open || st->gone || st->close_received) return nullptr;
  return st;
}

// While a direct-tcpip open is pending, only its own answer (open_answer true) passes; every other
// write waits on open_answered, which OpenHold wakes when the open ends.
asio::awaitable<Status> ConnectionCore::write(wire::ByteView payload, bool open_answer) {
  while (open_pending && !open_answer && !ended) co_await open_answered.wait();
  if (ended || !link) co_return Error("the connection has ended");
  // Packets go out in the order they were handed over (a window adjust
  // queued before a close must not follow it), one at a time.
  uint64_t ticket = next_write_ticket++;
  while (ticket != serving_write_ticket) co_await write_turn.wait();
  // The link is held for the whole write: the connection may end meanwhile.
  std::shared_ptr<PacketChannel> held = link;
  // A ticket is served even when the connection ended meanwhile, so writers waiting behind it are
  // not left waiting forever.
  Status written = Error("the connection has ended");
  if (held && !ended) written = co_await held->write_packet(payload);
  ++serving_write_ticket;
  write_turn.wake_all();
  co_return written;
}

namespace {
// Waits until the channel's confirmation is out; false when it never will be.
asio::awaitable<bool> wait_confirmed(ConnectionCore& core, ChannelState& st) {
  // window_changed is woken both by the confirmation and by drop_channel, so this loop ends either
  // way.
  while (!st.confirmed) {
    if (core.ended || st.gone) co_return false;
    co_await st.window_changed.wait();
  }
  co_return !core.ended && !st.gone;
}
}  // namespace

// Splits bytes into packets no larger than the client's window, its maximum packet and
// channel_max_packet. Example: 100000 bytes with window 50000 and both maxima 32768 go out as
// 32768 and 17232, then the rest waits for a window adjust.
asio::awaitable<Status> ConnectionCore::send_payload(std::shared_ptr<ChannelState> st, bool extended, uint32_t type,
                                                     wire::ByteView bytes) {
  size_t offset = 0;
  for (;;) {
    // Checked on every round, so a close or drop during a wait ends the send with an error even
    // after part was sent.
    if (ended || st->gone || st->close_sent) co_return Error("the channel is closed");
    if (st->eof_sent) co_return Error("end of file was already sent on the channel");
    if (offset == bytes.size()) co_return ok_status();
    // Waiting here until confirmation keeps channel data from preceding
    // SSH_MSG_CHANNEL_OPEN_CONFIRMATION.
    if (!st->confirmed || st->remote_window == 0) {
      co_await st->window_changed.wait();
      continue;
    }
    uint64_t limit = std::min<uint64_t>({st->remote_window, st->remote_max_packet, config->channel_max_packet});
    if (limit == 0) co_return Error("the client's maximum packet size is 0");
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - offset, limit));
    // The window is taken before the write suspends, so another send on the channel that runs
    // meanwhile cannot spend it too.
    st->remote_window -= n;
    wire::Writer w;
    w.u8(extended ? msg::kChannelExtendedData : msg::kChannelData).u32(st->remote_id);
    if (extended) w.u32(type);
    w.string(bytes.subspan(offset, n));
    TV_CO_CHECK(co_await write(w.bytes()));
    offset += n;
  }
}

// A repeated end of file succeeds without a second message; after this side's close it is an
// error.
asio::awaitable<Status> ConnectionCore::send_eof(std::shared_ptr<ChannelState> st) {
  if (!co_await wait_confirmed(*this, *st) || st->close_sent) co_return Error("the channel is closed");
  if (st->eof_sent) co_return ok_status();
  st->eof_sent = true;
  wire::Writer w;
  w.u8(msg::kChannelEof).u32(st->remote_id);
  co_return co_await write(w.bytes());
}

// Wakes window_changed so sends blocked on window see close_sent and stop. The channel is dropped
// here only if the client's close already came; otherwise the reader drops it when that close
// arrives.
asio::awaitable<Status> ConnectionCore::send_close(std::shared_ptr<ChannelState> st) {
  if (!co_await wait_confirmed(*this, *st)) co_return Error("the channel is closed");
  if (st->close_sent) co_return ok_status();
  st->close_sent = true;
  st->window_changed.wake_all();
  wire::Writer w;
  w.u8(msg::kChannelClose).u32(st->remote_id);
  Status written = co_await write(w.bytes());
  if (st->close_received) drop_channel(st);
  co_return written;
}

asio::awaitable<Status> ConnectionCore::send_exit_status(std::shared_ptr<ChannelState> st, uint32_t status) {
  if (!co_await wait_confirmed(*this, *st) || st->close_sent) co_return Error("the channel is closed");
  wire::Writer w;
  w.u8(msg::kChannelRequest).u32(st->remote_id).string("exit-status").boolean(false).u32(status);
  co_return co_await write(w.bytes());
}

// want_reply is cleared before any write, so each request is answered at most once; a channel
// dropped or closed by this side gets no answer.
asio::awaitable<Status> ConnectionCore::answer_request(std::shared_ptr<ChannelState> st, bool success) {
  if (!st->want_reply) co_return ok_status();
  st->want_reply = false;
  if (st->gone || st->close_sent) co_return ok_status();
  wire::Writer w;
  w.u8(success ? msg::kChannelSuccess : msg::kChannelFailure).u32(st->remote_id);
  co_return co_await write(w.bytes());
}

// Skipped once either side has closed, since no further data will flow on the channel.
asio::awaitable<void> ConnectionCore::give_window(std::shared_ptr<ChannelState> st, uint32_t n) {
  if (ended || st->gone || st->close_received || st->close_sent) co_return;
  st->local_window += n;
  wire::Writer w;
  w.u8(msg::kChannelWindowAdjust).u32(st->remote_id).u32(n);
  (void)co_await write(w.bytes());
}

// The map entry is erased only if it still holds this very state. Closing the queue and waking
// both events lets every reader and sender find the channel gone.
void ConnectionCore::drop_channel(const std::shared_ptr<ChannelState>& st) {
  st->gone = true;
  auto it = channels.find(st->local_id);
  if (it != channels.end() && it->second == st) channels.erase(it);
  {
    std::lock_guard lock(st->mutex);
    st->queue_closed = true;
  }
  st->readable.set();
  st->window_changed.wake_all();
}

}  // namespace detail

// --- Session -------------------------------------------------------------------

asio::any_io_executor Session::executor() const { return core_.strand; }

const ServerConfig& Session::config() const { return *core_.config; }

// An unknown id is treated as success here, since the channel may have been dropped while the
// handler worked; the send calls below report "no such channel" instead.
asio::awaitable<Status> Session::channel_success(uint32_t channel_id) {
  auto st = core_.find(channel_id);
  if (!st) co_return ok_status();
  co_return co_await core_.answer_request(st, true);
}

asio::awaitable<Status> Session::channel_failure(uint32_t channel_id) {
  auto st = core_.find(channel_id);
  if (!st) co_return ok_status();
  co_return co_await core_.answer_request(st, false);
}

asio::awaitable<Status> Session::send_data(uint32_t channel_id, wire::ByteView bytes) {
  auto st = core_.find(channel_id);
  if (!st) co_return Error("no such channel");
  co_return co_await core_.send_payload(st, false, 0, bytes);
}

asio::awaitable<Status> Session::send_exit_status(uint32_t channel_id, uint32_t status) {
  auto st = core_.find(channel_id);
  if (!st) co_return Error("no such channel");
  co_return co_await core_.send_exit_status(st, status);
}

asio::awaitable<Status> Session::send_eof(uint32_t channel_id) {
  auto st = core_.find(channel_id);
  if (!st) co_return Error("no such channel");
  co_return co_await core_.send_eof(st);
}

asio::awaitable<Status> Session::close(uint32_t channel_id) {
  auto st = core_.find(channel_id);
  if (!st) co_return Error("no such channel");
  co_return co_await core_.send_close(st);
}

}  // namespace tovira::ssh
