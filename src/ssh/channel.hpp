// One channel of the connection protocol (RFC 4254), as the handler and the
// tasks it starts see it.
//
// A Channel is the owning handle: it holds the channel's queue of incoming
// messages (data, extended data, end of file, close, channel requests) and
// sends on the channel. The queue never makes the connection wait: its data
// is bounded by the channel window, and a channel whose queue overflows its
// entry limit is closed (its owner then finds it gone). It is move-only; dropping it drops whatever is still
// queued and lets the connection give the client's window back on its own.
//
// Every operation may be called from any task on any executor: the work is
// done on the connection's strand. Sends split the bytes to the client's
// maximum packet size and wait for window space.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::ssh {

namespace detail {
struct ChannelState;
}

// Extended data type of standard error (RFC 4254 section 5.2).
inline constexpr uint32_t kExtendedDataStderr = 1;

struct ChannelMessage {
  enum class Kind {
    Data,
    ExtendedData,
    Eof,
    Close,
    Request,
    // The channel no longer exists: closed by both sides, refused, or the
    // connection ended. Every later wait gives Gone again.
    Gone,
  };
  Kind kind = Kind::Gone;
  // Data and ExtendedData: the bytes; what the client sent as several
  // messages of one kind in a row may come as one. Request: the request's
  // own fields (everything after want-reply), unparsed.
  wire::Bytes data;
  uint32_t data_type = 0;  // ExtendedData only
  std::string request;     // Request only: the request name
  bool want_reply = false; // Request only
};

// Writes extended data of one type on a channel; copyable, usable from any
// task. Fails once the channel is closed or gone.
class ExtendedWriter {
 public:
  ExtendedWriter() = default;
  boost::asio::awaitable<Status> write(wire::ByteView bytes) const;

 private:
  friend class Channel;
  ExtendedWriter(std::shared_ptr<detail::ChannelState> state, uint32_t type)
      : state_(std::move(state)), type_(type) {}
  std::shared_ptr<detail::ChannelState> state_;
  uint32_t type_ = kExtendedDataStderr;
};

class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelState> state);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  bool valid() const { return state_ != nullptr; }
  // True once the channel can deliver no further message: the connection
  // has let it go (closed by both sides, refused, the connection ended) or
  // closed it after its queue overflowed. What is still queued stays
  // readable. Any thread.
  bool ended() const;
  // The server's number for the channel (the recipient the client names).
  uint32_t id() const;

  // Waits for the channel's next queued message. Abandoning the wait (for
  // example through cancellation) loses no message.
  boost::asio::awaitable<ChannelMessage> next_message();

  // The channel's data as a byte stream: fills `out` with up to out.size()
  // bytes of channel data and returns how many; 0 means end of file, close or
  // a channel that is gone. Messages other than data are skipped.
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> out);

  boost::asio::awaitable<Status> send_data(wire::ByteView bytes);
  boost::asio::awaitable<Status> send_extended_data(uint32_t type, wire::ByteView bytes);
  boost::asio::awaitable<Status> send_eof();
  // Sends SSH_MSG_CHANNEL_CLOSE once; a second close is a no-op.
  boost::asio::awaitable<Status> close();
  // The "exit-status" channel request, want-reply false.
  boost::asio::awaitable<Status> send_exit_status(uint32_t status);

  ExtendedWriter extended_writer(uint32_t type = kExtendedDataStderr) const;

  const std::shared_ptr<detail::ChannelState>& state() const { return state_; }

 private:
  void release();
  std::shared_ptr<detail::ChannelState> state_;
  // Bytes of a data message that read() has not handed out yet.
  wire::Bytes pending_;
  size_t pending_pos_ = 0;
};

}  // namespace tovira::ssh
