/*
 * Runs the server's SSH key exchanges one after another. It turns the configuration into an offer,
 * the client's KEXINIT into negotiated algorithms, and the method's result into a pair of packet
 * ciphers. Calls go in this order: start or take_client_kexinit, then choose, then on_message
 * until keys_ready, then take_send_cipher, then on_newkeys. on_newkeys returns the state to Idle
 * and counts the exchange. Only the first exchange fixes the session id and the strict and
 * ext-info flags, and only its KEXINIT carries the extra pseudo-names.
 */
#include "ssh/kex_driver.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "base/log.hpp"
#include "keys/keys.hpp"

namespace tovira::ssh {

namespace {

constexpr std::string_view kLog = "tovira_ssh";
constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kExtInfoClient = "ext-info-c";
constexpr std::string_view kExtInfoServer = "ext-info-s";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

// An empty configured list means the defaults, unfiltered; a non-empty one keeps only the names
// `known` accepts, in configured order, so a list of nothing but unknown names yields an empty
// offer.
template <class F>
std::vector<std::string> known_only(const std::vector<std::string>& configured, std::vector<std::string> defaults,
                                    F&& known) {
  if (configured.empty()) return defaults;
  std::vector<std::string> out;
  for (const auto& n : configured)
    if (known(n)) out.push_back(n);
  return out;
}

}  // namespace

KexDriver::KexDriver(const ServerConfig& config) : cfg_(config) {
  offer_.kex = known_only(cfg_.kex_algorithms, default_kex_algorithms(),
                          [](const std::string& n) { return find_kex_method(n) != nullptr; });
  offer_.ciphers = known_only(cfg_.ciphers, default_ciphers(), [](const std::string& n) { return find_cipher(n); });
  offer_.macs = known_only(cfg_.macs, default_macs(), [](const std::string& n) { return find_mac(n); });
  // Host-key algorithms come from every non-null configured key in key order, without duplicates,
  // so two keys that sign with the same algorithm offer it once.
  for (const auto& key : cfg_.host_keys) {
    if (!key) continue;
    for (auto& alg : key->signature_algorithms())
      if (!contains(offer_.host_key, alg)) offer_.host_key.push_back(alg);
  }
}

// The session id feeds every later key derivation, so it is wiped before the driver's memory is
// released.
KexDriver::~KexDriver() { wire::secure_zero(session_id_); }

wire::Bytes KexDriver::build_kexinit() const {
  // count_ rises only in on_newkeys, so this stays true until the first exchange has fully
  // completed.
  bool first = count_ == 0;
  wire::Writer w;
  w.u8(msg::kKexInit);
  uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  w.raw(wire::ByteView(cookie, sizeof cookie));
  // The pseudo-names go into this copy only; offer_.kex, which negotiation uses, never holds them,
  // so neither can be chosen as a method.
  std::vector<std::string> kex = offer_.kex;
  if (first) {
    kex.emplace_back(kExtInfoServer);
    kex.emplace_back(kStrictServer);
  }
  const std::vector<std::string> none = {"none"}, empty;
  w.name_list(kex).name_list(offer_.host_key);
  // The same cipher and MAC lists serve both directions; compression offers only "none" and both
  // language lists are empty.
  w.name_list(offer_.ciphers).name_list(offer_.ciphers).name_list(offer_.macs).name_list(offer_.macs);
  w.name_list(none).name_list(none).name_list(empty).name_list(empty);
  // first_kex_packet_follows is false and reserved is 0: the server never sends a guessed packet.
  w.boolean(false).u32(0);
  return std::move(w).take();
}

const wire::Bytes& KexDriver::start() {
  our_kexinit_ = build_kexinit();
  state_ = State::OursSent;
  return our_kexinit_;
}

Status KexDriver::take_client_kexinit(wire::ByteView payload, uint32_t sequence) {
  // A KEXINIT is accepted while Idle or OursSent and refused while Running; this call does not
  // change the state.
  if (state_ == State::Running) return protocol_error("KEXINIT during key exchange");
  auto offered = parse_kexinit(payload);
  if (!offered.ok()) return protocol_error(offered.error().text());
  // Strict mode and ext-info are read only from the first KEXINIT, so later ones cannot switch
  // them; in strict mode a first KEXINIT with sequence 3, say, fails.
  if (count_ == 0) {
    strict_ = contains((*offered)[KexInit::kex], kStrictClient);
    client_ext_info_ = contains((*offered)[KexInit::kex], kExtInfoClient);
    if (strict_ && sequence != 0)
      return protocol_error("strict key exchange violated: KEXINIT was not the first packet");
  }
  client_kexinit_.assign(payload.begin(), payload.end());
  client_offer_ = std::move(*offered);
  return ok_status();
}

Status KexDriver::choose() {
  const KexInit& offered = client_offer_;
  auto chosen = negotiate(offered, offer_);
  if (!chosen.ok()) return transport_error(TransportErrc::no_common_algorithm, chosen.error().text());
  NegotiatedAlgorithms a = std::move(*chosen);
  host_key_ = nullptr;
  // The first configured key whose signature algorithms include the negotiated one signs this
  // exchange.
  for (const auto& key : cfg_.host_keys)
    if (key && contains(key->signature_algorithms(), a.host_key)) {
      host_key_ = key.get();
      break;
    }
  if (!host_key_) return transport_error(TransportErrc::kex_failed, "no host key");
  // A client that guessed our preferred algorithms wrong sends a first
  // key-exchange packet that does not belong to this exchange.
  ignore_guess_ = guessed_packet_is_wrong(offered, offer_);
  method_ = find_kex_method(a.kex)->make();
  method_done_ = false;
  algs_ = std::move(a);
  state_ = State::Running;
  TV_DEBUG(kLog, "kex: {} host key {} cipher {}/{} mac {}/{} strict {}", algs_.kex, algs_.host_key, algs_.cipher_c2s,
           algs_.cipher_s2c, algs_.mac_c2s, algs_.mac_s2c, strict_);
  return ok_status();
}

bool KexDriver::skip_guessed_packet() {
  if (!ignore_guess_) return false;
  ignore_guess_ = false;
  return true;
}

Result<KexDriver::Step> KexDriver::on_message(wire::ByteView payload, std::string_view client_version,
                                              std::string_view server_version) {
  // After the method has produced its result, any further method message is a protocol error until
  // NEWKEYS.
  if (method_done_)
    return protocol_error(fmt::format("unexpected key-exchange message {}", payload[0]));
  KexContext ctx;
  ctx.client_version = client_version;
  ctx.server_version = server_version;
  ctx.client_kexinit = client_kexinit_;
  ctx.server_kexinit = our_kexinit_;
  const wire::Bytes& blob = host_key_->public_key().blob();
  ctx.host_key_blob = blob;
  // The exchange hash is signed with the chosen host key under the negotiated signature algorithm,
  // which may differ from the key's own type name.
  ctx.sign = [this](wire::ByteView h) { return host_key_->sign(algs_.host_key, h); };
  auto step = method_->on_message(payload, ctx);
  if (!step.ok())
    return transport_error(TransportErrc::kex_failed, fmt::format("key exchange failed: {:#}", step.error()));
  Step out;
  out.reply = std::move(step->reply);
  if (step->result) {
    method_done_ = true;
    TV_CHECK(install_keys(*step->result));
    out.keys_ready = true;
    // count_ is still 0 throughout the first exchange because it rises only at the client's
    // NEWKEYS; the message carries one extension, server-sig-algs, with the configured names
    // comma-joined.
    if (count_ == 0 && client_ext_info_ && !cfg_.server_sig_algs.empty()) {
      wire::Writer w;
      w.u8(msg::kExtInfo).u32(1).string("server-sig-algs").string(join(cfg_.server_sig_algs));
      out.ext_info = std::move(w).take();
    }
  }
  return out;
}

Status KexDriver::install_keys(const KexResult& res) {
  // Only the first exchange hash becomes the session id; re-exchanges keep it and still use it in
  // derivation.
  if (session_id_.empty()) session_id_ = res.exchange_hash;
  const EVP_MD* md = method_->digest();
  auto make = [&](const std::string& cipher, const std::string& mac, bool enc, char iv_l, char key_l,
                  char mac_l) -> Result<std::unique_ptr<PacketCipher>> {
    const CipherSpec* cs = find_cipher(cipher);
    // An AEAD cipher takes no MAC, so no MAC key is derived and mk stays empty.
    const MacSpec* ms = cs->aead ? nullptr : find_mac(mac);
    wire::Bytes iv = derive_key(md, res.shared_secret, res.exchange_hash, iv_l, session_id_, cs->iv_len);
    wire::Bytes key = derive_key(md, res.shared_secret, res.exchange_hash, key_l, session_id_, cs->key_len);
    wire::Bytes mk = ms ? derive_key(md, res.shared_secret, res.exchange_hash, mac_l, session_id_, ms->key_len)
                        : wire::Bytes{};
    // The derived material is wiped right after the cipher is built from it, whether or not
    // building succeeded.
    auto c = PacketCipher::make(cipher, mac, enc, key, iv, mk);
    wire::secure_zero(iv);
    wire::secure_zero(key);
    wire::secure_zero(mk);
    return c;
  };
  // Letters A, C and E give the client-to-server IV, key and MAC key for receiving; B, D and F the
  // server-to-client ones for sending.
  auto rxc = make(algs_.cipher_c2s, algs_.mac_c2s, false, 'A', 'C', 'E');
  auto txc = make(algs_.cipher_s2c, algs_.mac_s2c, true, 'B', 'D', 'F');
  if (!rxc.ok() || !txc.ok()) return transport_error(TransportErrc::kex_failed, "setting up the new keys failed");
  next_rx_ = std::move(*rxc);
  next_tx_ = std::move(*txc);
  return ok_status();
}

Result<std::unique_ptr<PacketCipher>> KexDriver::on_newkeys() {
  // NEWKEYS is valid only after the method has finished and take_send_cipher has taken our send
  // cipher, while the receive cipher still waits here.
  if (state_ != State::Running || !method_done_ || !next_rx_ || next_tx_)
    return protocol_error("unexpected NEWKEYS");
  count_++;
  state_ = State::Idle;
  method_.reset();
  method_done_ = false;
  wire::secure_zero(client_kexinit_);
  client_kexinit_.clear();
  // The time-based rekey interval is measured from this point.
  last_kex_ = std::chrono::steady_clock::now();
  return std::move(next_rx_);
}

bool KexDriver::rekey_due(uint64_t sent, uint64_t received) const {
  // Never due before the first exchange completes or while one runs. For example, with rekey_bytes
  // 1000, sent 1000 and received 0 is due. A zero rekey_interval turns the time test off.
  return count_ > 0 && state_ == State::Idle &&
         (sent >= cfg_.rekey_bytes || received >= cfg_.rekey_bytes ||
          (cfg_.rekey_interval.count() > 0 && std::chrono::steady_clock::now() - last_kex_ >= cfg_.rekey_interval));
}

}  // namespace tovira::ssh
