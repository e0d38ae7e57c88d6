#include "relay/enroll_tasks.hpp"

#include "enroll/script.hpp"
#include "scp/delivery.hpp"
#include "sftp/channel_session.hpp"

namespace tovira::relay {

boost::asio::awaitable<void> run_scp_enrollment(enroll::EnrollContext context, ssh::Channel channel, std::string path,
                                                bool recursive) {
  auto task = scp::serve_scp_enrollment(std::move(context), std::move(channel), std::move(path), recursive);
  co_await std::move(task);
}

boost::asio::awaitable<void> run_script_enrollment(enroll::EnrollContext context, std::string token,
                                                   ssh::Channel channel) {
  auto task = enroll::send_enroll_script(std::move(context), std::move(token), std::move(channel));
  co_await std::move(task);
}

boost::asio::awaitable<void> run_sftp_enrollment(enroll::EnrollContext context, ssh::Channel channel) {
  auto task = sftp::serve_enroll_sftp(std::move(channel), std::move(context));
  co_await std::move(task);
}

}  // namespace tovira::relay
