// The client's key-exchange messages (numbers 30 to 49) fed to each method
// of the server: a method never crashes, answers at most once with a result,
// and a finished exchange has a hash of its digest's size. The first byte
// picks the method; the rest is up to three messages, each a two-byte length
// and its bytes.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/kex.hpp"

namespace {

namespace ssh = tovira::ssh;
using tovira::wire::Bytes;
using tovira::wire::ByteView;

constexpr std::string_view kMethods[] = {
    "mlkem768x25519-sha256",
    "curve25519-sha256",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group-exchange-sha256",
};

// Group exchange with a request for a group larger than 2048 bits costs too
// much per input; the choice itself is the same code for every size.
bool too_costly(ByteView message) {
  tovira::wire::Reader r(message);
  auto type = r.u8();
  if (!type || *type != ssh::kexmsg::kGexRequest) return false;
  auto min = r.u32(), n = r.u32(), max = r.u32();
  if (!min || !n || !max) return false;
  auto bits = ssh::choose_gex_group(*min, *n, *max);
  return bits && *bits > 2048;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view name = kMethods[data[0] % std::size(kMethods)];
  const ssh::KexEntry* entry = ssh::find_kex_method(name);
  if (!entry) __builtin_trap();
  auto method = entry->make();

  static const Bytes client_kexinit = {20, 1, 2, 3}, server_kexinit = {20, 4, 5, 6};
  static const Bytes host_key_blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
  ssh::KexContext ctx;
  ctx.client_version = "SSH-2.0-fuzz";
  ctx.server_version = "SSH-2.0-server";
  ctx.client_kexinit = client_kexinit;
  ctx.server_kexinit = server_kexinit;
  ctx.host_key_blob = host_key_blob;
  ctx.sign = [](ByteView) -> tovira::Result<Bytes> { return Bytes(83, 0x42); };

  bool finished = false;
  size_t i = 1;
  for (int m = 0; m < 3 && i + 2 <= size; ++m) {
    size_t n = std::min<size_t>((size_t(data[i]) << 8) | data[i + 1], size - i - 2);
    ByteView message(data + i + 2, n);
    i += 2 + n;
    if (too_costly(message)) return 0;
    auto step = method->on_message(message, ctx);
    if (!step.ok()) return 0;
    if (step->result) {
      if (finished) __builtin_trap();
      finished = true;
      if (step->result->exchange_hash.size() != size_t(EVP_MD_get_size(method->digest()))) __builtin_trap();
      if (step->reply.empty()) __builtin_trap();
    }
  }
  return 0;
}
