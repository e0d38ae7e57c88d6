#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "enroll/cache.hpp"
#include "enroll/fake_task_channel.hpp"
#include "enroll/script.hpp"

namespace tovira::enroll {
namespace {

namespace fs = std::filesystem;

Enrollment sample() {
  return Enrollment{"box",
                    {{"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAA k\n"},
                     {"known_hosts", "id ssh-ed25519 M\nrelay ssh-ed25519 R\n"},
                     {"config", "Host box.tovira\n    HostName id\n"}},
                    "notice"};
}

const std::string kScript =
    "# tovira: files for `ssh box.tovira`. Pipe this into sh, or copy the commands.\n"
    "mkdir -p ~/.ssh/tovira/box && chmod 700 ~/.ssh/tovira ~/.ssh/tovira/box\n"
    "cat > ~/.ssh/tovira/box/cert.pub <<'TOVIRA_EOF'\nssh-ed25519-cert-v01@openssh.com AAAA k\nTOVIRA_EOF\n"
    "cat > ~/.ssh/tovira/box/known_hosts <<'TOVIRA_EOF'\nid ssh-ed25519 M\nrelay ssh-ed25519 R\nTOVIRA_EOF\n"
    "cat > ~/.ssh/tovira/box/config <<'TOVIRA_EOF'\nHost box.tovira\n    HostName id\nTOVIRA_EOF\n"
    "[ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config\n"
    "grep -qF 'Include ~/.ssh/tovira/*/config' ~/.ssh/config || sed -i.bak '1i\\\nInclude ~/.ssh/tovira/*/config' "
    "~/.ssh/config\n"
    "echo 'ready: ssh box.tovira'\n";

TEST(EnrollScript, ExactText) {
  EXPECT_EQ(enroll_script(sample()), kScript);
  EXPECT_EQ(std::string_view("[ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config\n").size(),
            78u);
  EXPECT_EQ(std::string_view("grep -qF 'Include ~/.ssh/tovira/*/config' ~/.ssh/config || sed -i.bak '1i\\\nInclude "
                             "~/.ssh/tovira/*/config' ~/.ssh/config\n")
                .size(),
            121u);
}

TEST(EnrollScript, InvalidUtf8InFilesIsReplaced) {
  Enrollment e = sample();
  e.files[2].second = "Host \xff\n";
  EXPECT_NE(enroll_script(e).find("Host \xef\xbf\xbd\nTOVIRA_EOF\n"), std::string::npos);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the script with /bin/sh under HOME=home.
void run_script(const fs::path& home) {
  const fs::path file = home / "script.sh";
  std::ofstream(file) << kScript;
  const std::string cmd = "HOME='" + home.string() + "' /bin/sh '" + file.string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(EnrollScript, InstallsFilesAndIncludeLine) {
  const fs::path home = fs::temp_directory_path() / fmt::format("enroll-script-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / ".ssh");

  // No ~/.ssh/config: created with the Include line alone.
  run_script(home);
  EXPECT_EQ(slurp(home / ".ssh/tovira/box/cert.pub"), sample().files[0].second);
  EXPECT_EQ(slurp(home / ".ssh/tovira/box/known_hosts"), sample().files[1].second);
  EXPECT_EQ(slurp(home / ".ssh/tovira/box/config"), sample().files[2].second);
  EXPECT_EQ(slurp(home / ".ssh/config"), "Include ~/.ssh/tovira/*/config\n");
  EXPECT_EQ(fs::status(home / ".ssh/tovira/box").permissions() & fs::perms::all, fs::perms::owner_all);

  // Already included: unchanged, no backup.
  run_script(home);
  EXPECT_EQ(slurp(home / ".ssh/config"), "Include ~/.ssh/tovira/*/config\n");
  EXPECT_FALSE(fs::exists(home / ".ssh/config.bak"));

  // Another config: the line goes on top, the old file stays as .bak.
  std::ofstream(home / ".ssh/config") << "Host *\n    ServerAliveInterval 30\n";
  run_script(home);
  EXPECT_EQ(slurp(home / ".ssh/config"), "Include ~/.ssh/tovira/*/config\nHost *\n    ServerAliveInterval 30\n");
  EXPECT_EQ(slurp(home / ".ssh/config.bak"), "Host *\n    ServerAliveInterval 30\n");
  fs::remove_all(home);
}

struct ScriptTaskTest : ::testing::Test {
  boost::asio::io_context io;
  EnrollContext context = make_enroll_context(io.get_executor(), nullptr, "relay", "relay-line");
  testing::FakeTaskChannel channel;

  void run(std::string token) {
    auto clone = clone_enroll_context(context);
    auto f = boost::asio::co_spawn(io, send_enroll_script_on(std::move(clone), token, channel), boost::asio::use_future);
    io.run();
    f.get();
  }
};

TEST_F(ScriptTaskTest, ScriptOnStandardOutput) {
  auto enrollment = sample();
  boost::asio::co_spawn(io, context.cache->store("tok", std::move(enrollment)), boost::asio::use_future);
  io.run();
  io.restart();
  run("tok");
  EXPECT_EQ(channel.transcript, "[out]" + kScript + "[exit 0][eof][close]");
  EXPECT_EQ(channel.reads, 0);
}

TEST_F(ScriptTaskTest, FailureOnStandardError) {
  std::string failure("this enrollment token has expired; run `tovira enroll` on the machine again");
  boost::asio::co_spawn(io, context.cache->store("tok", std::move(failure)), boost::asio::use_future);
  io.run();
  io.restart();
  run("tok");
  EXPECT_EQ(channel.transcript,
            "[err1]tovira-relay: this enrollment token has expired; run `tovira enroll` on the machine "
            "again\n[exit 1][eof][close]");
}

}  // namespace
}  // namespace tovira::enroll
