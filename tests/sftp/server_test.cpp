#include "sftp/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace tovira::sftp {
namespace {

using testing::concat;
using testing::MemoryStream;
using testing::packet;
using testing::read_status;
using testing::request;
using testing::run;
using testing::split_replies;
using testing::StatusPacket;
using T = PacketType;

std::string describe(const Attrs& a) {
  std::string s = "{";
  if (a.size) s += fmt::format("size={} ", *a.size);
  if (a.ids) s += fmt::format("ids={}:{} ", a.ids->uid, a.ids->gid);
  if (a.permissions) s += fmt::format("perm={:o} ", *a.permissions);
  if (a.times) s += fmt::format("times={}:{} ", a.times->atime, a.times->mtime);
  for (const auto& [k, v] : a.extended) s += fmt::format("{}={} ", k, v);
  return s + "}";
}

// Records each call with its parsed fields and answers status 0.
class RecordingHandler : public SftpHandler {
 public:
  std::vector<std::string> calls;

  boost::asio::awaitable<VersionReply> init(const InitRequest& q) override {
    std::string ext;
    for (const auto& [k, v] : q.extensions) ext += fmt::format(" {}={}", k, v);
    calls.push_back(fmt::format("init {}{}", q.version, ext));
    co_return VersionReply{};
  }
  Answer open(const OpenRequest& q) override { return ok(fmt::format("open {} {:#x} {}", q.path, q.flags, describe(q.attrs))); }
  Answer close(const HandleRequest& q) override { return ok("close " + q.handle); }
  Answer read(const ReadRequest& q) override { return ok(fmt::format("read {} {} {}", q.handle, q.offset, q.length)); }
  Answer write(const WriteRequest& q) override {
    return ok(fmt::format("write {} {} {}", q.handle, q.offset, std::string(wire::as_text(q.data))));
  }
  Answer lstat(const PathRequest& q) override { return ok("lstat " + q.path); }
  Answer fstat(const HandleRequest& q) override { return ok("fstat " + q.handle); }
  Answer setstat(const SetstatRequest& q) override { return ok("setstat " + q.target + " " + describe(q.attrs)); }
  Answer fsetstat(const SetstatRequest& q) override { return ok("fsetstat " + q.target + " " + describe(q.attrs)); }
  Answer opendir(const PathRequest& q) override { return ok("opendir " + q.path); }
  Answer readdir(const HandleRequest& q) override { return ok("readdir " + q.handle); }
  Answer remove(const PathRequest& q) override { return ok("remove " + q.path); }
  Answer mkdir(const SetstatRequest& q) override { return ok("mkdir " + q.target + " " + describe(q.attrs)); }
  Answer rmdir(const PathRequest& q) override { return ok("rmdir " + q.path); }
  Answer realpath(const PathRequest& q) override { return ok("realpath " + q.path); }
  Answer stat(const PathRequest& q) override { return ok("stat " + q.path); }
  Answer rename(const RenameRequest& q) override { return ok("rename " + q.old_path + " " + q.new_path); }
  Answer readlink(const PathRequest& q) override { return ok("readlink " + q.path); }
  Answer symlink(const SymlinkRequest& q) override { return ok("symlink " + q.link_path + " " + q.target_path); }
  Answer extended(const ExtendedRequest& q) override {
    return ok("extended " + q.name + " " + std::string(wire::as_text(q.data)));
  }

 private:
  Answer ok(std::string call) {
    calls.push_back(std::move(call));
    co_return StatusReply{StatusCode::Ok};
  }
};

struct ServeResult {
  Status status;
  std::vector<testing::ReplyPacket> replies;
};

ServeResult serve(SftpHandler& handler, wire::Bytes input, size_t chunk = 1 << 20) {
  MemoryStream stream(std::move(input), chunk);
  Status status = run(serve_sftp(stream, handler));
  return {std::move(status), split_replies(stream.output)};
}

StatusPacket status_packet(uint32_t id, uint32_t code, std::string message) {
  return StatusPacket{id, code, std::move(message), "en-US"};
}

// Every request type reaches its own operation with its fields parsed.
struct ParseCase {
  const char* name;
  wire::Bytes packet;
  std::string call;
};

std::vector<ParseCase> parse_cases() {
  auto with = [](T type, uint32_t id, std::function<void(wire::Writer&)> fields) {
    return packet(static_cast<uint8_t>(type), [&](wire::Writer& w) {
      w.u32(id);
      fields(w);
    });
  };
  return {
      {"open_no_attrs", with(T::Open, 7, [](auto& w) { w.string("/a/b").u32(0x21).u32(0); }), "open /a/b 0x21 {}"},
      {"open_all_attrs",
       with(T::Open, 7,
            [](auto& w) {
              w.string("f").u32(0x1a).u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended);
              w.u64(5).u32(10).u32(20).u32(0100644).u32(1).u32(2).u32(1).string("k").string("v");
            }),
       "open f 0x1a {size=5 ids=10:20 perm=100644 times=1:2 k=v }"},
      {"close", request(T::Close, 7, {"h1"}), "close h1"},
      {"read", with(T::Read, 7, [](auto& w) { w.string("h2").u64(0x1'0000'0000ull).u32(32768); }),
       "read h2 4294967296 32768"},
      {"write", with(T::Write, 7, [](auto& w) { w.string("h3").u64(9).string("data"); }), "write h3 9 data"},
      {"lstat", request(T::Lstat, 7, {"/l"}), "lstat /l"},
      {"fstat", request(T::Fstat, 7, {"h4"}), "fstat h4"},
      {"setstat", with(T::Setstat, 7, [](auto& w) { w.string("/s").u32(kAttrPermissions).u32(0600); }),
       "setstat /s {perm=600 }"},
      {"fsetstat", with(T::Fsetstat, 7, [](auto& w) { w.string("h5").u32(kAttrSize).u64(0); }),
       "fsetstat h5 {size=0 }"},
      {"opendir", request(T::Opendir, 7, {"/d"}), "opendir /d"},
      {"readdir", request(T::Readdir, 7, {"h6"}), "readdir h6"},
      {"remove", request(T::Remove, 7, {"/r"}), "remove /r"},
      {"mkdir", with(T::Mkdir, 7, [](auto& w) { w.string("/m").u32(0); }), "mkdir /m {}"},
      {"rmdir", request(T::Rmdir, 7, {"/rd"}), "rmdir /rd"},
      {"realpath", request(T::Realpath, 7, {"."}), "realpath ."},
      {"stat", request(T::Stat, 7, {"/st"}), "stat /st"},
      {"rename", request(T::Rename, 7, {"/old", "/new"}), "rename /old /new"},
      {"readlink", request(T::Readlink, 7, {"/link"}), "readlink /link"},
      {"symlink", request(T::Symlink, 7, {"/link", "/target"}), "symlink /link /target"},
      {"extended", with(T::Extended, 7, [](auto& w) { w.string("statvfs@openssh.com").raw("tail"); }),
       "extended statvfs@openssh.com tail"},
  };
}

class RequestParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RequestParse, CallsItsOperationAndRepliesWithTheId) {
  RecordingHandler handler;
  auto result = serve(handler, GetParam().packet);
  ASSERT_TRUE(result.status.ok()) << result.status.error().alternate();
  EXPECT_EQ(handler.calls, std::vector<std::string>{GetParam().call});
  ASSERT_EQ(result.replies.size(), 1u);
  EXPECT_EQ(read_status(result.replies[0]), status_packet(7, 0, "Ok"));
}

INSTANTIATE_TEST_SUITE_P(AllRequests, RequestParse, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The default of every operation is status 8 with the request's id.
TEST(SftpServer, DefaultHandlerAnswersUnsupportedToEveryRequest) {
  SftpHandler handler;
  wire::Bytes input;
  std::vector<StatusPacket> expected;
  uint32_t id = 100;
  for (const auto& c : parse_cases()) {
    // Same packet with a distinct id: the id is the first body field.
    wire::Bytes p = c.packet;
    ++id;
    wire::put_be32(p.data() + 5, id);
    input.insert(input.end(), p.begin(), p.end());
    expected.push_back(status_packet(id, 8, "Operation unsupported"));
  }
  auto result = serve(handler, input);
  ASSERT_TRUE(result.status.ok());
  std::vector<StatusPacket> got;
  for (const auto& r : result.replies) got.push_back(read_status(r).value_or(StatusPacket{}));
  EXPECT_EQ(got, expected);
}

TEST(SftpServer, InitAnswersVersionThreeWithoutExtensions) {
  RecordingHandler handler;
  auto init = packet(1, [](wire::Writer& w) { w.u32(6).string("posix-rename@openssh.com").string("1"); });
  auto result = serve(handler, init);
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(handler.calls, std::vector<std::string>{"init 6 posix-rename@openssh.com=1"});
  ASSERT_EQ(result.replies.size(), 1u);
  EXPECT_EQ(result.replies[0].type, 2);
  EXPECT_EQ(result.replies[0].body, (wire::Bytes{0, 0, 0, 3}));
}

// Packets that are not requests, and requests that do not parse, are
// answered with status 5; the session goes on with the next packet.
struct BadCase {
  const char* name;
  wire::Bytes packet;
  uint32_t id;
};

class BadMessage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadMessage, AnswersStatusFiveAndGoesOn) {
  RecordingHandler handler;
  auto result = serve(handler, concat({GetParam().packet, request(T::Stat, 9, {"/next"})}));
  ASSERT_TRUE(result.status.ok()) << result.status.error().alternate();
  EXPECT_EQ(handler.calls, std::vector<std::string>{"stat /next"});
  ASSERT_EQ(result.replies.size(), 2u);
  EXPECT_EQ(read_status(result.replies[0]), status_packet(GetParam().id, 5, "Bad message"));
  EXPECT_EQ(read_status(result.replies[1]), status_packet(9, 0, "Ok"));
}

std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  for (uint8_t type : {2, 101, 102, 103, 104, 105, 201})
    cases.push_back({"reply_type", packet(type, [](auto& w) { w.u32(42).u32(0); }), 0});
  cases.push_back({"undefined_type_0", packet(0, [](auto& w) { w.u32(42); }), 0});
  cases.push_back({"undefined_type_21", packet(21, [](auto& w) { w.u32(42); }), 0});
  cases.push_back({"type_without_id", packet(17, [](auto& w) { w.u8(1); }), 0});
  cases.push_back({"open_without_flags", packet(3, [](auto& w) { w.u32(42).string("/a"); }), 42});
  cases.push_back({"open_attrs_cut", packet(3, [](auto& w) { w.u32(42).string("/a").u32(1).u32(kAttrSize).u32(0); }), 42});
  cases.push_back({"attrs_extended_count_too_big",
                   packet(9, [](auto& w) { w.u32(42).string("/a").u32(kAttrExtended).u32(0xffffffff); }), 42});
  cases.push_back({"string_longer_than_packet", packet(17, [](auto& w) { w.u32(42).u32(1000).raw("ab"); }), 42});
  cases.push_back({"read_without_length", packet(5, [](auto& w) { w.u32(42).string("h1").u64(0); }), 42});
  cases.push_back({"stat_bytes_left_over", packet(17, [](auto& w) { w.u32(42).string("/a").u8(0); }), 42});
  cases.push_back({"close_bytes_left_over", packet(4, [](auto& w) { w.u32(42).string("h1").string("h2"); }), 42});
  cases.push_back({"extended_without_name", packet(200, [](auto& w) { w.u32(42); }), 42});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Malformed, BadMessage, ::testing::ValuesIn(bad_cases()), [](const auto& info) {
  return fmt::format("{}_{}", info.param.name, info.index);
});

// Framing faults end the session with an error after answering what came before.
struct FramingCase {
  const char* name;
  wire::Bytes tail;
  const char* error;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, EndsTheSessionWithAnError) {
  RecordingHandler handler;
  auto result = serve(handler, concat({request(T::Stat, 1, {"/a"}), GetParam().tail}));
  ASSERT_FALSE(result.status.ok());
  EXPECT_EQ(fmt::format("{:#}", result.status.error()), GetParam().error);
  EXPECT_EQ(handler.calls, std::vector<std::string>{"stat /a"});
  EXPECT_EQ(result.replies.size(), 1u);
}

wire::Bytes length_only(uint32_t n) {
  wire::Writer w;
  w.u32(n);
  return std::move(w).take();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Framing,
    ::testing::Values(
        FramingCase{"over_long", concat({length_only(kMaxPacketLength + 1), wire::Bytes(64, 0)}),
                    "sftp packet of 262145 bytes is over the limit of 262144 bytes"},
        FramingCase{"huge_length", length_only(0xffffffff),
                    "sftp packet of 4294967295 bytes is over the limit of 262144 bytes"},
        FramingCase{"empty_packet", length_only(0), "sftp packet without a type"},
        FramingCase{"cut_in_length", wire::Bytes{0, 0}, "sftp stream ended inside a packet"},
        FramingCase{"cut_in_body",
                    [] {
                      auto p = request(T::Stat, 2, {"/b"});
                      p.pop_back();
                      return p;
                    }(),
                    "sftp stream ended inside a packet"},
        FramingCase{"malformed_init", packet(1, [](auto& w) { w.u32(3).string("name-without-data"); }),
                    "malformed sftp init"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SftpServer, PacketAtTheLimitIsServed) {
  RecordingHandler handler;
  // type (1) + id (4) + string length (4) + path fills the limit exactly.
  std::string path(kMaxPacketLength - 9, 'p');
  auto result = serve(handler, request(T::Stat, 3, {path}));
  ASSERT_TRUE(result.status.ok()) << result.status.error().alternate();
  ASSERT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(handler.calls[0].size(), 5 + path.size());
}

TEST(SftpServer, ByteByByteDeliveryGivesTheSameReplies) {
  auto input = concat({packet(1, [](auto& w) { w.u32(3); }), request(T::Stat, 1, {"/a"}),
                       request(T::Rename, 2, {"/x", "/y"}), request(T::Close, 3, {"h1"})});
  RecordingHandler whole_handler, split_handler;
  auto whole = serve(whole_handler, input);
  auto split = serve(split_handler, input, 1);
  ASSERT_TRUE(split.status.ok()) << split.status.error().alternate();
  EXPECT_EQ(split_handler.calls, whole_handler.calls);
  EXPECT_EQ(split_handler.calls.size(), 4u);
  ASSERT_EQ(split.replies.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(split.replies[i].body, whole.replies[i].body);
}

// Reply encodings, byte for byte.
TEST(SftpReplies, EncodeWithIdAndLengthPrefix) {
  auto bytes = [](std::initializer_list<int> v) {
    wire::Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
  };
  EXPECT_EQ(encode_reply(0x01020304, StatusReply{StatusCode::Eof}),
            bytes({0, 0, 0, 25, 101, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 3, 'E', 'o', 'f', 0, 0, 0, 5, 'e', 'n', '-', 'U',
                   'S'}));
  EXPECT_EQ(encode_reply(5, HandleReply{"h1"}), bytes({0, 0, 0, 11, 102, 0, 0, 0, 5, 0, 0, 0, 2, 'h', '1'}));
  EXPECT_EQ(encode_reply(5, DataReply{}), bytes({0, 0, 0, 9, 103, 0, 0, 0, 5, 0, 0, 0, 0}));
  Attrs attrs;
  attrs.size = 812;
  attrs.permissions = 0100600;
  EXPECT_EQ(encode_reply(6, AttrsReply{attrs}),
            bytes({0, 0, 0, 21, 105, 0, 0, 0, 6, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 3, 0x2c, 0, 0, 0x81, 0x80}));

  wire::Bytes name = encode_reply(9, NameReply{{NameEntry{"cert.pub", attrs}}});
  wire::Reader r(name);
  ASSERT_EQ(r.u32(), name.size() - 4);
  EXPECT_EQ(r.u8(), 104);
  EXPECT_EQ(r.u32(), 9u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.text(), "cert.pub");
  EXPECT_EQ(r.text(), "-rw------- 0 0 0 812 Jan 01 1970 00:00 cert.pub");
  EXPECT_EQ(read_attrs(r), attrs);
  EXPECT_TRUE(r.empty());
}

TEST(SftpReplies, StatusTexts) {
  const char* texts[] = {"Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  for (uint32_t code = 0; code < 9; ++code) EXPECT_EQ(status_text(StatusCode(code)), texts[code]) << code;
}

struct LongNameCase {
  std::string name;
  std::optional<uint32_t> permissions;
  std::optional<uint64_t> size;
  std::optional<Attrs::Ids> ids;
  std::optional<uint32_t> mtime;
  std::string expected;
};

class LongName : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongName, IsBuiltFromAttributesAndName) {
  const auto& c = GetParam();
  Attrs a;
  a.permissions = c.permissions;
  a.size = c.size;
  a.ids = c.ids;
  if (c.mtime) a.times = Attrs::Times{0, *c.mtime};
  EXPECT_EQ(long_name(c.name, a), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongName,
    ::testing::Values(LongNameCase{"/", 040700, 0, {}, {}, "drwx------ 0 0 0 0 Jan 01 1970 00:00 /"},
                      LongNameCase{"cert.pub", 0100600, 812, {}, {}, "-rw------- 0 0 0 812 Jan 01 1970 00:00 cert.pub"},
                      LongNameCase{"x", 0104755, 1, Attrs::Ids{1000, 50}, 951831900,
                                   "-rwxr-xr-x 0 1000 50 1 Feb 29 2000 13:45 x"},
                      LongNameCase{"all", 0777, 7, {}, 1700000000, "-rwxrwxrwx 0 0 0 7 Nov 14 2023 22:13 all"},
                      LongNameCase{"last", 040000, {}, {}, 4294967295u, "d--------- 0 0 0 0 Feb 07 2106 06:28 last"},
                      LongNameCase{"none", {}, {}, {}, {}, "---------- 0 0 0 0 Jan 01 1970 00:00 none"},
                      LongNameCase{"odd", 0421, 5, {}, 31535999, "-r---w---x 0 0 0 5 Dec 31 1970 23:59 odd"}));

}  // namespace
}  // namespace tovira::sftp
