// The byte stream an SFTP session runs on: the data of an SSH channel, or a
// pair of pipes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::sftp {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` with at least one and at most out.size() bytes; 0 means the
  // stream has ended.
  virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) = 0;
  // Writes every byte of `bytes`, or fails.
  virtual boost::asio::awaitable<Status> write_all(wire::ByteView bytes) = 0;
};

}  // namespace tovira::sftp
