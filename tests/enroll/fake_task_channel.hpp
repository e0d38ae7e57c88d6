// A session channel for enrollment task tests: the client's messages are
// queued up front, and everything the task sends is recorded as one
// transcript text.
#pragma once

#include <deque>
#include <string>

#include <fmt/format.h>

#include "enroll/channel_io.hpp"

namespace tovira::enroll::testing {

class FakeTaskChannel : public TaskChannel {
 public:
  // Queues a data message from the client.
  void client_data(std::string_view bytes) {
    ssh::ChannelMessage m;
    m.kind = ssh::ChannelMessage::Kind::Data;
    m.data.assign(bytes.begin(), bytes.end());
    incoming.push_back(std::move(m));
  }
  void client_message(ssh::ChannelMessage::Kind kind) {
    ssh::ChannelMessage m;
    m.kind = kind;
    incoming.push_back(std::move(m));
  }

  boost::asio::awaitable<ssh::ChannelMessage> next_message() override {
    ++reads;
    if (incoming.empty()) {
      ssh::ChannelMessage eof;
      eof.kind = ssh::ChannelMessage::Kind::Eof;
      co_return eof;
    }
    auto m = std::move(incoming.front());
    incoming.pop_front();
    co_return m;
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

  std::deque<ssh::ChannelMessage> incoming;
  std::string transcript;
  int reads = 0;
};

}  // namespace tovira::enroll::testing
