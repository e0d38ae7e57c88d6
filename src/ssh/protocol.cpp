// The error category of the SSH layers.
#include "ssh/protocol.hpp"

namespace tovira::ssh {

namespace {

// Maps TransportErrc values to fixed texts; values outside the enum fall through to a generic
// message.
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh transport"; }
  std::string message(int c) const override {
    switch (static_cast<TransportErrc>(c)) {
      case TransportErrc::disconnected: return "client disconnected";
      case TransportErrc::closed: return "connection closed by remote host";
      case TransportErrc::timeout: return "time-out";
      case TransportErrc::bad_version: return "invalid identification";
      case TransportErrc::no_common_algorithm: return "no common algorithm";
      case TransportErrc::kex_failed: return "key exchange failed";
      case TransportErrc::mac_failure: return "MAC check failed";
      case TransportErrc::protocol_error: return "protocol error";
      case TransportErrc::io_error: return "I/O error";
      case TransportErrc::local_disconnect: return "disconnected by server";
    }
    return "transport error";
  }
};

}  // namespace

const std::error_category& transport_category() {
  // Function-local static: a single instance built on first use, so every code made here refers to
  // the same category object.
  static const Category c;
  return c;
}

std::error_code make_error_code(TransportErrc e) {
  return {static_cast<int>(e), transport_category()};
}

bool is_transport_error(const Error& e, TransportErrc kind) {
  // std::error_code equality compares category and value, so a code from another category never
  // matches, even with the same number.
  return e.code() == make_error_code(kind);
}

bool is_clean_disconnect(const Error& e) {
  return is_transport_error(e, TransportErrc::disconnected);
}

// The text is for people; callers test the kind only through the error code.
Error transport_error(TransportErrc kind, std::string text) { return Error(std::move(text), make_error_code(kind)); }

Error protocol_error(std::string text) { return transport_error(TransportErrc::protocol_error, std::move(text)); }

}  // namespace tovira::ssh
