// The packet encoder and decoder together, without a socket: what the writer
// frames, the reader takes back payload for payload and in sequence, under
// every packet protection and whatever pieces the bytes arrive in; a changed
// byte fails the reader's check.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "ssh/packet_reader.hpp"
#include "ssh/packet_writer.hpp"
#include "ssh/transport_cipher.hpp"

namespace tovira::ssh {
namespace {

struct Suite {
  const char* cipher;  // "none": no protection
  const char* mac;
};

class PacketCodec : public ::testing::TestWithParam<Suite> {
 protected:
  // Protection for both sides from one set of keys.
  void protect(PacketWriter& writer, PacketReader& reader) {
    const auto [cipher, mac] = GetParam();
    if (std::string_view(cipher) == "none") return;
    const CipherSpec* cs = find_cipher(cipher);
    const MacSpec* ms = cs->aead ? nullptr : find_mac(mac);
    wire::Bytes key(cs->key_len), iv(cs->iv_len), mac_key(ms ? ms->key_len : 0);
    for (auto* b : {&key, &iv, &mac_key}) ASSERT_EQ(RAND_bytes(b->data(), static_cast<int>(b->size())), 1);
    auto sealing = PacketCipher::make(cipher, mac, true, key, iv, mac_key);
    auto opening = PacketCipher::make(cipher, mac, false, key, iv, mac_key);
    ASSERT_TRUE(sealing.ok() && opening.ok());
    writer.set_cipher(std::move(*sealing));
    reader.set_cipher(std::move(*opening));
  }

  // Frames every payload one after the other, as they go on the wire.
  static wire::Bytes write_all(PacketWriter& writer, const std::vector<wire::Bytes>& payloads) {
    wire::Bytes stream;
    for (const auto& p : payloads) {
      const size_t at = stream.size();
      stream.resize(at + writer.packet_size(p.size()));
      EXPECT_TRUE(writer.write(p, stream.data() + at));
    }
    return stream;
  }

  static std::vector<wire::Bytes> payloads() {
    std::vector<wire::Bytes> out;
    for (size_t len : {1u, 5u, 16u, 255u, 4096u, 32768u}) {
      wire::Bytes p(len);
      for (size_t i = 0; i < len; ++i) p[i] = uint8_t(i * 13 + len);
      out.push_back(std::move(p));
    }
    return out;
  }
};

TEST_P(PacketCodec, WhatTheWriterFramesTheReaderTakesBackInAnyPieces) {
  for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
    PacketWriter writer;
    PacketReader reader(256 * 1024);
    protect(writer, reader);
    const auto sent = payloads();
    wire::Bytes stream = write_all(writer, sent);
    EXPECT_EQ(writer.sequence(), sent.size());
    EXPECT_EQ(writer.bytes(), stream.size());

    // The bytes come in `piece` at a time into one buffer, which the reader
    // may decrypt in place.
    size_t taken = 0, arrived = 0;
    std::vector<wire::Bytes> got;
    while (got.size() < sent.size()) {
      auto step = reader.next(stream.data() + taken, arrived - taken);
      ASSERT_TRUE(step.ok()) << step.error().text();
      if (step->consumed == 0) {
        ASSERT_GT(step->need, arrived - taken);
        ASSERT_LT(arrived, stream.size()) << "the reader wants more than was written";
        arrived = std::min(stream.size(), arrived + piece);
        continue;
      }
      got.emplace_back(step->payload.begin(), step->payload.end());
      EXPECT_EQ(reader.last_sequence(), got.size() - 1);
      taken += step->consumed;
    }
    EXPECT_EQ(got, sent) << "pieces of " << piece;
    EXPECT_EQ(taken, stream.size());
    EXPECT_EQ(reader.bytes(), stream.size());
  }
}

// The suites with protection, where a changed byte must show.
class ProtectedPacketCodec : public PacketCodec {};

TEST_P(ProtectedPacketCodec, AChangedByteFailsTheCheck) {
  PacketWriter writer;
  PacketReader reader(256 * 1024);
  protect(writer, reader);
  const auto sent = payloads();
  wire::Bytes stream = write_all(writer, sent);
  const size_t first = writer.packet_size(sent[0].size());
  stream[first + 12] ^= 0x40;  // inside the second packet
  auto step = reader.next(stream.data(), stream.size());
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->payload.size(), sent[0].size());
  auto second = reader.next(stream.data() + step->consumed, stream.size() - step->consumed);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is_transport_error(second.error(), TransportErrc::mac_failure) ||
              is_transport_error(second.error(), TransportErrc::protocol_error))
      << second.error().text();
}

const Suite kProtected[] = {{"chacha20-poly1305@openssh.com", ""},
                            {"aes256-gcm@openssh.com", ""},
                            {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                            {"aes128-ctr", "hmac-sha2-256"}};

std::string suite_name(const ::testing::TestParamInfo<Suite>& info) {
  std::string n = std::string(info.param.cipher) + "_" + info.param.mac;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Unprotected, PacketCodec, ::testing::Values(Suite{"none", ""}), suite_name);
INSTANTIATE_TEST_SUITE_P(AllSuites, PacketCodec, ::testing::ValuesIn(kProtected), suite_name);
INSTANTIATE_TEST_SUITE_P(AllSuites, ProtectedPacketCodec, ::testing::ValuesIn(kProtected), suite_name);

}  // namespace
}  // namespace tovira::ssh
