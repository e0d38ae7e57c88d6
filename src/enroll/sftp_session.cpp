/*
 * Adapts a task channel to the SFTP server's interfaces and runs the enrollment tree on it.
 * Byte-stream reads and writes go to the channel's data, while notices go out as standard-error
 * extended data. serve_enroll_sftp builds both adapters and the handler, runs the server to its
 * end, and then reports exit status 0 or 1.
 */
#include "enroll/sftp_session.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace tovira::enroll {

namespace asio = boost::asio;

namespace {
// The SFTP server's own log target, hidden by the default filter.
constexpr std::string_view kSftpServerTarget = "tovira_sftp";
}  // namespace

asio::awaitable<Result<size_t>> ChannelByteStream::read_some(std::span<uint8_t> out) { return channel_.read(out); }

asio::awaitable<Status> ChannelByteStream::write_all(wire::ByteView bytes) { return channel_.send_data(bytes); }

asio::awaitable<Result<size_t>> ChannelNoticeWriter::write(wire::ByteView bytes) {
  TV_CO_CHECK(co_await channel_.send_extended_data(kStandardError, bytes));
  // The whole span is reported as taken once the send succeeds.
  co_return bytes.size();
}

asio::awaitable<Status> ChannelNoticeWriter::flush() { co_return ok_status(); }

asio::awaitable<void> serve_enroll_sftp(TaskChannel& channel, EnrollContext context) {
  ChannelNoticeWriter notice(channel);
  uint32_t exit_status = 0;
  {
    EnrollSftpHandler handler(std::move(context), notice);
    ChannelByteStream stream(channel);
    Status served = co_await sftp::serve_sftp(stream, handler);
    if (!served.ok()) {
      // Control characters are escaped before the error text is logged.
      TV_DEBUG(kSftpServerTarget, "sftp session on channel {} ended: {}", channel.id(),
               text::escape_controls(served.error().alternate()));
      exit_status = 1;
    }
  }
  co_await channel.finish_task(exit_status);
}

}  // namespace tovira::enroll
