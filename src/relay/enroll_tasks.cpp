/*
 * Adapts an SSH session channel to the enrollment tasks' channel interface and runs each of the
 * three enrollment services over it. Each run function wraps the channel it is given in a local
 * adapter, starts the service with a reference to that adapter, and awaits the service to its end.
 * The adapter, and the channel it owns, therefore stay alive until the service's run finishes.
 */
#include "relay/enroll_tasks.hpp"

#include "enroll/channel_io.hpp"
#include "enroll/script.hpp"
#include "enroll/sftp_session.hpp"
#include "scp/delivery.hpp"

namespace tovira::relay {

namespace {

// An enrollment task's channel over an SSH session channel, which it owns.
class SshTaskChannel final : public enroll::TaskChannel {
 public:
  // Every member forwards unchanged to the owned channel; the adapter adds no buffering or state
  // of its own.
  explicit SshTaskChannel(ssh::Channel channel) : channel_(std::move(channel)) {}
  uint32_t id() const override { return channel_.id(); }
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) override { return channel_.read(out); }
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

boost::asio::awaitable<void> run_scp_enrollment(enroll::EnrollContext context, ssh::Channel channel, std::string path,
                                                bool recursive) {
  SshTaskChannel task_channel(std::move(channel));
  // The service holds task_channel by reference, which stays valid because this frame stays
  // suspended until the task completes.
  auto task = scp::serve_scp_enrollment(std::move(context), task_channel, std::move(path), recursive);
  co_await std::move(task);
}

boost::asio::awaitable<void> run_script_enrollment(enroll::EnrollContext context, std::string token,
                                                   ssh::Channel channel) {
  SshTaskChannel task_channel(std::move(channel));
  auto task = enroll::send_enroll_script(std::move(context), std::move(token), task_channel);
  co_await std::move(task);
}

boost::asio::awaitable<void> run_sftp_enrollment(enroll::EnrollContext context, ssh::Channel channel) {
  SshTaskChannel task_channel(std::move(channel));
  auto task = enroll::serve_enroll_sftp(task_channel, std::move(context));
  co_await std::move(task);
}

}  // namespace tovira::relay
