// The side of a session channel that an enrollment task uses: the channel's
// messages, its data and standard-error streams, and its ending. The SSH
// channel implements it in channel_io.cpp; tests put a recording channel in
// its place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/channel.hpp"

namespace tovira::enroll {

class TaskChannel {
 public:
  virtual ~TaskChannel() = default;
  virtual boost::asio::awaitable<ssh::ChannelMessage> next_message() = 0;
  virtual boost::asio::awaitable<Status> send_data(wire::ByteView bytes) = 0;
  virtual boost::asio::awaitable<Status> send_extended_data(uint32_t type, wire::ByteView bytes) = 0;
  virtual boost::asio::awaitable<Status> send_exit_status(uint32_t status) = 0;
  virtual boost::asio::awaitable<Status> send_eof() = 0;
  virtual boost::asio::awaitable<Status> close() = 0;

  // The last steps of every task: exit status, end of file, close, each
  // result ignored.
  boost::asio::awaitable<void> finish_task(uint32_t exit_status);
};

// A TaskChannel over an SSH session channel, which it owns.
std::unique_ptr<TaskChannel> wrap_channel(ssh::Channel channel);

}  // namespace tovira::enroll
