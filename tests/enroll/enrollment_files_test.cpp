/*
 * Tests the pure helpers that turn a machine's answer into local files and a notice. make_alias
 * takes the hostname's first label, lower-cases it, and keeps only a set of ASCII characters, with
 * "host" as the fallback. valid_until_date names the UTC day of the expiry. enrollment_notice
 * renders the styled text, escaping control characters. build_enrollment combines these with the
 * relay's known-hosts line into three named files and the notice, and find_cert_pub picks the
 * certificate back out of such a file list.
 */
#include <gtest/gtest.h>

#include "enroll/enrollment.hpp"

namespace tovira::enroll {
namespace {

struct AliasCase {
  const char* hostname;
  const char* alias;
};

class AliasTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasTest, FirstLabelLowerCasedAndFiltered) {
  EXPECT_EQ(make_alias(GetParam().hostname), GetParam().alias);
}

// The first label ends at the first dot, and a space is dropped, so "my box.lan" gives "mybox". An
// empty first label, as in ".example.org", or one with no kept character, falls back to "host".
INSTANTIATE_TEST_SUITE_P(
    Table, AliasTest,
    ::testing::Values(AliasCase{"Build-01.example.org", "build-01"}, AliasCase{"my_box", "my_box"},
                      AliasCase{"my box.lan", "mybox"}, AliasCase{"", "host"}, AliasCase{".example.org", "host"},
                      AliasCase{"\xd0\xbc\xd0\xb0\xd1\x88\xd0\xb8\xd0\xbd\xd0\xb0", "host"},  // Cyrillic only
                      AliasCase{"\xe2\x84\xaa" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to k
                      AliasCase{"stra\xc3\x9f" "e", "strae"},      // sharp s is dropped
                      AliasCase{"\xc4\xb0stanbul", "istanbul"},    // I WITH DOT ABOVE leaves i
                      AliasCase{"a\xff" "b.x", "ab"}));            // invalid UTF-8 does not stop it

struct DateCase {
  uint64_t expires_unix;
  const char* date;
};

class DateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTest, UtcDayOfExpiry) { EXPECT_EQ(valid_until_date(GetParam().expires_unix), GetParam().date); }

// 86,399 is the last second of the first day. The largest inputs still give a date: years past
// 9999 are written out in full, with no overflow error.
INSTANTIATE_TEST_SUITE_P(Table, DateTest,
                         ::testing::Values(DateCase{0, "1970-01-01"}, DateCase{86'399, "1970-01-01"},
                                           DateCase{86'400, "1970-01-02"},
                                           DateCase{951'782'400, "2000-02-29"},   // leap day of a 400-year
                                           DateCase{4'107'542'400, "2100-03-01"},  // 2100 has no Feb 29
                                           DateCase{1'798'761'599, "2026-12-31"},
                                           DateCase{253'402'300'799, "9999-12-31"},
                                           DateCase{253'402'300'800, "10000-01-01"},
                                           DateCase{UINT64_MAX, "584554051223-11-09"}));

TEST(EnrollmentNotice, ExactBytes) {
  const std::string bar = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";
  const std::string expected =
      "\n" +
      bar + "\x1b[1;38;5;208mtovira\x1b[0m  \x1b[1;32m\xe2\x9c\x93\x1b[0m \x1b[1menrolled on Box.lan\x1b[0m\n" +
      bar + "\x1b[2mkey k1  \xc2\xb7  read-only  \xc2\xb7  valid until 2027-01-02\x1b[0m\n" +
      bar + "\n" +
      bar + "\x1b[1m1\x1b[0m  \x1b[2monce per client, put `Include ~/.ssh/tovira/*/config` at the top of ~/.ssh/config:\x1b[0m\n" +
      bar + "\n" +
      bar + "       \x1b[1msed -i.bak $'1i\\\\\\nInclude ~/.ssh/tovira/*/config' ~/.ssh/config\x1b[0m\n" +
      bar + "\n" +
      bar + "    \x1b[2m(no ~/.ssh/config yet?  echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config)\x1b[0m\n" +
      bar + "\n" +
      bar + "\x1b[1m2\x1b[0m  \x1b[2mconnect (or use it as an iTerm2 profile command):\x1b[0m\n" +
      bar + "\n" +
      bar + "       \x1b[1mssh box.tovira\x1b[0m\n" +
      bar + "\n" +
      "\n";
  // The arguments are hostname, alias, key id, role text and date. The alias appears in the notice
  // as "ssh box.tovira", and the notice is compared byte for byte, styles included.
  EXPECT_EQ(enrollment_notice("Box.lan", "box", "k1", "read-only", "2027-01-02"), expected);
  // The sed command of line 7 is 64 characters.
  EXPECT_EQ(std::string_view("sed -i.bak $'1i\\\\\\nInclude ~/.ssh/tovira/*/config' ~/.ssh/config").size(), 64u);
}

TEST(EnrollmentNotice, MachineTextsWithoutControls) {
  const std::string n = enrollment_notice("Box\x1b]0;owned\x07\r.lan", "box", "k1\x1b[2J\xc2\x9b" "1m\x7f", "read-only",
                                          "2027-01-02");
  EXPECT_NE(n.find("\x1b[1menrolled on Box\\x1b]0;owned\\x07\\x0d.lan\x1b[0m\n"), std::string::npos) << n;
  EXPECT_NE(n.find("\x1b[2mkey k1\\x1b[2J\\u{9b}1m\\x7f  \xc2\xb7"), std::string::npos) << n;
  // The relay's own styles are all that is left of ESC.
  EXPECT_EQ(n, enrollment_notice("Box\\x1b]0;owned\\x07\\x0d.lan", "box", "k1\\x1b[2J\\u{9b}1m\\x7f", "read-only",
                                 "2027-01-02"));
}

TEST(BuildEnrollment, FilesAndNotice) {
  proto::SshEnrollment answer;
  answer.hostname = "Build-01.example.org";
  answer.key_id = "alice@laptop";
  answer.role = proto::Role::ReadWrite;
  // Two days and 5 seconds after 1970-01-01 falls on 1970-01-03.
  answer.expires_unix = 86'400 * 2 + 5;
  answer.certificate = "\n\n ssh-ed25519-cert-v01@openssh.com AAAA alice\r\n";
  answer.known_hosts = "";
  answer.ssh_config = "Host build-01.tovira\n  HostName x";
  answer.endpoint_id = "ignored";

  // The relay line is trimmed of its leading spaces and trailing newline, and endpoint_id appears
  // in none of the files.
  Enrollment e = build_enrollment(answer, "  [relay]:2222 ssh-ed25519 BBBB\n");
  EXPECT_EQ(e.name, "build-01");
  ASSERT_EQ(e.files.size(), 3u);
  // The certificate loses its leading blank lines, its spaces and its CR, and ends in exactly one
  // newline.
  EXPECT_EQ(e.files[0], (EnrollmentFile{"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAA alice\n"}));
  // An empty known_hosts from the machine still leaves an empty line before the relay's line.
  EXPECT_EQ(e.files[1], (EnrollmentFile{"known_hosts", "\n[relay]:2222 ssh-ed25519 BBBB\n"}));
  EXPECT_EQ(e.files[2], (EnrollmentFile{"config", "Host build-01.tovira\n  HostName x\n"}));
  // ReadWrite is shown as "read/write", and the alias comes from the answer's hostname.
  EXPECT_EQ(e.notice, enrollment_notice("Build-01.example.org", "build-01", "alice@laptop", "read/write", "1970-01-03"));
}

TEST(BuildEnrollment, ConfigEndingsAndMachineLinesFirst) {
  proto::SshEnrollment answer;
  answer.role = proto::Role::ReadOnly;
  answer.known_hosts = " id1 ssh-ed25519 AAAA\nid1 ssh-rsa BBBB \n";
  answer.ssh_config = "";
  Enrollment e = build_enrollment(answer, "relay ssh-ed25519 CCCC");
  EXPECT_EQ(e.name, "host");
  // The machine's lines are trimmed and come first, and the relay line is added last with a
  // newline.
  EXPECT_EQ(e.files[1].second, "id1 ssh-ed25519 AAAA\nid1 ssh-rsa BBBB\nrelay ssh-ed25519 CCCC\n");
  // An empty config becomes a single newline; a config that already ends in a newline gets no
  // second one.
  EXPECT_EQ(e.files[2].second, "\n");
  EXPECT_NE(e.notice.find("read-only"), std::string::npos);

  answer.ssh_config = "Host x\n";
  EXPECT_EQ(build_enrollment(answer, "r").files[2].second, "Host x\n");
}

TEST(FindCertPub, FirstEntryOrEmpty) {
  // Names must match exactly, the first "cert.pub" wins, and an empty string means none was found.
  EXPECT_EQ(find_cert_pub({{"config", "c"}, {"known_hosts", "k"}}), "");
  EXPECT_EQ(find_cert_pub({{"config", "c"}, {"cert.pub", "first"}, {"cert.pub", "second"}}), "first");
  EXPECT_EQ(find_cert_pub({{"cert.pub ", "padded"}}), "");
}

}  // namespace
}  // namespace tovira::enroll
