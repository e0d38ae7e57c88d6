// The enrollment tree on an SSH session channel that asked for the "sftp"
// subsystem: the server runs on the channel's data, the notice goes out as
// extended data of type 1 (standard error).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "enroll/context.hpp"
#include "sftp/enroll_tree.hpp"
#include "sftp/stream.hpp"
#include "ssh/channel.hpp"

namespace tovira::sftp {

// The channel's data as a byte stream; the channel must outlive it.
class ChannelByteStream : public ByteStream {
 public:
  explicit ChannelByteStream(ssh::Channel& channel) : channel_(channel) {}
  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override;
  boost::asio::awaitable<Status> write_all(wire::ByteView bytes) override;

 private:
  ssh::Channel& channel_;
};

// Writes the notice as the channel's standard-error data.
class ChannelNoticeWriter : public NoticeWriter {
 public:
  explicit ChannelNoticeWriter(ssh::ExtendedWriter writer) : writer_(std::move(writer)) {}
  boost::asio::awaitable<Result<size_t>> write(wire::ByteView bytes) override;
  // Extended data goes out as it is written; nothing is held back.
  boost::asio::awaitable<Status> flush() override;

 private:
  ssh::ExtendedWriter writer_;
};

// The SFTP task of one session channel: serves the tree with a handler made
// of `context` (this task's copy) until the client ends its data, then sends
// the exit status (0, or 1 when the session ended on a protocol fault), end
// of file and close, each result ignored.
boost::asio::awaitable<void> serve_enroll_sftp(ssh::Channel channel, enroll::EnrollContext context);

}  // namespace tovira::sftp
