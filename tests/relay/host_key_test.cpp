#include "relay/host_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovira::relay {
namespace {

struct NameCase {
  std::string public_name;
  std::string line;  // with the key text "K"
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << "'" << c.public_name << "'"; }

class KnownHostsLine : public ::testing::TestWithParam<NameCase> {};

TEST_P(KnownHostsLine, FromPublicName) {
  PublicName n = split_public_name(GetParam().public_name);
  EXPECT_EQ(make_known_hosts_line(n.host, n.port, "K"), GetParam().line) << GetParam().public_name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHostsLine,
    ::testing::Values(NameCase{"relayhost:2222", "[relayhost]:2222 K"}, NameCase{"relayhost", "relayhost K"},
                      NameCase{"relayhost:22", "relayhost K"}, NameCase{"relayhost:022", "relayhost K"},
                      NameCase{"relayhost:65535", "[relayhost]:65535 K"},
                      NameCase{"relayhost:65536", "relayhost K"},
                      NameCase{"relayhost:99999999999999999999999", "relayhost K"},
                      NameCase{"relayhost:", "relayhost: K"}, NameCase{"relayhost:22x", "relayhost:22x K"},
                      NameCase{"relayhost:+22", "relayhost:+22 K"}, NameCase{"[::1]:2222", "[::1]:2222 K"},
                      NameCase{"[::1]:22", "::1 K"}, NameCase{"[::1]", "::1 K"},
                      NameCase{"[2001:db8::7]:57171", "[2001:db8::7]:57171 K"}, NameCase{"[::1]:", "[::1]: K"},
                      NameCase{"::1", "[:]:1 K"}, NameCase{":2222", "[]:2222 K"},
                      NameCase{"relayhost:0", "[relayhost]:0 K"}, NameCase{"", " K"}));

class HostKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-key-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path key_path() const { return dir_ / "host_ed25519"; }
  void write_file(const std::string& text) { std::ofstream(key_path(), std::ios::binary) << text; }
  std::filesystem::path dir_;
};

TEST_F(HostKeyFile, MadeOnceWithMode0600AndKept) {
  auto first = load_or_create_host_key(dir_);
  ASSERT_TRUE(first.ok()) << first.error().alternate();
  EXPECT_EQ(first->type(), keys::KeyType::Ed25519);
  EXPECT_EQ(first->comment(), "tovira-relay");
  struct stat st;
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = load_or_create_host_key(dir_);
  ASSERT_TRUE(second.ok()) << second.error().alternate();
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(second->comment(), "tovira-relay");
}

TEST_F(HostKeyFile, ExistingFileWithLooseModeIsReadNotRewritten) {
  auto made = load_or_create_host_key(dir_);
  ASSERT_TRUE(made.ok()) << made.error().alternate();
  ASSERT_EQ(::chmod(key_path().c_str(), 0644), 0);
  auto loaded = load_or_create_host_key(dir_);
  ASSERT_TRUE(loaded.ok());
  struct stat st;
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

struct BadFileCase {
  std::string name;
  std::string content;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class HostKeyBadFile : public HostKeyFile, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(HostKeyBadFile, FailsWithLoadingContext) {
  write_file(GetParam().content);
  auto r = load_or_create_host_key(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "loading " + key_path().string());
  EXPECT_GE(r.error().chain().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostKeyBadFile,
    ::testing::Values(BadFileCase{"empty", ""}, BadFileCase{"garbage", "not a key\n"},
                      BadFileCase{"not_utf8", "-----BEGIN OPENSSH PRIVATE KEY-----\n\xff\xfe\n"},
                      BadFileCase{"truncated",
                                  "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                  "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                                  "-----END OPENSSH PRIVATE KEY-----\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostKeyFile, DirectoryAsKeyPathFailsToLoad) {
  std::filesystem::create_directory(key_path());
  auto r = load_or_create_host_key(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "loading " + key_path().string());
}

TEST_F(HostKeyFile, UnwritablePathFailsToWrite) {
  // A dangling link: its status cannot be read, and creating through it fails.
  std::filesystem::create_symlink(dir_ / "missing" / "key", key_path());
  auto r = load_or_create_host_key(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "writing " + key_path().string());
}

}  // namespace
}  // namespace tovira::relay
