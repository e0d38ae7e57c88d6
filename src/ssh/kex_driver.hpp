// The transport's key-exchange driver (RFC 4253 sections 7 and 8, with
// OpenSSH's strict key exchange and RFC 8308's ext-info): what the server
// offers, one exchange from the KEXINITs through the method's messages to
// NEWKEYS, the keys it yields and when the next one is due. No I/O: the
// transport sends the messages it is given and installs the packet
// protection. A failure is an Error of a TransportErrc kind: protocol_error,
// no_common_algorithm or kex_failed, which also says how the transport tells
// the client (DisconnectReason protocol_error or key_exchange_failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/config.hpp"
#include "ssh/kex.hpp"
#include "ssh/messages.hpp"
#include "ssh/protocol.hpp"
#include "ssh/transport_cipher.hpp"

namespace tovira::keys {
class PrivateKey;
}

namespace tovira::ssh {

class KexDriver {
 public:
  enum class State {
    Idle,      // no exchange under way
    OursSent,  // our KEXINIT is out, the client's has not come
    Running,   // both KEXINITs seen: the method runs until the client's NEWKEYS
  };

  // What a key-exchange message of the method gives the transport to do.
  struct Step {
    wire::Bytes reply;  // to send now; empty for none
    // The exchange is complete: NEWKEYS goes out right behind the reply,
    // and take_send_cipher() then gives the protection of what follows it.
    bool keys_ready = false;
    // After the first exchange, for a client that offered ext-info-c: the
    // EXT_INFO to send right after our NEWKEYS; empty for none.
    wire::Bytes ext_info;
  };

  // The offer is made from the configuration, which must outlive the driver.
  explicit KexDriver(const ServerConfig& config);
  ~KexDriver();
  KexDriver(const KexDriver&) = delete;
  KexDriver& operator=(const KexDriver&) = delete;

  // False when no configured host key can sign: no exchange can complete.
  bool offers_host_key() const { return !offer_.host_key.empty(); }

  State state() const { return state_; }
  // Completed exchanges.
  uint64_t count() const { return count_; }
  // The client asked for the strict key exchange in its first KEXINIT.
  bool strict() const { return strict_; }
  const NegotiatedAlgorithms& algorithms() const { return algs_; }
  // The exchange hash of the first exchange; empty before it.
  wire::ByteView session_id() const { return session_id_; }

  // Our KEXINIT for the next exchange, valid until the next call; the state
  // becomes OursSent.
  const wire::Bytes& start();
  // The client's KEXINIT (`sequence`: its packet number, which the strict key
  // exchange wants 0 for the first). When the state is Idle afterwards, the
  // transport sends start() before it calls choose().
  Status take_client_kexinit(wire::ByteView payload, uint32_t sequence);
  // Negotiates the algorithms, picks the host key and makes the method; the
  // state becomes Running.
  Status choose();

  // True, once, for the method message a client sent on a wrong guess
  // (first_kex_packet_follows): it is to be dropped unread.
  bool skip_guessed_packet();
  // One of the method's messages (numbers 30 to 49), with the two
  // identification lines the exchange hash covers.
  Result<Step> on_message(wire::ByteView payload, std::string_view client_version, std::string_view server_version);
  // The protection of our packets after our NEWKEYS, once keys_ready.
  std::unique_ptr<PacketCipher> take_send_cipher() { return std::move(next_tx_); }
  // The client's NEWKEYS: the protection of its packets from now on. The
  // exchange is complete and the state Idle again.
  Result<std::unique_ptr<PacketCipher>> on_newkeys();

  // Whether a re-exchange is due, with `sent` and `received` bytes under the
  // current keys.
  bool rekey_due(uint64_t sent, uint64_t received) const;

 private:
  wire::Bytes build_kexinit() const;
  Status install_keys(const KexResult& result);

  const ServerConfig& cfg_;
  ServerAlgorithms offer_;  // what our KEXINIT offers, in order of preference
  State state_ = State::Idle;
  wire::Bytes our_kexinit_, client_kexinit_;
  KexInit client_offer_;  // client_kexinit_ parsed
  std::unique_ptr<KexMethod> method_;
  bool method_done_ = false;
  bool ignore_guess_ = false;
  bool strict_ = false;
  bool client_ext_info_ = false;
  const keys::PrivateKey* host_key_ = nullptr;
  wire::Bytes session_id_;
  NegotiatedAlgorithms algs_;
  std::unique_ptr<PacketCipher> next_rx_, next_tx_;
  uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_kex_ = std::chrono::steady_clock::now();
};

}  // namespace tovira::ssh
