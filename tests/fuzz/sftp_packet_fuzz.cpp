// SFTP request packets from a client, as the byte stream of a session:
// framing and request reading must never crash, a request's fields are read
// only with its id, and attributes that read write back to attributes that
// read the same.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "sftp/request.hpp"

namespace {

using namespace tovira;

void check_attrs(const sftp::Attrs& attrs) {
  wire::Writer w;
  sftp::write_attrs(w, attrs);
  const wire::Bytes bytes = std::move(w).take();
  wire::Reader r(bytes);
  auto again = sftp::read_attrs(r);
  if (!again || !r.empty() || !(*again == attrs)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::ByteView rest(data, size);
  while (rest.size() >= 4) {
    auto length = sftp::read_packet_length(rest.first(4));
    if (!length.ok()) return 0;
    rest = rest.subspan(4);
    if (rest.size() < *length) return 0;
    const sftp::Packet packet = sftp::read_packet(rest.first(*length));
    rest = rest.subspan(*length);
    if (packet.init && packet.type != static_cast<uint8_t>(sftp::PacketType::Init)) __builtin_trap();
    if (packet.fields && !packet.id) __builtin_trap();
    if (!packet.fields) continue;
    if (auto* open = std::get_if<sftp::OpenRequest>(&*packet.fields)) check_attrs(open->attrs);
    if (auto* setstat = std::get_if<sftp::SetstatRequest>(&*packet.fields)) check_attrs(setstat->attrs);
  }
  return 0;
}
