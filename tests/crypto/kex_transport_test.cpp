// mlkem768x25519-sha256 through the SSH transport: a small client of our own
// (blocking socket, its own exchange hash, signature check, key derivation and
// aes256-ctr + hmac-sha2-256 packets, none of it from the transport) runs the
// key exchange against a Transport and proves the keys agree by getting an
// encrypted SERVICE_ACCEPT. A client share with an unreduced ML-KEM key must
// make the server's key exchange fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "crypto/hybrid_kex.hpp"
#include "keys/keys.hpp"
#include "ssh/kex.hpp"
#include "ssh/transport.hpp"

namespace tovira {
namespace {

namespace asio = boost::asio;
using wire::Bytes;
using wire::ByteView;

// This is both the only kex method the client offers and the name the server must report as
// negotiated.
constexpr std::string_view kMethod = "mlkem768x25519-sha256";
// Sent with CRLF but hashed into H without it, so the client and the server must agree on exactly
// this text.
constexpr std::string_view kClientVersion = "SSH-2.0-tovira_kex_test";

// --- the test client ------------------------------------------------------

class Client {
 public:
  // Connects to loopback at once; a failure is kept in connected_ rather than thrown.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 10-second receive timeout makes a read from a silent server fail instead of hanging the
    // test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    ::close(fd_);
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  bool connected() const { return connected_; }

  // Loops because send may write only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE.
  void send_raw(ByteView b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += size_t(n);
    }
  }
  // recv returning 0 on close, or an error such as the receive timeout, throws.
  Bytes read_exact(size_t n) {
    Bytes b(n);
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, b.data() + off, n - off, 0);
      if (r <= 0) throw std::runtime_error("connection closed");
      off += size_t(r);
    }
    return b;
  }
  // Reads one byte at a time so no binary-packet bytes are consumed past the version line.
  std::string read_line() {
    std::string s;
    for (;;) {
      char c = char(read_exact(1)[0]);
      if (c == '\n') break;
      s += c;
    }
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }

  void send_packet(ByteView payload) {
    const size_t block = enc_ ? 16 : 8;
    // The padding makes 4 + 1 + payload + padding a multiple of the block and is at least 4 bytes.
    // For example, a 1-byte payload with block 8 gives 8 - 6 = 2, which is raised to 10, for 16
    // bytes in all.
    size_t pad = block - (5 + payload.size()) % block;
    if (pad < 4) pad += block;
    wire::Writer w;
    w.u32(uint32_t(1 + payload.size() + pad)).u8(uint8_t(pad)).raw(payload);
    Bytes padding(pad);
    RAND_bytes(padding.data(), int(pad));
    w.raw(padding);
    Bytes packet = std::move(w).take();
    Bytes mac;
    if (enc_) {
      // The MAC covers the sequence number and the plaintext packet, so it is computed before
      // encrypting in place; CTR mode needs no final call.
      mac = hmac(mac_c2s_, send_seq_, packet);
      int len = 0;
      EVP_EncryptUpdate(enc_, packet.data(), &len, packet.data(), int(packet.size()));
    }
    packet.insert(packet.end(), mac.begin(), mac.end());
    send_raw(packet);
    // The sequence number counts every packet, including those sent before keys were taken, as the
    // server's counter does.
    ++send_seq_;
  }

  Bytes read_packet() {
    // Before keys, only the 4-byte length is read; after keys, a whole 16-byte block must be
    // decrypted to reach the length.
    Bytes head = read_exact(dec_ ? 16 : 4);
    if (dec_) crypt(dec_, head);
    const uint32_t len = wire::be32(head.data());
    if (len > 64 * 1024) throw std::runtime_error("packet too long");
    // The length field excludes itself, so the remaining byte count is 4 + len minus what was
    // already read.
    Bytes rest = read_exact(4 + len - head.size());
    if (dec_) crypt(dec_, rest);
    Bytes packet = head;
    packet.insert(packet.end(), rest.begin(), rest.end());
    if (dec_) {
      Bytes want = hmac(mac_s2c_, recv_seq_, packet);
      // The 32-byte HMAC-SHA-256 tag follows the ciphertext and is checked against the decrypted
      // packet.
      if (read_exact(32) != want) throw std::runtime_error("bad MAC from server");
    }
    ++recv_seq_;
    // Byte 4 is the padding length; the payload lies between it and the padding.
    const uint8_t pad = packet[4];
    return Bytes(packet.begin() + 5, packet.end() - pad);
  }

  // Keys from K (as encoded in the hash), H and the session id (RFC 4253 7.2).
  void take_keys(ByteView k, ByteView h) {
    // The first block is SHA-256(K || H || letter || session id), then SHA-256(K || H || output so
    // far) is appended until n bytes are reached. H serves as the session id because this is the
    // first exchange.
    auto derive = [&](char letter, size_t n) {
      Bytes out;
      auto digest = [](std::initializer_list<ByteView> parts) {
        Bytes d(32);
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
        EVP_DigestFinal_ex(c, d.data(), nullptr);
        EVP_MD_CTX_free(c);
        return d;
      };
      const uint8_t l = uint8_t(letter);
      out = digest({k, h, ByteView(&l, 1), h});
      while (out.size() < n) {
        Bytes more = digest({k, h, out});
        out.insert(out.end(), more.begin(), more.end());
      }
      out.resize(n);
      return out;
    };
    // A and B give 16-byte CTR IVs, C and D 32-byte AES-256 keys, and E and F 32-byte HMAC keys,
    // client-to-server first.
    const Bytes iv_c2s = derive('A', 16), iv_s2c = derive('B', 16);
    const Bytes key_c2s = derive('C', 32), key_s2c = derive('D', 32);
    mac_c2s_ = derive('E', 32);
    mac_s2c_ = derive('F', 32);
    // Once enc_ and dec_ are set, send_packet and read_packet switch to encrypted framing, so this
    // must follow the NEWKEYS exchange.
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc_, EVP_aes_256_ctr(), nullptr, key_c2s.data(), iv_c2s.data());
    EVP_DecryptInit_ex(dec_, EVP_aes_256_ctr(), nullptr, key_s2c.data(), iv_s2c.data());
  }

 private:
  static Bytes hmac(const Bytes& key, uint32_t seq, const Bytes& packet) {
    wire::Writer w;
    w.u32(seq).raw(packet);
    Bytes out(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), w.bytes().data(), w.size(), out.data(), &n);
    return out;
  }
  // CTR decryption continues the context's counter across calls, so the head and the rest must be
  // decrypted in the order they arrive.
  static void crypt(EVP_CIPHER_CTX* ctx, Bytes& b) {
    int len = 0;
    EVP_DecryptUpdate(ctx, b.data(), &len, b.data(), int(b.size()));
  }

  int fd_ = -1;
  bool connected_ = false;
  uint32_t send_seq_ = 0, recv_seq_ = 0;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  Bytes mac_c2s_, mac_s2c_;
};

// Offers one name per slot, so the server can only pick these. Byte 20 is the KEXINIT message,
// followed by a random 16-byte cookie, ten name lists, first_kex_packet_follows false and a zero
// reserved uint32.
Bytes kexinit() {
  wire::Writer w;
  w.u8(20);
  Bytes cookie(16);
  RAND_bytes(cookie.data(), 16);
  w.raw(cookie);
  const std::vector<std::string> kex{std::string(kMethod)}, hostkey{"ssh-ed25519"}, cipher{"aes256-ctr"},
      mac{"hmac-sha2-256"}, comp{"none"}, none{};
  w.name_list(kex).name_list(hostkey).name_list(cipher).name_list(cipher).name_list(mac).name_list(mac);
  w.name_list(comp).name_list(comp).name_list(none).name_list(none).boolean(false).u32(0);
  return std::move(w).take();
}

// Parses an ssh-ed25519 key blob and a signature blob and verifies the signature over data with
// one-shot Ed25519; any parse or verify failure gives false.
bool verify_ed25519(ByteView host_key_blob, ByteView data, ByteView signature_blob) {
  wire::Reader kr(host_key_blob), sr(signature_blob);
  auto kalg = kr.text();
  auto pub = kr.string();
  auto salg = sr.text();
  auto sig = sr.string();
  if (!kalg || *kalg != "ssh-ed25519" || !pub || pub->size() != 32 || !salg || *salg != "ssh-ed25519" || !sig)
    return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig->data(), sig->size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// What the client saw. Throws on any protocol failure.
struct ClientOutcome {
  std::string first_kex;  // first entry of the server's KEXINIT kex list
  bool service_accepted = false;
};

// Follows the protocol order: version lines, KEXINIT exchange, share and reply, hash and signature
// check, NEWKEYS, then one service request under the new keys.
ClientOutcome run_client(uint16_t port, bool corrupt_share) {
  ClientOutcome out;
  Client c(port);
  if (!c.connected()) throw std::runtime_error("connect failed");
  c.send_raw(wire::as_bytes(std::string(kClientVersion) + "\r\n"));
  std::string server_version;
  // Lines before the server's SSH- line are skipped; the version kept has no CRLF, as the hash
  // needs.
  do server_version = c.read_line();
  while (server_version.rfind("SSH-", 0) != 0);

  const Bytes our_kexinit = kexinit();
  c.send_packet(our_kexinit);
  const Bytes their_kexinit = c.read_packet();
  {
    wire::Reader r(their_kexinit);
    // Skips the message number and the cookie to reach the kex list.
    r.u8();
    r.raw(16);
    auto kex = r.name_list();
    if (!kex || kex->empty()) throw std::runtime_error("bad server KEXINIT");
    out.first_kex = kex->front();
  }

  auto state = crypto::mlkem768x25519_client_start();
  if (!state.ok()) throw std::runtime_error(state.error().alternate());
  Bytes share = state->share;
  // The first coefficient is the low 12 bits of the first two bytes, so this puts it out of range
  // for the server's reduction check.
  if (corrupt_share) share[0] = 0xff, share[1] |= 0x0f;  // first coefficient 4095
  wire::Writer init;
  // 30 is the init message carrying the share as an SSH string.
  init.u8(30).string(share);
  c.send_packet(init.bytes());

  const Bytes reply = c.read_packet();  // throws when the server hangs up
  wire::Reader r(reply);
  // 31 is the reply, holding the host key blob, the server share and the signature.
  if (r.u8() != 31) throw std::runtime_error("expected the key-exchange reply");
  auto host_key = r.string();
  auto server_share = r.string();
  auto signature = r.string();
  if (!host_key || !server_share || !signature) throw std::runtime_error("malformed key-exchange reply");
  auto k = crypto::mlkem768x25519_client_finish(*state, *server_share);
  if (!k.ok()) throw std::runtime_error(k.error().alternate());

  wire::Writer k_enc;  // K as an SSH string
  k_enc.string(k->view());
  wire::Writer hin;
  // H covers both version strings, both KEXINITs, the host key, both shares and K. The share
  // hashed is the one actually sent.
  hin.string(kClientVersion).string(server_version).string(our_kexinit).string(their_kexinit).string(*host_key);
  hin.string(share).string(*server_share).raw(k_enc.bytes());
  Bytes h(32);
  EVP_Digest(hin.bytes().data(), hin.size(), h.data(), nullptr, EVP_sha256(), nullptr);
  // The server signed its own H, so a signature that verifies over ours proves both sides computed
  // the same hash.
  if (!verify_ed25519(*host_key, h, *signature)) throw std::runtime_error("host-key signature does not verify");

  const uint8_t newkeys[1] = {21};
  c.send_packet(newkeys);
  // Keys are taken only after the server's NEWKEYS arrives, because every following packet uses
  // them.
  if (c.read_packet() != Bytes{21}) throw std::runtime_error("expected NEWKEYS");
  c.take_keys(k_enc.bytes(), h);

  wire::Writer req;
  // 5 is SERVICE_REQUEST. Getting a SERVICE_ACCEPT back that decrypts and has a valid MAC shows
  // the keys agree in both directions.
  req.u8(5).string("ssh-userauth");
  c.send_packet(req.bytes());
  const Bytes accept = c.read_packet();
  wire::Reader ar(accept);
  out.service_accepted = ar.u8() == 6 && ar.text() == "ssh-userauth";
  return out;
}

// --- the server side --------------------------------------------------------

asio::awaitable<Status> serve_one(asio::ip::tcp::acceptor& acc, std::shared_ptr<const ssh::ServerConfig> cfg,
                                  std::string* kex) {
  // Accepts one connection, runs the handshake, records the negotiated kex name and answers one
  // SERVICE_REQUEST; any failure becomes the returned Status.
  auto sock = co_await acc.async_accept(asio::use_awaitable);
  ssh::Transport t(std::move(sock), cfg);
  TV_CO_CHECK(co_await t.handshake());
  *kex = t.algorithms().kex;
  TV_CO_TRY(Bytes p, co_await t.read_packet());
  if (p.empty() || p[0] != 5) co_return Error("expected SERVICE_REQUEST");
  wire::Writer w;
  w.u8(6).string("ssh-userauth");
  TV_CO_CHECK(co_await t.write_packet(w.bytes()));
  co_return ok_status();
}

struct Case {
  const char* name;
  bool corrupt_share;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MlkemTransport : public ::testing::TestWithParam<Case> {};

TEST_P(MlkemTransport, KeyExchange) {
  const Case& tc = GetParam();
  auto cfg = std::make_shared<ssh::ServerConfig>();
  auto host = keys::PrivateKey::generate_ed25519();
  ASSERT_TRUE(host.ok()) << host.error().alternate();
  cfg->host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*host)));

  // The server coroutine runs on its own thread while the blocking client runs on the test thread.
  asio::io_context io(1);
  // Port 0 lets the system choose a free port, which is read back for the client.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acc.local_endpoint().port();
  std::string kex;
  // use_future lets the test thread wait for the server's Status with a timeout.
  auto server = asio::co_spawn(io, serve_one(acc, cfg, &kex), asio::use_future);
  std::thread runner([&] { io.run(); });

  ClientOutcome outcome;
  std::string client_error;
  try {
    outcome = run_client(port, tc.corrupt_share);
  } catch (const std::exception& e) {
    client_error = e.what();
  }
  const bool finished = server.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the server has not finished, stopping io lets the runner thread return so join doesn't
  // block.
  if (!finished) io.stop();
  runner.join();
  ASSERT_TRUE(finished) << "server side did not finish";
  Status st = server.get();

  if (!tc.corrupt_share) {
    EXPECT_EQ(client_error, "");
    EXPECT_TRUE(st.ok()) << st.error().alternate();
    EXPECT_EQ(outcome.first_kex, kMethod);  // offered first
    EXPECT_EQ(kex, kMethod);
    EXPECT_TRUE(outcome.service_accepted);
  } else {
    EXPECT_NE(client_error, "");  // no reply: the server hung up
    ASSERT_FALSE(st.ok());
    // The server classifies the failure as a failed key exchange and keeps the ML-KEM cause in its
    // chain.
    EXPECT_TRUE(ssh::is_transport_error(st.error(), ssh::TransportErrc::kex_failed)) << st.error().alternate();
    EXPECT_NE(st.error().alternate().find("not reduced modulo 3329"), std::string::npos) << st.error().alternate();
  }
}

// The name generator makes each case's name the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, MlkemTransport,
                         ::testing::Values(Case{"valid_share", false}, Case{"unreduced_mlkem_key", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovira
