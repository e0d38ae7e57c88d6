// What the test programs share: copying what a local descriptor or socket
// delivers into a peer-to-peer stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "p2p/endpoint.hpp"

namespace tovira::tools {

// Copies what `from` reads into the stream until end of file, then finishes
// the stream. A failed write ends the copy with the stream unfinished.
template <class Source>
boost::asio::awaitable<void> copy_into_stream(std::shared_ptr<Source> from, std::shared_ptr<p2p::Stream> to) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await from->async_read_some(boost::asio::buffer(buf),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || n == 0) break;
    const std::span<const uint8_t> data(buf.data(), n);
    Status wrote = co_await to->write_all(data);
    if (!wrote.ok()) co_return;
  }
  (void)co_await to->finish();
}

}  // namespace tovira::tools
