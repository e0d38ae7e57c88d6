// Token texts and raw token bodies: parsing must never crash, and a token that
// parses must print as a token that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enroll/token.hpp"

namespace {

void check_round_trip(const tovira::enroll::EnrollToken& t) {
  auto again = tovira::enroll::parse_enroll_token(tovira::enroll::encode_enroll_token(t));
  if (!again.ok() || !(*again == t)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira::enroll;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_enroll_token(text);
  if (parsed.ok()) {
    check_round_trip(*parsed);
  } else {
    (void)parsed.error().text();
  }
  // The same bytes as a body reach the address and URL checks directly.
  auto body = decode_token_body(tovira::proto::ByteView(data, size));
  if (body.ok()) check_round_trip(*body);
  return 0;
}
