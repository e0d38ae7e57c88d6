#include "relay/enroll_tasks.hpp"

#if __has_include("scp/delivery.hpp") && __has_include("enroll/script.hpp") && __has_include("sftp/channel_session.hpp")
#define TOVIRA_RELAY_HAS_ENROLL_TASKS 1
#include "enroll/script.hpp"
#include "scp/delivery.hpp"
#include "sftp/channel_session.hpp"
#else
#define TOVIRA_RELAY_HAS_ENROLL_TASKS 0
#endif

namespace tovira::relay {

#if TOVIRA_RELAY_HAS_ENROLL_TASKS

boost::asio::awaitable<void> run_scp_enrollment(enroll::EnrollContext context, ssh::Channel channel, std::string path,
                                                bool recursive) {
  co_await scp::serve_scp_enrollment(std::move(context), std::move(channel), std::move(path), recursive);
}

boost::asio::awaitable<void> run_script_enrollment(enroll::EnrollContext context, std::string token,
                                                   ssh::Channel channel) {
  co_await enroll::send_enroll_script(std::move(context), std::move(token), std::move(channel));
}

boost::asio::awaitable<void> run_sftp_enrollment(enroll::EnrollContext context, ssh::Channel channel) {
  co_await sftp::serve_enroll_sftp(std::move(channel), std::move(context));
}

#else

namespace {
// Built without the enrollment layers: the channel ends with status 1.
boost::asio::awaitable<void> unavailable(ssh::Channel channel) {
  (void)co_await channel.send_exit_status(1);
  (void)co_await channel.send_eof();
  (void)co_await channel.close();
}
}  // namespace

boost::asio::awaitable<void> run_scp_enrollment(enroll::EnrollContext, ssh::Channel channel, std::string, bool) {
  co_await unavailable(std::move(channel));
}
boost::asio::awaitable<void> run_script_enrollment(enroll::EnrollContext, std::string, ssh::Channel channel) {
  co_await unavailable(std::move(channel));
}
boost::asio::awaitable<void> run_sftp_enrollment(enroll::EnrollContext, ssh::Channel channel) {
  co_await unavailable(std::move(channel));
}

#endif

}  // namespace tovira::relay
