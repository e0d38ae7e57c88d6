// What a client sends after the key exchange: the service request,
// authentication requests, global requests and the channel messages. Every
// parser takes every message (the message-number checks are part of what is
// fuzzed): none crashes, the fields of what parses lie inside the message,
// and a message parses as at most one kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/messages.hpp"

namespace {

using tovira::wire::ByteView;

void inside(ByteView message, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  if (n == 0) return;
  if (b < message.data() || b + n > message.data() + message.size()) __builtin_trap();
}

void inside(ByteView message, std::string_view s) { inside(message, s.data(), s.size()); }
void inside(ByteView message, ByteView v) { inside(message, v.data(), v.size()); }

// The service request and authentication requests; true when one parsed.
bool authentication(ByteView message) {
  namespace ssh = tovira::ssh;
  bool parsed = false;
  if (auto service = ssh::parse_service_request(message); service.ok()) {
    parsed = true;
    inside(message, *service);
  }
  auto request = ssh::parse_userauth_request(message);
  if (!request.ok()) return parsed;
  inside(message, request->user);
  inside(message, request->service);
  inside(message, request->method);
  if (request->method != "publickey") {
    if (request->has_signature || !request->algorithm.empty() || !request->key_blob.empty()) __builtin_trap();
    return true;
  }
  inside(message, request->algorithm);
  inside(message, request->key_blob);
  inside(message, request->signature);
  if (!request->has_signature && !request->signature.empty()) __builtin_trap();
  return true;
}

// Global requests and channel messages: how many kinds the message parsed as.
int connection(ByteView message) {
  namespace ssh = tovira::ssh;
  int kinds = 0;
  if (auto global = ssh::parse_global_request(message); global.ok()) {
    ++kinds;
    inside(message, global->name);
  }
  if (auto open = ssh::parse_channel_open(message); open.ok()) {
    ++kinds;
    inside(message, open->type);
    if (open->direct_tcpip.has_value() != (open->type == "direct-tcpip")) __builtin_trap();
    if (open->direct_tcpip) {
      inside(message, open->direct_tcpip->host);
      inside(message, open->direct_tcpip->originator_address);
    }
  }
  if (auto request = ssh::parse_channel_request(message); request.ok()) {
    ++kinds;
    inside(message, request->name);
    inside(message, request->fields);
    if (auto argument = ssh::parse_session_request_argument(request->name, request->fields); argument.ok()) {
      inside(message, *argument);
      if (request->name == "shell" && !request->fields.empty()) __builtin_trap();
    }
  }
  if (auto channel_data = ssh::parse_channel_data(message); channel_data.ok()) {
    ++kinds;
    inside(message, channel_data->data);
    if (!channel_data->extended && channel_data->data_type != 0) __builtin_trap();
  }
  kinds += ssh::parse_window_adjust(message).ok();
  kinds += ssh::parse_channel_eof(message).ok();
  kinds += ssh::parse_channel_close(message).ok();
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView message(data, size);
  const int kinds = (authentication(message) ? 1 : 0) + connection(message);
  if (kinds > 1) __builtin_trap();
  return 0;
}
