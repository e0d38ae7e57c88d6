/*
 * Channel and ExtendedWriter are handles over a shared detail::ChannelState. On the receive side,
 * next_message pops the state's queue under its mutex, credits the consumed window for data
 * messages and waits on readable when the queue is empty. read builds a byte stream on top of it
 * through pending_. Sends go through task coroutines that lock the weak core pointer and run on
 * the state's strand via async::run_on. release, called by the destructor and by move assignment,
 * marks the handle gone, drops the queue and gives the window back.
 */
#include "ssh/channel.hpp"

#include <algorithm>
#include <cstring>

#include "base/async.hpp"
#include "ssh/connection_core.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {
namespace {

using detail::carries_window;
using detail::ChannelState;

Error no_channel() { return Error("no channel"); }

// The handle's sends run these on the connection's strand through
// async::run_on: directly when the caller already runs there, otherwise as a
// task on it. (They name the operation first: g++ 12 mishandles class
// temporaries passed to a coroutine.)
asio::awaitable<Status> send_task(std::shared_ptr<ChannelState> st, bool extended, uint32_t type,
                                  wire::ByteView bytes) {
  // The core is held weakly; locking it keeps the connection alive for the send, and a connection
  // that has ended gives an error instead.
  auto core = st->core.lock();
  if (!core) co_return Error("channel is gone");
  co_return co_await core->send_payload(st, extended, type, bytes);
}

asio::awaitable<Status> eof_task(std::shared_ptr<ChannelState> st) {
  auto core = st->core.lock();
  if (!core) co_return Error("channel is gone");
  co_return co_await core->send_eof(st);
}

asio::awaitable<Status> close_task(std::shared_ptr<ChannelState> st) {
  auto core = st->core.lock();
  if (!core) co_return Error("channel is gone");
  co_return co_await core->send_close(st);
}

asio::awaitable<Status> exit_status_task(std::shared_ptr<ChannelState> st, uint32_t status) {
  auto core = st->core.lock();
  if (!core) co_return Error("channel is gone");
  co_return co_await core->send_exit_status(st, status);
}

}  // namespace

asio::awaitable<Status> ExtendedWriter::write(wire::ByteView bytes) const {
  if (!state_) co_return no_channel();
  // bytes is only a view. It stays valid because this coroutine awaits the task until it
  // completes.
  auto op = send_task(state_, true, type_, bytes);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

Channel::Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

Channel::Channel(Channel&& other) noexcept
    : state_(std::move(other.state_)), pending_(std::move(other.pending_)), pending_pos_(other.pending_pos_) {
  // The moved-from handle keeps a null state_, so its destructor's release does nothing.
  other.pending_pos_ = 0;
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    // The current channel is released first, so the window of its queued data goes back before it
    // is replaced.
    release();
    state_ = std::move(other.state_);
    pending_ = std::move(other.pending_);
    pending_pos_ = other.pending_pos_;
    other.pending_pos_ = 0;
  }
  return *this;
}

Channel::~Channel() { release(); }

void Channel::release() {
  if (!state_) return;
  // Counts only messages that carry window. For example, three queued 100-byte data messages give
  // consumed(300).
  uint64_t dropped = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Tells the connection that the channel no longer has an owner.
    state_->has_handle = false;
    for (auto& m : state_->queue)
      if (carries_window(m)) dropped += m.data.size();
    state_->queue.clear();
  }
  // Called outside the lock, with the total clamped to 32 bits.
  state_->consumed(static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX)));
  state_.reset();
  pending_.clear();
  pending_pos_ = 0;
}

uint32_t Channel::id() const { return state_ ? state_->local_id : 0; }

bool Channel::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->queue_closed;
}

asio::awaitable<ChannelMessage> Channel::next_message() {
  // Without a state the default message is returned, whose kind is Gone.
  if (!state_) co_return ChannelMessage{};
  for (;;) {
    std::optional<ChannelMessage> got;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      // A message leaves the queue only when it is returned, so abandoning the wait below loses
      // nothing.
      if (!state_->queue.empty()) {
        got = std::move(state_->queue.front());
        state_->queue.pop_front();
      } else {
        closed = state_->queue_closed;
      }
    }
    if (got) {
      // Window is credited when the owner takes a message, not when it is queued, so the client
      // can send no faster than the owner consumes.
      if (carries_window(*got)) state_->consumed(static_cast<uint32_t>(got->data.size()));
      co_return std::move(*got);
    }
    // Queued messages are all delivered first. Only an empty, closed queue gives Gone.
    if (closed) co_return ChannelMessage{};
    // After waking, the loop checks the queue again rather than assuming a message is there.
    co_await state_->readable.wait();
  }
}

asio::awaitable<Result<size_t>> Channel::read(std::span<uint8_t> out) {
  if (!state_) co_return no_channel();
  // An empty buffer returns 0 without reading, the same value that means end of file.
  if (out.empty()) co_return size_t{0};
  // Refills only when pending_ is used up. An empty data message keeps the loop going.
  while (pending_pos_ >= pending_.size()) {
    ChannelMessage m = co_await next_message();
    switch (m.kind) {
      case ChannelMessage::Kind::Data:
        pending_ = std::move(m.data);
        pending_pos_ = 0;
        break;
      case ChannelMessage::Kind::Eof:
      case ChannelMessage::Kind::Close:
      case ChannelMessage::Kind::Gone:
        co_return size_t{0};
      // Extended data and requests are discarded by this byte view.
      default:
        break;
    }
  }
  // For example, out of size 10 with pending_ of 25 bytes at pos 20 copies 5 bytes.
  size_t n = std::min(out.size(), pending_.size() - pending_pos_);
  std::memcpy(out.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  co_return n;
}

asio::awaitable<Status> Channel::send_data(wire::ByteView bytes) {
  if (!state_) co_return no_channel();
  auto op = send_task(state_, false, 0, bytes);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

asio::awaitable<Status> Channel::send_extended_data(uint32_t type, wire::ByteView bytes) {
  if (!state_) co_return no_channel();
  auto op = send_task(state_, true, type, bytes);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

asio::awaitable<Status> Channel::send_eof() {
  if (!state_) co_return no_channel();
  auto op = eof_task(state_);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

asio::awaitable<Status> Channel::close() {
  if (!state_) co_return no_channel();
  auto op = close_task(state_);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

asio::awaitable<Status> Channel::send_exit_status(uint32_t status) {
  if (!state_) co_return no_channel();
  auto op = exit_status_task(state_, status);
  co_return co_await async::run_on(state_->strand, std::move(op));
}

// A handle without a state gives a writer whose write fails with "no channel".
ExtendedWriter Channel::extended_writer(uint32_t type) const { return ExtendedWriter(state_, type); }

}  // namespace tovira::ssh
