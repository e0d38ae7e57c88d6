// Server side of the key-exchange methods. A method is one class derived from
// KexMethod and one row of the table returned by kex_method_table(); the
// transport negotiates a name, makes the method and feeds it the client's
// method-specific messages (numbers 30 to 49) until it reports a result.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::ssh {

namespace kexmsg {
inline constexpr uint8_t kEcdhInit = 30;   // also KEXDH_INIT and the hybrid INIT
inline constexpr uint8_t kEcdhReply = 31;  // also KEXDH_REPLY and the hybrid REPLY
inline constexpr uint8_t kGexGroup = 31;
inline constexpr uint8_t kGexInit = 32;
inline constexpr uint8_t kGexReply = 33;
inline constexpr uint8_t kGexRequest = 34;
}  // namespace kexmsg

// What a method needs from the transport for the exchange hash and the
// host-key signature.
struct KexContext {
  std::string_view client_version;  // identification lines without CR LF
  std::string_view server_version;
  wire::ByteView client_kexinit;    // KEXINIT payloads, message number first
  wire::ByteView server_kexinit;
  wire::ByteView host_key_blob;     // K_S
  // Signs the exchange hash with the negotiated host-key algorithm; returns
  // the signature blob (string algorithm, string signature).
  std::function<Result<wire::Bytes>(wire::ByteView)> sign;
};

// The outcome of a finished exchange. Wiped on destruction.
struct KexResult {
  wire::Bytes shared_secret;  // K exactly as it enters the hash (mpint or string encoding)
  wire::Bytes exchange_hash;  // H
  KexResult() = default;
  KexResult(KexResult&&) = default;
  KexResult& operator=(KexResult&&) = default;
  ~KexResult();
};

struct KexStep {
  wire::Bytes reply;                // message to send now; empty for none
  std::optional<KexResult> result;  // set once the exchange is complete
};

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // The hash of the method (exchange hash and key derivation).
  virtual const EVP_MD* digest() const = 0;
  // One method-specific message from the client. An error fails the exchange.
  virtual Result<KexStep> on_message(wire::ByteView payload, const KexContext& ctx) = 0;
};

// Incremental exchange-hash input in wire encoding.
class HashBuilder {
 public:
  explicit HashBuilder(const EVP_MD* md);
  ~HashBuilder();
  HashBuilder(const HashBuilder&) = delete;
  HashBuilder& operator=(const HashBuilder&) = delete;
  HashBuilder& raw(wire::ByteView b);
  HashBuilder& string(wire::ByteView b);
  HashBuilder& string(std::string_view s) { return string(wire::as_bytes(s)); }
  HashBuilder& u32(uint32_t v);
  Result<wire::Bytes> finish();

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

// Methods with one message each way: the client's share in message 30, the
// reply in 31 with K_S, the server's share and the signature, and
//   H = hash(V_C || V_S || I_C || I_S || K_S || string C || string S || K).
// Curve25519 and hybrid post-quantum methods take this shape; they implement
// agree() only.
class SingleShareKex : public KexMethod {
 public:
  struct Agreement {
    wire::Bytes server_share;
    wire::Bytes shared_secret;  // K already wire-encoded (mpint or string)
    ~Agreement();
  };
  Result<KexStep> on_message(wire::ByteView payload, const KexContext& ctx) final;

 protected:
  // Checks the client's share and computes the server's share and K.
  virtual Result<Agreement> agree(wire::ByteView client_share) = 0;

 private:
  bool done_ = false;
};

struct KexEntry {
  std::string_view name;
  std::unique_ptr<KexMethod> (*make)();
};
// Every method this library implements, in the default order of preference.
std::span<const KexEntry> kex_method_table();
const KexEntry* find_kex_method(std::string_view name);
std::vector<std::string> default_kex_algorithms();

std::unique_ptr<KexMethod> make_mlkem768x25519_kex();
std::unique_ptr<KexMethod> make_curve25519_kex();
std::unique_ptr<KexMethod> make_dh_group14_sha256_kex();
std::unique_ptr<KexMethod> make_dh_group15_sha512_kex();
std::unique_ptr<KexMethod> make_dh_group16_sha512_kex();
std::unique_ptr<KexMethod> make_dh_group17_sha512_kex();
std::unique_ptr<KexMethod> make_dh_group18_sha512_kex();
std::unique_ptr<KexMethod> make_dh_gex_sha256_kex();

// The RFC 3526 group of `bits` (2048, 3072, 4096, 6144 or 8192) as a
// big-endian prime; generator 2.
wire::Bytes modp_prime(int bits);
// Whether an mpint from the peer is a valid DH public value for the prime:
// positive, minimal, and in [2, p-2].
bool dh_public_value_valid(wire::ByteView mpint, wire::ByteView prime);
// The group-exchange choice for a request (min, n, max): the prime size in
// bits, or nullopt when no group fits.
std::optional<int> choose_gex_group(uint32_t min, uint32_t n, uint32_t max);

// K_1 || K_2 ... expansion of RFC 4253 section 7.2.
wire::Bytes derive_key(const EVP_MD* md, wire::ByteView k, wire::ByteView h, char letter,
                       wire::ByteView session_id, size_t length);

}  // namespace tovira::ssh
