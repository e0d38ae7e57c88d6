// A session channel for enrollment task tests: the client's data is queued
// up front, and everything the task sends is recorded as one transcript
// text.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "enroll/channel_io.hpp"

namespace tovira::enroll::testing {

class FakeTaskChannel : public TaskChannel {
 public:
  // Queues a piece of the client's data, which one read takes whole when it
  // has room for it.
  void client_data(std::string_view bytes) { incoming.emplace_back(std::string(bytes)); }
  // Queues the end of the client's data; reads from there on give 0. (They
  // also do once everything queued has been read.)
  void client_end() { incoming.emplace_back(std::nullopt); }
  // Makes the reads fail from here on.
  void client_failure() { fail_reads = true; }

  uint32_t id() const override { return 0; }
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) override {
    ++reads;
    if (fail_reads) co_return Error("no channel");
    if (incoming.empty() || !incoming.front()) co_return size_t{0};
    std::string& piece = *incoming.front();
    size_t n = std::min(out.size(), piece.size());
    std::copy_n(piece.begin(), n, out.begin());
    piece.erase(0, n);
    if (piece.empty()) incoming.pop_front();
    co_return n;
  }
  boost::asio::awaitable<Status> send_data(wire::ByteView bytes) override {
    transcript += fmt::format("[out]{}", std::string(bytes.begin(), bytes.end()));
    co_return ok_status();
  }
  boost::asio::awaitable<Status> send_extended_data(uint32_t type, wire::ByteView bytes) override {
    transcript += fmt::format("[err{}]{}", type, std::string(bytes.begin(), bytes.end()));
    co_return ok_status();
  }
  boost::asio::awaitable<Status> send_exit_status(uint32_t status) override {
    transcript += fmt::format("[exit {}]", status);
    co_return ok_status();
  }
  boost::asio::awaitable<Status> send_eof() override {
    transcript += "[eof]";
    co_return ok_status();
  }
  boost::asio::awaitable<Status> close() override {
    transcript += "[close]";
    co_return ok_status();
  }

  std::deque<std::optional<std::string>> incoming;
  bool fail_reads = false;
  std::string transcript;
  int reads = 0;
};

}  // namespace tovira::enroll::testing
