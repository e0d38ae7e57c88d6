// The binary packet decoder on received bytes. Two checks per input:
//   - the bytes as they came, under no protection and under each cipher and
//     MAC with fixed keys, delivered in pieces: decoding never crashes, never
//     reads past what it was given, and gives only non-empty payloads;
//   - the input cut into payloads, framed and sealed by the packet writer:
//     the decoder gives back exactly those payloads, in order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ssh/packet_reader.hpp"
#include "ssh/packet_writer.hpp"
#include "ssh/transport_cipher.hpp"

namespace {

using tovira::wire::Bytes;
using tovira::wire::ByteView;
namespace ssh = tovira::ssh;

struct Mode {
  std::string_view cipher, mac;  // empty cipher: no protection
};
constexpr Mode kModes[] = {
    {"", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
};
constexpr size_t kMaxPacket = 32 * 1024;

std::unique_ptr<ssh::PacketCipher> make_cipher(const Mode& m, bool encrypt) {
  if (m.cipher.empty()) return nullptr;
  const ssh::CipherSpec* c = ssh::find_cipher(m.cipher);
  const ssh::MacSpec* mac = m.mac.empty() ? nullptr : ssh::find_mac(m.mac);
  Bytes key(c->key_len, 0x11), iv(c->iv_len, 0x22), mac_key(mac ? mac->key_len : 0, 0x33);
  auto made = ssh::PacketCipher::make(m.cipher, m.mac, encrypt, key, iv, mac_key);
  if (!made.ok()) __builtin_trap();
  return std::move(*made);
}

// Feeds `wire` to a reader the way the transport does: the buffer holds what
// has arrived, in steps of `step` bytes, and grows as the reader asks.
std::vector<Bytes> decode(ssh::PacketReader& reader, ByteView wire, size_t step, bool& failed) {
  std::vector<Bytes> out;
  Bytes buf;
  size_t arrived = 0, start = 0;
  failed = false;
  for (;;) {
    auto got = reader.next(buf.data() + start, buf.size() - start);
    if (!got.ok()) {
      failed = true;
      return out;
    }
    if (got->consumed) {
      if (got->payload.empty() || got->consumed > buf.size() - start) __builtin_trap();
      if (got->payload.data() < buf.data() + start ||
          got->payload.data() + got->payload.size() > buf.data() + start + got->consumed)
        __builtin_trap();
      out.emplace_back(got->payload.begin(), got->payload.end());
      start += got->consumed;
      continue;
    }
    if (got->need <= buf.size() - start) __builtin_trap();  // asked for what it already had
    if (arrived == wire.size()) return out;
    size_t n = std::min(step, wire.size() - arrived);
    buf.insert(buf.end(), wire.begin() + arrived, wire.begin() + arrived + n);
    arrived += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Mode& mode = kModes[data[0] % std::size(kModes)];
  const size_t step = 1 + data[1] % 64;
  const ByteView input(data + 2, size - 2);

  {
    ssh::PacketReader reader(kMaxPacket);
    reader.set_cipher(make_cipher(mode, false));
    bool failed = false;
    (void)decode(reader, input, step, failed);
  }

  // Payloads: each a length byte (0 taken as 1) and that many bytes.
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < input.size();) {
    size_t n = std::max<size_t>(1, input[i]);
    ++i;
    n = std::min(n, input.size() - i);
    if (n == 0) break;
    payloads.emplace_back(input.begin() + i, input.begin() + i + n);
    i += n;
  }
  ssh::PacketWriter writer;
  writer.set_cipher(make_cipher(mode, true));
  Bytes wire;
  for (const auto& p : payloads) {
    const size_t at = wire.size();
    wire.resize(at + writer.packet_size(p.size()));
    if (!writer.write(p, wire.data() + at)) __builtin_trap();
  }
  ssh::PacketReader reader(kMaxPacket);
  reader.set_cipher(make_cipher(mode, false));
  bool failed = false;
  auto back = decode(reader, wire, step, failed);
  if (failed || back != payloads || reader.sequence() != payloads.size()) __builtin_trap();
  return 0;
}
