/*
 * Ends a task by sending exit status, end of file and close, ignoring each result.
 */
#include "enroll/channel_io.hpp"

namespace tovira::enroll {

boost::asio::awaitable<void> TaskChannel::finish_task(uint32_t exit_status) {
  (void)co_await send_exit_status(exit_status);
  (void)co_await send_eof();
  (void)co_await close();
}

}  // namespace tovira::enroll
