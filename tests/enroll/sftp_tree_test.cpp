/*
 * Drives EnrollSftpHandler, a read-only SFTP tree served for enrollment tokens, through two fakes.
 * FakeFetch answers enrollment lookups from one fixed token and counts them per token.
 * FakeNoticeWriter records the notice the handler writes and can take short writes, fail, or take
 * nothing. The EnrollTree fixture builds one handler per test over both fakes and wraps each
 * request in run(), so tests read as a sequence of synchronous replies. Table-driven cases cover
 * stat, realpath, open flags and reads, the notice tests check when the notice is written, and the
 * last test sends raw packets through serve_sftp.
 */
#include "enroll/sftp_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/log.hpp"
#include "sftp/support.hpp"

namespace tovira::enroll {
namespace {

using namespace sftp;
using sftp::testing::run;

// The only token FakeFetch answers with an enrollment.
const std::string kToken = "tovira" + std::string(40, 'a');    // enrolls
// Same shape as kToken, but FakeFetch fails for any token other than kToken, so this one drives
// the refused path.
const std::string kRefused = "tovira" + std::string(40, 'b');  // the machine refuses

// The three files are 10, 21 and 9 bytes, the sizes the stat, realpath and readdir cases expect.
// The notice is 16 bytes, and the short-write test relies on that length.
Enrollment test_enrollment() {
  return Enrollment{"box",
                    {{"cert.pub", "0123456789"}, {"known_hosts", "box ssh-ed25519 AAAA\n"}, {"config", "Host box\n"}},
                    "\nnotice for box\n"};
}

// Stands in for the connection's cache: answers from a table, counts calls.
struct FakeFetch {
  // Lookups per token, so a test can check whether a request reached the lookup at all.
  std::map<std::string, int> calls;
  // The lambda captures this, so the FakeFetch must outlive the handler. In the fixture it is
  // declared, and so constructed, before the handler.
  FetchEnrollment function() {
    return [this](std::string token) -> boost::asio::awaitable<Result<Enrollment>> {
      ++calls[token];
      if (token == kToken) co_return test_enrollment();
      // Every other token fails with a wrapped error, and the logging test matches its text as
      // "machine refused: credential unknown".
      co_return Error("credential unknown").context("machine refused");
    };
  }
  // Sums over all tokens, because tests assert the total number of lookups.
  int total() const {
    int n = 0;
    for (const auto& [token, count] : calls) n += count;
    return n;
  }
};

// Takes at most `per_write` bytes per call; fails every call from
// `fail_from` on; `take_nothing` answers 0 bytes taken.
struct FakeNoticeWriter : NoticeWriter {
  std::string written;
  size_t per_write = std::numeric_limits<size_t>::max();
  int calls = 0;
  int fail_from = std::numeric_limits<int>::max();
  bool take_nothing = false;
  int flushes = 0;

  // calls also counts failing calls, since the post-increment runs before the comparison. With
  // fail_from = 1 the first call succeeds and the second fails.
  boost::asio::awaitable<Result<size_t>> write(wire::ByteView bytes) override {
    if (calls++ >= fail_from) co_return Error("channel closed");
    // Reporting zero bytes taken lets a test check that the caller stops instead of looping.
    if (take_nothing) co_return size_t{0};
    // Short write: with per_write = 3, the 16-byte notice needs six calls.
    size_t n = std::min(per_write, bytes.size());
    written += wire::as_text(bytes.subspan(0, n));
    co_return n;
  }
  // Counts every flush. Once a test lowers fail_from below its maximum, every flush fails, however
  // many writes came first.
  boost::asio::awaitable<Status> flush() override {
    ++flushes;
    co_return fail_from < std::numeric_limits<int>::max() ? Status(Error("flush failed")) : ok_status();
  }
};

// Member order matters: fetch and notice are constructed before the handler that is built from
// them.
class EnrollTree : public ::testing::Test {
 protected:
  FakeFetch fetch;
  FakeNoticeWriter notice;
  EnrollSftpHandler handler{fetch.function(), notice};

  // Each wrapper builds the request type and runs the handler's coroutine to completion with
  // run().
  Reply stat(std::string path) { return run(handler.stat(PathRequest{std::move(path)})); }
  Reply lstat(std::string path) { return run(handler.lstat(PathRequest{std::move(path)})); }
  Reply realpath(std::string path) { return run(handler.realpath(PathRequest{std::move(path)})); }
  Reply opendir(std::string path) { return run(handler.opendir(PathRequest{std::move(path)})); }
  // Flags default to plain reading; EnrollTreeOpenFlags passes other combinations.
  Reply open(std::string path, uint32_t flags = kOpenRead) {
    return run(handler.open(OpenRequest{std::move(path), flags, {}}));
  }
  Reply read(std::string handle, uint64_t offset, uint32_t length) {
    return run(handler.read(ReadRequest{std::move(handle), offset, length}));
  }
  Reply readdir(std::string handle) { return run(handler.readdir(HandleRequest{std::move(handle)})); }
  Reply fstat(std::string handle) { return run(handler.fstat(HandleRequest{std::move(handle)})); }
  Reply close(std::string handle) { return run(handler.close(HandleRequest{std::move(handle)})); }

  // Opens a file, reads it whole in one request and closes it.
  void fetch_file(const std::string& file) {
    Reply h = open("/" + kToken + "/" + file);
    ASSERT_TRUE(std::holds_alternative<HandleReply>(h));
    const std::string& name = std::get<HandleReply>(h).handle;
    // 1 << 20 bytes is far more than any of the three files hold, so this one read reaches the
    // file's end.
    ASSERT_TRUE(std::holds_alternative<DataReply>(read(name, 0, 1 << 20)));
    ASSERT_EQ(close(name), Reply(StatusReply{StatusCode::Ok}));
  }
};

// Shorthands that build expected Reply values for direct EXPECT_EQ comparison.
Reply status(StatusCode code) { return StatusReply{code}; }
Reply dir_attrs() { return AttrsReply{tree_directory_attrs()}; }
Reply file_attrs(uint64_t size) { return AttrsReply{tree_file_attrs(size)}; }
Reply handle(std::string name) { return HandleReply{std::move(name)}; }
Reply data(std::string_view bytes) { return DataReply{wire::Bytes(bytes.begin(), bytes.end())}; }

// Pins the exact permission values and sizes. Neither kind carries ids, times or extended
// attributes, which is why the long names in the realpath cases show zeros and the epoch.
TEST(EnrollTreeAttrs, DirectoryAndFileModes) {
  EXPECT_EQ(tree_directory_attrs().permissions, 16832u);
  EXPECT_EQ(tree_directory_attrs().size, 0u);
  EXPECT_EQ(tree_file_attrs(812).permissions, 33152u);
  EXPECT_EQ(tree_file_attrs(812).size, 812u);
  for (const Attrs& a : {tree_directory_attrs(), tree_file_attrs(1)}) {
    EXPECT_FALSE(a.ids);
    EXPECT_FALSE(a.times);
    EXPECT_TRUE(a.extended.empty());
  }
}

// One row: a path, the reply expected from both stat and lstat, and the number of lookups a single
// such call makes.
struct StatCase {
  std::string path;
  Reply reply;
  int fetches;
};

class EnrollTreeStat : public EnrollTree, public ::testing::WithParamInterface<StatCase> {};

TEST_P(EnrollTreeStat, StatAndLstatAnswer) {
  EXPECT_EQ(stat(GetParam().path), GetParam().reply);
  EXPECT_EQ(lstat(GetParam().path), GetParam().reply);
  // Both stat and lstat run, so the expected count doubles: a token path costs 2 lookups, the root
  // none.
  EXPECT_EQ(fetch.total(), 2 * GetParam().fetches);
}

// Surrounding blanks (Unicode spaces included) and double quotes are trimmed, but "//" and "/."
// are not the root. A lookup happens only when the first component is a token. "/cert.pub/x" is
// refused before any lookup, while "CERT.PUB" is refused after one, so file names are matched
// case-sensitively against the fetched enrollment.
INSTANTIATE_TEST_SUITE_P(
    Paths, EnrollTreeStat,
    ::testing::Values(
        // The root, with blanks and double quotes around it.
        StatCase{"", dir_attrs(), 0}, StatCase{"   ", dir_attrs(), 0}, StatCase{"\t.\n", dir_attrs(), 0},
        StatCase{"/", dir_attrs(), 0}, StatCase{"./", dir_attrs(), 0}, StatCase{"\"\"/\"", dir_attrs(), 0},
        StatCase{"\xe2\x80\x83./\xc2\xa0", dir_attrs(), 0},
        // Look like the root, but are not: no such file, nothing fetched.
        StatCase{"//", status(StatusCode::NoSuchFile), 0}, StatCase{"/.", status(StatusCode::NoSuchFile), 0},
        StatCase{"..", status(StatusCode::NoSuchFile), 0}, StatCase{"/etc/passwd", status(StatusCode::NoSuchFile), 0},
        // A token and its files.
        StatCase{"/" + kToken, dir_attrs(), 1}, StatCase{kToken + "/", dir_attrs(), 1},
        StatCase{"./" + kToken + "/", dir_attrs(), 1}, StatCase{"\"/" + kToken + "\"", dir_attrs(), 1},
        StatCase{"/" + kToken + "/cert.pub", file_attrs(10), 1},
        StatCase{kToken + "/known_hosts", file_attrs(21), 1}, StatCase{"/" + kToken + "/config", file_attrs(9), 1},
        StatCase{"/" + kToken + "/other", status(StatusCode::NoSuchFile), 1},
        StatCase{"/" + kToken + "/CERT.PUB", status(StatusCode::NoSuchFile), 1},
        StatCase{"/" + kToken + "/cert.pub/x", status(StatusCode::NoSuchFile), 0},
        // A token whose enrollment fails.
        StatCase{"/" + kRefused, status(StatusCode::PermissionDenied), 1},
        StatCase{"/" + kRefused + "/cert.pub", status(StatusCode::PermissionDenied), 1}));

// An empty name marks a row whose reply must be a bare status carrying code.
struct RealpathCase {
  std::string path;
  std::string name;  // empty: a status answer
  std::string long_name;
  StatusCode code = StatusCode::Ok;
};

class EnrollTreeRealpath : public EnrollTree, public ::testing::WithParamInterface<RealpathCase> {};

// A status row must match exactly. Otherwise the reply must hold exactly one entry, and its
// long_name rendering is compared as text.
TEST_P(EnrollTreeRealpath, NormalisesOrRefuses) {
  const auto& c = GetParam();
  Reply reply = realpath(c.path);
  if (c.name.empty()) {
    EXPECT_EQ(reply, status(c.code));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<NameReply>(reply));
  const auto& entries = std::get<NameReply>(reply).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, c.name);
  EXPECT_EQ(long_name(entries[0].name, entries[0].attrs), c.long_name);
}

// "." and "" both resolve to "/", and token paths lose their "./" prefix and trailing slash. A
// missing file, a root look-alike or a refused token answers with a status instead of a name.
INSTANTIATE_TEST_SUITE_P(
    Paths, EnrollTreeRealpath,
    ::testing::Values(
        RealpathCase{".", "/", "drwx------ 0 0 0 0 Jan 01 1970 00:00 /"},
        RealpathCase{"", "/", "drwx------ 0 0 0 0 Jan 01 1970 00:00 /"},
        RealpathCase{"./" + kToken + "/", "/" + kToken, "drwx------ 0 0 0 0 Jan 01 1970 00:00 /" + kToken},
        RealpathCase{kToken + "/cert.pub", "/" + kToken + "/cert.pub",
                     "-rw------- 0 0 0 10 Jan 01 1970 00:00 /" + kToken + "/cert.pub"},
        RealpathCase{"/" + kToken + "/nope", "", "", StatusCode::NoSuchFile},
        RealpathCase{"//", "", "", StatusCode::NoSuchFile},
        RealpathCase{"/" + kRefused, "", "", StatusCode::PermissionDenied}));

struct OpenCase {
  uint32_t flags;
  Reply reply;
};

class EnrollTreeOpenFlags : public EnrollTree, public ::testing::WithParamInterface<OpenCase> {};

// A writing flag must be refused before any lookup, so total() is 0 for refused rows and 1 for
// accepted ones.
TEST_P(EnrollTreeOpenFlags, RefusesEveryWritingFlagBeforeTheLookUp) {
  EXPECT_EQ(open("/" + kToken + "/config", GetParam().flags), GetParam().reply);
  bool refused = GetParam().reply == status(StatusCode::PermissionDenied);
  EXPECT_EQ(fetch.total(), refused ? 0 : 1);
}

// Exclusive or zero flags count as reading. Each accepted row gets h1 because every row runs on a
// fresh fixture.
INSTANTIATE_TEST_SUITE_P(Flags, EnrollTreeOpenFlags,
                         ::testing::Values(OpenCase{kOpenRead, handle("h1")},
                                           OpenCase{kOpenRead | kOpenExclusive, handle("h1")},
                                           OpenCase{0, handle("h1")},
                                           OpenCase{kOpenRead | kOpenCreate, status(StatusCode::PermissionDenied)},
                                           OpenCase{kOpenWrite, status(StatusCode::PermissionDenied)},
                                           OpenCase{kOpenRead | kOpenAppend, status(StatusCode::PermissionDenied)},
                                           OpenCase{kOpenRead | kOpenTruncate, status(StatusCode::PermissionDenied)}));

// A directory, an unknown name or the root answers no-such-file to open. Only the refused token
// answers permission-denied.
TEST_F(EnrollTree, OpenOfWhatIsNoFile) {
  EXPECT_EQ(open("/" + kToken), status(StatusCode::NoSuchFile));
  EXPECT_EQ(open("/" + kToken + "/missing"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(open("/etc/passwd"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(open("/"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(open("/" + kRefused + "/cert.pub"), status(StatusCode::PermissionDenied));
}

// open and opendir share one counter for handle names. Closing does not free a number, a refused
// request takes none, and close answers Ok even for a handle that is unknown or already closed.
TEST_F(EnrollTree, HandleNamesCountUpAcrossOpenAndOpendir) {
  EXPECT_EQ(opendir("/" + kToken), handle("h1"));
  EXPECT_EQ(open("/" + kToken + "/cert.pub"), handle("h2"));
  EXPECT_EQ(close("h1"), status(StatusCode::Ok));
  EXPECT_EQ(open("/" + kToken + "/config"), handle("h3"));
  // A refused request takes no number.
  EXPECT_EQ(open("/" + kToken + "/nope"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(opendir("/" + kToken), handle("h4"));
  EXPECT_EQ(close("h1"), status(StatusCode::Ok));
  EXPECT_EQ(close("h99"), status(StatusCode::Ok));
  // h1 really is gone, even though closing it a second time reported Ok.
  EXPECT_EQ(fstat("h1"), status(StatusCode::NoSuchFile));
}

struct ReadCase {
  uint64_t offset;
  uint32_t length;
  Reply reply;
};

class EnrollTreeRead : public EnrollTree, public ::testing::WithParamInterface<ReadCase> {};

// cert.pub holds "0123456789", and each row reads it through a fresh h1.
TEST_P(EnrollTreeRead, OfATenByteFile) {
  ASSERT_EQ(open("/" + kToken + "/cert.pub"), handle("h1"));
  EXPECT_EQ(read("h1", GetParam().offset, GetParam().length), GetParam().reply);
}

// Extreme values used to check that reads near the type limits still clamp or answer Eof.
constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxLength = std::numeric_limits<uint32_t>::max();

// Reads are clamped to the file's end: offset 5 with the largest length yields "56789". An offset
// of 10 or more answers Eof even with length 0, while a zero-length read inside the file answers
// empty data.
INSTANTIATE_TEST_SUITE_P(Offsets, EnrollTreeRead,
                         ::testing::Values(ReadCase{0, 4, data("0123")}, ReadCase{4, 6, data("456789")},
                                           ReadCase{0, 32768, data("0123456789")}, ReadCase{9, 1, data("9")},
                                           ReadCase{3, 0, data("")}, ReadCase{5, kMaxLength, data("56789")},
                                           ReadCase{10, 1, status(StatusCode::Eof)},
                                           ReadCase{10, 0, status(StatusCode::Eof)},
                                           ReadCase{11, 5, status(StatusCode::Eof)},
                                           ReadCase{kMaxOffset, kMaxLength, status(StatusCode::Eof)}));

// Which reads of cert.pub count as reading it to its end: the notice comes
// at its close only when they do (the other two files are read whole).
struct ReadToEndCase {
  // Used as the generated test name.
  const char* name;
  std::vector<std::pair<uint64_t, uint32_t>> reads;
  // Whether the notice is expected at cert.pub's close.
  bool counts;
};

class EnrollTreeReadToEnd : public EnrollTree, public ::testing::WithParamInterface<ReadToEndCase> {};

// known_hosts and config are fetched whole first, taking h1 and h2. cert.pub then gets h3 and is
// the last file whose close can complete the set.
TEST_P(EnrollTreeReadToEnd, DecidesTheNotice) {
  fetch_file("known_hosts");
  fetch_file("config");
  ASSERT_EQ(open("/" + kToken + "/cert.pub"), handle("h3"));
  for (auto [offset, length] : GetParam().reads) (void)read("h3", offset, length);
  // Reads alone never write the notice; it is only written at a close.
  EXPECT_EQ(notice.written, "");
  EXPECT_EQ(close("h3"), status(StatusCode::Ok));
  EXPECT_EQ(notice.written, GetParam().counts ? test_enrollment().notice : "");
}

// What counts is reaching the end, not reading every byte: {6, 4} counts on its own, as does a
// read at or past byte 10 that answers Eof. A read stopping one byte short does not count, and
// neither does a zero-length read.
INSTANTIATE_TEST_SUITE_P(
    Reads, EnrollTreeReadToEnd,
    ::testing::Values(ReadToEndCase{"none", {}, false}, ReadToEndCase{"first_part", {{0, 4}}, false},
                      ReadToEndCase{"one_short", {{0, 9}}, false}, ReadToEndCase{"empty_read", {{3, 0}}, false},
                      ReadToEndCase{"in_two_parts", {{0, 4}, {4, 6}}, true},
                      ReadToEndCase{"whole", {{0, 10}}, true}, ReadToEndCase{"only_the_tail", {{6, 4}}, true},
                      ReadToEndCase{"at_the_end", {{10, 1}}, true},
                      ReadToEndCase{"far_past_the_end", {{kMaxOffset, kMaxLength}}, true},
                      ReadToEndCase{"end_then_start", {{0, 10}, {0, 1}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice needs each of the three files read to its end and closed, in any order. A repeated or
// partial read adds nothing, and a second full set in the same session writes nothing more.
TEST_F(EnrollTree, NoticeOnceAtTheLastCloseInAnyOrder) {
  fetch_file("config");
  fetch_file("cert.pub");
  EXPECT_EQ(notice.written, "");
  // Reading a file twice, or reading it partly, does not complete the set.
  fetch_file("config");
  ASSERT_EQ(open("/" + kToken + "/known_hosts"), handle("h4"));
  ASSERT_EQ(read("h4", 0, 3), data("box"));
  ASSERT_EQ(close("h4"), status(StatusCode::Ok));
  EXPECT_EQ(notice.written, "");
  fetch_file("known_hosts");
  EXPECT_EQ(notice.written, test_enrollment().notice);
  // A single flush follows the notice's writes.
  EXPECT_EQ(notice.flushes, 1);
  // Everything again in the same session: nothing more.
  fetch_file("cert.pub");
  fetch_file("known_hosts");
  fetch_file("config");
  EXPECT_EQ(notice.written, test_enrollment().notice);
  EXPECT_EQ(notice.flushes, 1);
}

// With 3 bytes per write, the 16-byte notice takes (16 + 2) / 3 = 6 calls and still arrives whole.
TEST_F(EnrollTree, NoticeIsWrittenWholeThroughShortWrites) {
  notice.per_write = 3;
  for (const char* f : {"cert.pub", "known_hosts", "config"}) fetch_file(f);
  EXPECT_EQ(notice.written, test_enrollment().notice);
  EXPECT_EQ(notice.calls, int((test_enrollment().notice.size() + 2) / 3));
}

// The first write takes the 2 bytes "\nn" and the second fails. The handler then stops, still
// flushes once, and later closes make no further write calls.
TEST_F(EnrollTree, NoticeWriteFailuresAreIgnoredAndNotRetried) {
  notice.per_write = 2;
  notice.fail_from = 1;
  for (const char* f : {"cert.pub", "known_hosts", "config"}) fetch_file(f);  // each close answers Ok
  EXPECT_EQ(notice.written, "\nn");
  EXPECT_EQ(notice.calls, 2);
  EXPECT_EQ(notice.flushes, 1);
  fetch_file("config");
  EXPECT_EQ(notice.calls, 2);
}

// A write that takes zero bytes ends the writing after one call instead of looping, and the flush
// still happens.
TEST_F(EnrollTree, NoticeWriteTakingNothingStops) {
  notice.take_nothing = true;
  for (const char* f : {"cert.pub", "known_hosts", "config"}) fetch_file(f);
  EXPECT_EQ(notice.calls, 1);
  EXPECT_EQ(notice.flushes, 1);
}

// Listing the root, even written quoted as "./", is refused. A file is not a directory, and a
// refused token is denied.
TEST_F(EnrollTree, DirectoryListingAndHandleKinds) {
  EXPECT_EQ(opendir("/"), status(StatusCode::PermissionDenied));
  EXPECT_EQ(opendir(" \"./\" "), status(StatusCode::PermissionDenied));
  EXPECT_EQ(opendir("/" + kToken + "/cert.pub"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(opendir("/" + kRefused), status(StatusCode::PermissionDenied));
  EXPECT_EQ(opendir("/nothing"), status(StatusCode::NoSuchFile));

  ASSERT_EQ(opendir("/" + kToken), handle("h1"));
  ASSERT_EQ(open("/" + kToken + "/config"), handle("h2"));
  // The listing comes in one batch, in the fixed order cert.pub, known_hosts, config, with each
  // file's size.
  EXPECT_EQ(readdir("h1"), Reply(NameReply{{NameEntry{"cert.pub", tree_file_attrs(10)},
                                            NameEntry{"known_hosts", tree_file_attrs(21)},
                                            NameEntry{"config", tree_file_attrs(9)}}}));
  // The listing has already been given, so a second readdir on the same handle answers Eof.
  EXPECT_EQ(readdir("h1"), status(StatusCode::Eof));
  // Handles keep their kind: readdir on a file handle, read on a directory handle, or any use of
  // an unknown handle answers no-such-file.
  EXPECT_EQ(readdir("h2"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(readdir("h3"), status(StatusCode::NoSuchFile));
  EXPECT_EQ(read("h1", 0, 10), status(StatusCode::NoSuchFile));
  EXPECT_EQ(read("h3", 0, 10), status(StatusCode::NoSuchFile));
  EXPECT_EQ(fstat("h1"), dir_attrs());
  EXPECT_EQ(fstat("h2"), file_attrs(9));
  EXPECT_EQ(fstat("h3"), status(StatusCode::NoSuchFile));
  // A listed directory closed and opened again lists again.
  EXPECT_EQ(close("h1"), status(StatusCode::Ok));
  // h1 and h2 were issued above, so the next handle is h3. The new directory handle starts its
  // listing afresh.
  ASSERT_EQ(opendir("/" + kToken), handle("h3"));
  EXPECT_TRUE(std::holds_alternative<NameReply>(readdir("h3")));
}

// Every modifying request answers unsupported, and none of them looks up a token.
TEST_F(EnrollTree, ModifyingRequestsAreUnsupported) {
  const std::string file = "/" + kToken + "/cert.pub";
  EXPECT_EQ(run(handler.rename(RenameRequest{file, file + "2"})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(run(handler.remove(PathRequest{file})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(run(handler.mkdir(SetstatRequest{"/" + kToken + "/d", {}})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(run(handler.write(WriteRequest{"h1", 0, {1}})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(run(handler.setstat(SetstatRequest{file, {}})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(run(handler.symlink(SymlinkRequest{file, "/x"})), status(StatusCode::OpUnsupported));
  EXPECT_EQ(fetch.total(), 0);
}

// A refused enrollment answers status 3 to every request and logs the
// failure each time; paths that name no token log nothing.
TEST_F(EnrollTree, RefusedTokenLogsEveryTime) {
  // Colour is turned off so the captured output can be matched against a plain text line.
  log::Options options;
  options.color = false;
  log::init(options);
  ::testing::internal::CaptureStdout();
  const std::string dir = "/" + kRefused;
  // The first five requests name the refused token. The last two name no token, so they must
  // neither look anything up nor log.
  std::vector<Reply> replies = {stat(dir), lstat(dir + "/cert.pub"), open(dir + "/config"), opendir(dir),
                                realpath(dir), stat("/etc/passwd"), open("/")};
  // Flushed before reading the capture, so every log line is present.
  log::flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(replies[i], status(StatusCode::PermissionDenied)) << i;
  EXPECT_EQ(replies[5], status(StatusCode::NoSuchFile));
  EXPECT_EQ(replies[6], status(StatusCode::NoSuchFile));
  const std::string line = "WARN tovira_relay::sftp: sftp enrollment failed: machine refused: credential unknown\n";
  size_t count = 0;
  // Searching again from one past each match counts every occurrence of the line once.
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 5u) << out;
  // Exactly five lines in all, so nothing else was logged, including for the two paths without a
  // token.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
}

// The whole session through the server, as a client sees it.
TEST_F(EnrollTree, SessionOverTheServer) {
  using sftp::testing::packet;
  using sftp::testing::request;
  using T = PacketType;
  // A type-1 packet carrying 3, which the server answers with Version, then five requests with ids
  // 1 to 5. Last comes a status packet sent by the client, which the server answers as a bad
  // message.
  auto input = sftp::testing::concat({
      packet(1, [](auto& w) { w.u32(3); }),
      request(T::Realpath, 1, {"."}),
      request(T::Opendir, 2, {"/" + kToken}),
      request(T::Readdir, 3, {"h1"}),
      request(T::Readdir, 4, {"h1"}),
      request(T::Rename, 5, {"/a", "/b"}),
      packet(static_cast<uint8_t>(T::Status), [](auto& w) { w.u32(6).u32(0).string("").string(""); }),
  });
  sftp::testing::MemoryStream stream(input, 7);
  // serve_sftp must finish ok once the input is used up, with one reply per input packet.
  ASSERT_TRUE(run(serve_sftp(stream, handler)).ok());
  auto replies = sftp::testing::split_replies(stream.output);
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0].type, uint8_t(T::Version));

  // encode_reply output starts with a 4-byte length and the type byte, which split_replies leaves
  // out of the body, so those 5 bytes are dropped before comparing.
  wire::Bytes expected_realpath = encode_reply(1, NameReply{{NameEntry{"/", tree_directory_attrs()}}});
  EXPECT_EQ(replies[1].body, wire::Bytes(expected_realpath.begin() + 5, expected_realpath.end()));
  wire::Reader name(expected_realpath);
  // Skips length, type, request id and entry count, then the file name, to reach the long name.
  name.raw(4 + 1 + 4 + 4);
  (void)name.text();
  EXPECT_EQ(name.text(), "drwx------ 0 0 0 0 Jan 01 1970 00:00 /");

  EXPECT_EQ(replies[2].type, uint8_t(T::Handle));
  EXPECT_EQ(replies[3].type, uint8_t(T::Name));
  using sftp::testing::StatusPacket;
  // Each status carries its request id: the second readdir gets Eof and the rename gets
  // unsupported.
  EXPECT_EQ(sftp::testing::read_status(replies[4]), (StatusPacket{4, 1, "Eof", "en-US"}));
  EXPECT_EQ(sftp::testing::read_status(replies[5]), (StatusPacket{5, 8, "Operation unsupported", "en-US"}));
  // The stray status packet is answered with Bad message under id 0.
  EXPECT_EQ(sftp::testing::read_status(replies[6]), (StatusPacket{0, 5, "Bad message", "en-US"}));
}

}  // namespace
}  // namespace tovira::enroll
