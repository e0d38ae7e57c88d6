#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "enroll/cache.hpp"
#include "enroll/enrollment.hpp"
#include "enroll/fake_task_channel.hpp"
#include "enroll/token.hpp"
#include "scp/delivery.hpp"

namespace tovira::scp {
namespace {

namespace asio = boost::asio;
using enroll::testing::FakeTaskChannel;

const std::string kToken = [] {
  enroll::EnrollToken t;
  t.credential = {1, 2, 3};
  return enroll::encode_enroll_token(t);
}();

const std::string kBar = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";

enroll::Enrollment sample() {
  return {"box", {{"cert.pub", "CERT\n"}, {"known_hosts", "KH\n"}, {"config", "CFG\n"}}, "NOTICE\n"};
}

struct ScpCase {
  const char* name;
  std::string path;
  bool recursive;
  std::vector<std::string> client;  // pieces of data, in order; then end of file
  std::string transcript;
  int reads;  // reads the task made of the client's data
};

class ScpDeliveryTest : public ::testing::TestWithParam<ScpCase> {};

TEST_P(ScpDeliveryTest, Transcript) {
  asio::io_context io;
  // The enrollment is in the cache already; a request that reached the
  // machine would fail for want of an offered key.
  enroll::EnrollContext context = enroll::make_enroll_context(io.get_executor(), nullptr, "relay", "line");
  auto enrollment = sample();
  auto stored = asio::co_spawn(io, context.cache->store(kToken, std::move(enrollment)), asio::use_future);
  io.run();
  stored.get();
  io.restart();

  FakeTaskChannel channel;
  for (const auto& m : GetParam().client) channel.client_data(m);
  auto done = asio::co_spawn(io, serve_scp_enrollment(context, channel, GetParam().path, GetParam().recursive),
                             asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(channel.transcript, GetParam().transcript);
  EXPECT_EQ(channel.reads, GetParam().reads);
}

const std::string kEnd = "[exit 0][eof][close]";
const std::string kFail = "[exit 1][eof][close]";
const std::string z(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Table, ScpDeliveryTest,
    ::testing::Values(
        ScpCase{"not_a_token", "/etc/passwd", false, {z},
                "[out]\x01tovira-relay: " + std::string(kNotATokenPath) + "\n" + kFail, 0},
        ScpCase{"client_reports_at_start", kToken, true, {"\x01no space left\nrest"},
                "[out]\x01tovira-relay: scp client reported: no space left\n" + kFail, 1},
        ScpCase{"client_reports_nothing", kToken, true, {"\x01"},
                "[out]\x01tovira-relay: scp client reported: \n" + kFail, 1},
        ScpCase{"report_line_ends_before_crlf_invalid_utf8_replaced", kToken, true, {"\x02" "bad \xff\r\nmore"},
                "[out]\x01tovira-relay: scp client reported: bad \xef\xbf\xbd\n" + kFail, 1},
        ScpCase{"protocol_error", kToken, true, {"\x05"}, "[out]\x01tovira-relay: scp protocol error\n" + kFail, 1},
        ScpCase{"named_file_only", kToken + "/config", false, {z, z, z},
                "[out]C0600 4 config\n[out]CFG\n[out]" + z + kEnd, 3},
        ScpCase{"named_file_recursive_same", "./" + kToken + "/config/", true, {z + z + z},
                "[out]C0600 4 config\n[out]CFG\n[out]" + z + kEnd, 1},
        ScpCase{"no_such_file", kToken + "/id_ed25519", false, {z},
                "[out]\x01tovira-relay: no such file in the enrollment: id_ed25519\n" + kFail, 1},
        ScpCase{"certificate_alone", kToken, false, {z, z, z},
                "[out]C0600 5 " + kToken + "\n[out]CERT\n[out]" + z + "[err1]\n" + kBar +
                    "\x1b[1;38;5;208mtovira\x1b[0m  that was only the certificate; `scp -r` fetches config and "
                    "known_hosts too (`tovira enroll` on box prints the command)\n\n" + kEnd,
                3},
        ScpCase{"whole_directory", kToken, true, {z, z, z + z, z + z + z, z + z},
                "[out]D0700 0 box\n[out]C0600 5 cert.pub\n[out]CERT\n[out]" + z +
                    "[out]C0600 3 known_hosts\n[out]KH\n[out]" + z + "[out]C0600 4 config\n[out]CFG\n[out]" + z +
                    "[out]E\n[err1]NOTICE\n" + kEnd,
                5},
        ScpCase{"client_leaves_mid_transfer", kToken, true, {z, z, z},
                "[out]D0700 0 box\n[out]C0600 5 cert.pub\n[out]CERT\n[out]" + z +
                    "[out]\x01tovira-relay: scp client went away\n" + kFail,
                4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScpReadAck, KeepsLeftovers) {
  asio::io_context io;
  FakeTaskChannel channel;
  channel.client_data(std::string("\0\x01oops", 6));
  wire::Bytes pending;
  auto first = asio::co_spawn(io, scp_read_ack(pending, channel), asio::use_future);
  io.run();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(std::string(pending.begin(), pending.end()), "\x01oops");
  io.restart();
  auto second = asio::co_spawn(io, scp_read_ack(pending, channel), asio::use_future);
  io.run();
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "scp client reported: oops");
  EXPECT_EQ(channel.reads, 1);
}

TEST(ScpReadAck, EndedOrFailedChannel) {
  for (bool fails : {false, true}) {
    asio::io_context io;
    FakeTaskChannel channel;
    if (fails)
      channel.client_failure();
    else
      channel.client_end();
    wire::Bytes pending;
    auto f = asio::co_spawn(io, scp_read_ack(pending, channel), asio::use_future);
    io.run();
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), "scp client went away");
  }
}

TEST(ScpDelivery, FailedFetchReachesTheClient) {
  asio::io_context io;
  enroll::EnrollContext context = enroll::make_enroll_context(io.get_executor(), nullptr, "relay", "line");
  FakeTaskChannel channel;
  channel.client_data(z);
  auto f = asio::co_spawn(io, serve_scp_enrollment(context, channel, kToken, true), asio::use_future);
  io.run();
  f.get();
  EXPECT_EQ(channel.transcript, "[out]\x01tovira-relay: no public key was offered for this connection\n" + kFail);
}

TEST(ScpDelivery, MachineTextInTheErrorIsShownWithoutControls) {
  asio::io_context io;
  enroll::EnrollContext context = enroll::make_enroll_context(io.get_executor(), nullptr, "relay", "line");
  const std::string failure = "the machine refused to sign the key: \x1b[2J\x1b]0;x\x07\xc2\x9b" "m";
  auto stored = asio::co_spawn(io, context.cache->store(kToken, failure), asio::use_future);
  io.run();
  stored.get();
  io.restart();
  FakeTaskChannel channel;
  channel.client_data(z);
  auto f = asio::co_spawn(io, serve_scp_enrollment(context, channel, kToken, true), asio::use_future);
  io.run();
  f.get();
  EXPECT_EQ(channel.transcript,
            "[out]\x01tovira-relay: the machine refused to sign the key: \\x1b[2J\\x1b]0;x\\x07\\u{9b}m\n" + kFail);
}

}  // namespace
}  // namespace tovira::scp
