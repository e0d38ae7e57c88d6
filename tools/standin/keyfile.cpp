#include "standin/keyfile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/wire.hpp"

namespace tovira::standin {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

std::string base64(wire::ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<wire::Bytes> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  wire::Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

wire::Bytes public_blob(const p2p::EndpointId& id) {
  wire::Writer w;
  w.string("ssh-ed25519").string(wire::ByteView(id.bytes));
  return std::move(w).take();
}

}  // namespace

std::string openssh_public_line(const p2p::EndpointId& id, const std::string& comment) {
  std::string line = "ssh-ed25519 " + base64(public_blob(id));
  if (!comment.empty()) line += " " + comment;
  return line;
}

std::string encode_private_key_file(const p2p::SecretKey& key, const std::string& comment) {
  auto id = key.public_id().value();
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  wire::Bytes secret(key.seed().begin(), key.seed().end());
  secret.insert(secret.end(), id.bytes.begin(), id.bytes.end());
  wire::Writer priv;
  priv.u32(check).u32(check).string("ssh-ed25519").string(wire::ByteView(id.bytes)).string(secret).string(comment);
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.u8(pad);
  wire::Writer file;
  file.raw(kMagic).string("none").string("none").string("").u32(1).string(public_blob(id)).string(priv.bytes());
  wire::secure_zero(secret);
  auto privbytes = std::move(priv).take();
  wire::secure_zero(privbytes);

  std::string b64 = base64(file.bytes());
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + '\n';
  out += kEnd;
  out += '\n';
  wire::secure_zero(b64);
  return out;
}

Result<p2p::SecretKey> decode_private_key_file(const std::string& text) {
  size_t b = text.find(kBegin), e = text.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return Error("not an OpenSSH private-key file");
  std::string b64;
  for (size_t i = b + kBegin.size(); i < e; ++i)
    if (!std::isspace(static_cast<unsigned char>(text[i]))) b64 += text[i];
  auto raw = unbase64(b64);
  wire::secure_zero(b64);
  if (!raw) return Error("not an OpenSSH private-key file: bad base64");
  wire::Reader r(*raw);
  auto magic = r.raw(kMagic.size());
  auto cipher = r.text();
  auto kdf = r.text();
  auto kdfopts = r.string();
  auto count = r.u32();
  auto pub = r.string();
  auto priv = r.string();
  if (!magic || wire::as_text(*magic) != kMagic || !cipher || !kdf || !kdfopts || !count || !pub || !priv)
    return Error("not an OpenSSH private-key file");
  if (*cipher != "none" || *kdf != "none") return Error("encrypted key files are not supported");
  if (*count != 1) return Error("expected exactly one key");
  wire::Reader pr(*priv);
  auto c1 = pr.u32(), c2 = pr.u32();
  auto type = pr.text();
  auto pk = pr.string();
  auto sk = pr.string();
  if (!c1 || !c2 || *c1 != *c2 || !type || *type != "ssh-ed25519" || !pk || pk->size() != 32 || !sk ||
      sk->size() != 64)
    return Error("not an Ed25519 key file");
  p2p::SecretKey key(std::span<const uint8_t, 32>(sk->data(), 32));
  auto id = key.public_id();
  bool same = id.ok() && std::equal(pk->begin(), pk->end(), id->bytes.begin());
  wire::secure_zero(*raw);
  if (!same) return Error("the key file's halves differ");
  return key;
}

Result<p2p::SecretKey> load_or_create_key(const std::string& path) {
  std::ifstream in(path);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto key = decode_private_key_file(text);
    wire::secure_zero(text);
    return std::move(key).with_context([&] { return fmt::format("loading {}", path); });
  }
  TV_TRY_CTX(auto key, p2p::SecretKey::generate(), "generating a key");
  std::string text = encode_private_key_file(key, "tovira-standin");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno).context(fmt::format("writing {}", path));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  wire::secure_zero(text);
  if (!ok) return Error(fmt::format("writing {}", path));
  return key;
}

}  // namespace tovira::standin
