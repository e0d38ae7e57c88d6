// Test helpers: an in-memory byte stream, a coroutine runner, request packet
// building and reply packet reading.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "sftp/server.hpp"

namespace tovira::sftp::testing {

// Hands out `input` in reads of at most `chunk` bytes, then end of stream;
// collects what is written.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(wire::Bytes input, size_t chunk = 1 << 20) : input_(std::move(input)), chunk_(chunk) {}

  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Status> write_all(wire::ByteView bytes) override {
    output.insert(output.end(), bytes.begin(), bytes.end());
    co_return ok_status();
  }

  wire::Bytes output;

 private:
  wire::Bytes input_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Runs a coroutine to its end on a fresh io_context and gives its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// A packet: length, type, then what `body` writes.
inline wire::Bytes packet(uint8_t type, const std::function<void(wire::Writer&)>& body) {
  wire::Writer inner;
  inner.u8(type);
  body(inner);
  wire::Writer w;
  w.string(inner.bytes());
  return std::move(w).take();
}

// A request with an id and string fields.
inline wire::Bytes request(PacketType type, uint32_t id, std::vector<std::string> strings = {}) {
  return packet(static_cast<uint8_t>(type), [&](wire::Writer& w) {
    w.u32(id);
    for (const auto& s : strings) w.string(s);
  });
}

inline wire::Bytes concat(std::vector<wire::Bytes> parts) {
  wire::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One reply packet as a client reads it.
struct ReplyPacket {
  uint8_t type = 0;
  wire::Bytes body;  // after the type byte
};

// Splits server output into packets; fails the test on a framing fault.
inline std::vector<ReplyPacket> split_replies(const wire::Bytes& out) {
  std::vector<ReplyPacket> packets;
  wire::Reader r(out);
  while (!r.empty()) {
    auto p = r.string();
    if (!p || p->empty()) {
      ADD_FAILURE() << "bad framing in server output";
      break;
    }
    packets.push_back(ReplyPacket{(*p)[0], wire::Bytes(p->begin() + 1, p->end())});
  }
  return packets;
}

struct StatusPacket {
  uint32_t id;
  uint32_t code;
  std::string message;
  std::string language;
  bool operator==(const StatusPacket&) const = default;
};

inline std::optional<StatusPacket> read_status(const ReplyPacket& p) {
  if (p.type != static_cast<uint8_t>(PacketType::Status)) return std::nullopt;
  wire::Reader r(p.body);
  auto id = r.u32();
  auto code = r.u32();
  auto message = r.text();
  auto language = r.text();
  if (!id || !code || !message || !language || !r.empty()) return std::nullopt;
  return StatusPacket{*id, *code, std::string(*message), std::string(*language)};
}

}  // namespace tovira::sftp::testing
