/*
 * Default read_packet_view() copies read_packet()'s payload into `last_read_` and returns a view
 * of it; default on_end() drops the callback.
 */
#include "ssh/packet_channel.hpp"

namespace tovira::ssh {

boost::asio::awaitable<Result<wire::ByteView>> PacketChannel::read_packet_view() {
  TV_CO_TRY(last_read_, co_await read_packet());
  co_return wire::ByteView(last_read_);
}

void PacketChannel::on_end(std::function<void(const Error&)>) {}

}  // namespace tovira::ssh
