// The enrollment tree on a session channel that asked for the "sftp"
// subsystem: the server runs on the channel's data, the notice goes out as
// the channel's standard-error data.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "enroll/channel_io.hpp"
#include "enroll/context.hpp"
#include "enroll/sftp_tree.hpp"
#include "sftp/stream.hpp"

namespace tovira::enroll {

// The channel's data as a byte stream; the channel must outlive it.
class ChannelByteStream : public sftp::ByteStream {
 public:
  explicit ChannelByteStream(TaskChannel& channel) : channel_(channel) {}
  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override;
  boost::asio::awaitable<Status> write_all(wire::ByteView bytes) override;

 private:
  TaskChannel& channel_;
};

// Writes the notice as the channel's standard-error data; the channel must
// outlive it.
class ChannelNoticeWriter : public NoticeWriter {
 public:
  explicit ChannelNoticeWriter(TaskChannel& channel) : channel_(channel) {}
  boost::asio::awaitable<Result<size_t>> write(wire::ByteView bytes) override;
  // Extended data goes out as it is written; nothing is held back.
  boost::asio::awaitable<Status> flush() override;

 private:
  TaskChannel& channel_;
};

// The SFTP task of one session channel: serves the tree with a handler made
// of `context` (this task's copy) until the client ends its data, then sends
// the exit status (0, or 1 when the session ended on a protocol fault), end
// of file and close, each result ignored. The channel must outlive it.
boost::asio::awaitable<void> serve_enroll_sftp(TaskChannel& channel, EnrollContext context);

}  // namespace tovira::enroll
