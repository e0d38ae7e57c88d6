// What a client sends before and during user authentication: the service
// request and authentication requests. Parsing never crashes, and the fields
// of what parses lie inside the message.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ssh = tovira::ssh;
  const ByteView message(data, size);
  if (auto service = ssh::parse_service_request(message); service.ok()) inside(message, *service);
  auto request = ssh::parse_userauth_request(message);
  if (!request.ok()) return 0;
  inside(message, request->user);
  inside(message, request->service);
  inside(message, request->method);
  if (request->method != "publickey") {
    if (request->has_signature || !request->algorithm.empty() || !request->key_blob.empty()) __builtin_trap();
    return 0;
  }
  inside(message, request->algorithm);
  inside(message, request->key_blob.data(), request->key_blob.size());
  inside(message, request->signature.data(), request->signature.size());
  if (!request->has_signature && !request->signature.empty()) __builtin_trap();
  return 0;
}
