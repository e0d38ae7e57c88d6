// What a client sends once logged in: global requests and the channel
// messages. Each parser takes every message (its number checks are part of
// what is fuzzed); parsing never crashes, what parses lies inside the
// message, and a message parses as at most one kind.
#include <cstddef>
#include <cstdint>

#include "ssh/messages.hpp"

namespace {

using tovira::wire::ByteView;

void inside(ByteView message, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  if (n == 0) return;
  if (b < message.data() || b + n > message.data() + message.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ssh = tovira::ssh;
  const ByteView message(data, size);
  int kinds = 0;
  if (auto global = ssh::parse_global_request(message); global.ok()) {
    ++kinds;
    inside(message, global->name.data(), global->name.size());
  }
  if (auto open = ssh::parse_channel_open(message); open.ok()) {
    ++kinds;
    inside(message, open->type.data(), open->type.size());
    if (open->direct_tcpip.has_value() != (open->type == "direct-tcpip")) __builtin_trap();
    if (open->direct_tcpip) {
      inside(message, open->direct_tcpip->host.data(), open->direct_tcpip->host.size());
      inside(message, open->direct_tcpip->originator_address.data(), open->direct_tcpip->originator_address.size());
    }
  }
  if (auto request = ssh::parse_channel_request(message); request.ok()) {
    ++kinds;
    inside(message, request->name.data(), request->name.size());
    inside(message, request->fields.data(), request->fields.size());
    if (auto argument = ssh::parse_session_request_argument(request->name, request->fields); argument.ok()) {
      inside(message, argument->data(), argument->size());
      if (request->name == "shell" && (!argument->empty() || !request->fields.empty())) __builtin_trap();
    }
  }
  if (auto channel_data = ssh::parse_channel_data(message); channel_data.ok()) {
    ++kinds;
    inside(message, channel_data->data.data(), channel_data->data.size());
    if (!channel_data->extended && channel_data->data_type != 0) __builtin_trap();
  }
  kinds += ssh::parse_window_adjust(message).ok();
  kinds += ssh::parse_channel_eof(message).ok();
  kinds += ssh::parse_channel_close(message).ok();
  if (kinds > 1) __builtin_trap();
  return 0;
}
