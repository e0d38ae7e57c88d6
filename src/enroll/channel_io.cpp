#include "enroll/channel_io.hpp"

namespace tovira::enroll {

namespace {

class SshTaskChannel final : public TaskChannel {
 public:
  explicit SshTaskChannel(ssh::Channel channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<ssh::ChannelMessage> next_message() override { return channel_.next_message(); }
  boost::asio::awaitable<Status> send_data(wire::ByteView bytes) override { return channel_.send_data(bytes); }
  boost::asio::awaitable<Status> send_extended_data(uint32_t type, wire::ByteView bytes) override {
    return channel_.send_extended_data(type, bytes);
  }
  boost::asio::awaitable<Status> send_exit_status(uint32_t status) override {
    return channel_.send_exit_status(status);
  }
  boost::asio::awaitable<Status> send_eof() override { return channel_.send_eof(); }
  boost::asio::awaitable<Status> close() override { return channel_.close(); }

 private:
  ssh::Channel channel_;
};

}  // namespace

boost::asio::awaitable<void> TaskChannel::finish_task(uint32_t exit_status) {
  (void)co_await send_exit_status(exit_status);
  (void)co_await send_eof();
  (void)co_await close();
}

std::unique_ptr<TaskChannel> wrap_channel(ssh::Channel channel) {
  return std::make_unique<SshTaskChannel>(std::move(channel));
}

}  // namespace tovira::enroll
