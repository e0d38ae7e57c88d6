// The side of a session channel that an enrollment task uses: the client's
// data as a byte stream, the channel's output and standard-error streams,
// and its ending. The relay adapts its SSH channels to it; tests put a
// recording channel in its place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::enroll {

// The extended-data type of standard error.
inline constexpr uint32_t kStandardError = 1;

class TaskChannel {
 public:
  virtual ~TaskChannel() = default;
  // The channel's number, for log lines.
  virtual uint32_t id() const = 0;
  // Fills `out` with up to out.size() bytes of the client's data and says
  // how many; 0 once the client has ended its data or closed the channel,
  // or the channel is gone. The client's other messages are passed over.
  virtual boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) = 0;
  virtual boost::asio::awaitable<Status> send_data(wire::ByteView bytes) = 0;
  virtual boost::asio::awaitable<Status> send_extended_data(uint32_t type, wire::ByteView bytes) = 0;
  virtual boost::asio::awaitable<Status> send_exit_status(uint32_t status) = 0;
  virtual boost::asio::awaitable<Status> send_eof() = 0;
  virtual boost::asio::awaitable<Status> close() = 0;

  // The last steps of every task: exit status, end of file, close, each
  // result ignored.
  boost::asio::awaitable<void> finish_task(uint32_t exit_status);
};

}  // namespace tovira::enroll
