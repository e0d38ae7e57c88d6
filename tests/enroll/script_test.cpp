/*
 * Checks enroll_script in three ways: exact output for a fixed enrollment and marker, input it
 * must refuse, and real runs of the script under /bin/sh and bash in a throwaway HOME. The shell
 * tests go through ScriptRun, which writes the script to a file, runs it with HOME pointed at a
 * temporary tree, and captures exit status, output and the resulting files. ConfigTable feeds each
 * starting state of ~/.ssh/config through the same run. ScriptTaskTest stores a cached enrollment
 * or failure text under "tok", then runs send_enroll_script against FakeTaskChannel and compares
 * its transcript.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "enroll/cache.hpp"
#include "enroll/fake_task_channel.hpp"
#include "enroll/script.hpp"

namespace tovira::enroll {
namespace {

namespace fs = std::filesystem;

// A fixed marker keeps the text exact; it has the shape random_end_marker must give, "TOVIRA_EOF_"
// plus 16 hex digits, 11 + 16 = 27 characters.
constexpr std::string_view kMarker = "TOVIRA_EOF_0123456789abcdef";
// Carries its line end, because the expected config texts below start with this whole line.
constexpr std::string_view kInclude = "Include ~/.ssh/tovira/*/config\n";

// Passed as the marker source so that no random marker is drawn.
std::string fixed_marker() { return std::string(kMarker); }

// The file order cert.pub, known_hosts, config is relied on by the tests that index files[0] to
// files[2]. Each text ends in a line end, which enroll_script requires.
Enrollment sample() {
  return Enrollment{"box",
                    {{"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAA k\n"},
                     {"known_hosts", "id ssh-ed25519 M\nrelay ssh-ed25519 R\n"},
                     {"config", "Host box.tovira\n    HostName id\n"}},
                    "notice"};
}

// Every file goes through a quoted here-document, so the shell expands nothing inside it. Every
// step is joined by &&, so the ready line only prints when all steps succeed. The config step
// creates a missing ~/.ssh/config. If the Include line is not found anywhere in the file, it
// copies the file to config.bak and rewrites the file with the line on top.
const std::string kScript =
    "# tovira: files for `ssh box.tovira`. Pipe this into sh, or copy the commands.\n"
    "mkdir -p ~/.ssh/tovira/box && chmod 700 ~/.ssh/tovira ~/.ssh/tovira/box &&\n"
    "cat > ~/.ssh/tovira/box/cert.pub <<'TOVIRA_EOF_0123456789abcdef' &&\nssh-ed25519-cert-v01@openssh.com AAAA "
    "k\nTOVIRA_EOF_0123456789abcdef\n"
    "cat > ~/.ssh/tovira/box/known_hosts <<'TOVIRA_EOF_0123456789abcdef' &&\nid ssh-ed25519 M\nrelay ssh-ed25519 "
    "R\nTOVIRA_EOF_0123456789abcdef\n"
    "cat > ~/.ssh/tovira/box/config <<'TOVIRA_EOF_0123456789abcdef' &&\nHost box.tovira\n    HostName "
    "id\nTOVIRA_EOF_0123456789abcdef\n"
    "{ [ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config; } &&\n"
    "{ grep -qF 'Include ~/.ssh/tovira/*/config' ~/.ssh/config || { cp -p ~/.ssh/config ~/.ssh/config.bak && "
    "{ echo 'Include ~/.ssh/tovira/*/config'; cat ~/.ssh/config.bak; } > ~/.ssh/config; }; } &&\n"
    "echo 'ready: ssh box.tovira'\n";

TEST(EnrollScript, ExactText) {
  auto script = enroll_script(sample(), fixed_marker);
  ASSERT_TRUE(script.ok()) << script.error().alternate();
  EXPECT_EQ(*script, kScript);
  EXPECT_EQ(std::string_view("[ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config\n").size(),
            78u);
}

// The byte 0xff is not valid UTF-8 and comes out as U+FFFD (EF BF BD), still followed by its line
// end and the marker.
TEST(EnrollScript, InvalidUtf8InFilesIsReplaced) {
  Enrollment e = sample();
  e.files[2].second = "Host \xff\n";
  EXPECT_NE(enroll_script(e, fixed_marker)->find("Host \xef\xbf\xbd\nTOVIRA_EOF_0123456789abcdef\n"),
            std::string::npos);
}

// A candidate is drawn again whenever any file contains it anywhere, not only as a whole line.
// Here "TOVIRA_EOF_1" is a line of config and "TOVIRA_EOF_2" sits inside "xTOVIRA_EOF_2y" in
// known_hosts, so the third draw is used.
TEST(EnrollScript, MarkerIsRandomAndDrawnAgainWhileAFileHoldsIt) {
  const std::string marker = random_end_marker();
  ASSERT_EQ(marker.size(), 27u) << marker;
  EXPECT_TRUE(marker.starts_with("TOVIRA_EOF_")) << marker;
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef", 11), std::string::npos) << marker;
  EXPECT_NE(random_end_marker(), random_end_marker());

  // The first candidate is a line of one file, the second a part of a line
  // of another; the third is free.
  Enrollment e = sample();
  e.files[1].second = "id ssh-ed25519 M xTOVIRA_EOF_2y\n";
  e.files[2].second = "Host box.tovira\nTOVIRA_EOF_1\n";
  int drawn = 0;
  auto script = enroll_script(e, [&] { return fmt::format("TOVIRA_EOF_{}", ++drawn); });
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(drawn, 3);
  EXPECT_NE(script->find("cat > ~/.ssh/tovira/box/config <<'TOVIRA_EOF_3' &&\nHost box.tovira\nTOVIRA_EOF_1\n"
                         "TOVIRA_EOF_3\n"),
            std::string::npos);
}

// Covers empty names, shell syntax, spaces, dot names, slashes, quotes and line ends; each must
// give the same error prefix rather than a script.
TEST(EnrollScript, NamesThatAreNotPlainWordsAreRefused) {
  const std::string aliases[] = {"", "x;touch pwned", "$(id)", "a b", "..", ".hidden", "a/b", "q'uote", "new\nline"};
  for (const auto& alias : aliases) {
    Enrollment e = sample();
    e.name = alias;
    auto script = enroll_script(e, fixed_marker);
    ASSERT_FALSE(script.ok()) << alias;
    EXPECT_TRUE(script.error().text().starts_with("the enrollment holds a name that the script cannot carry: "));
  }
  Enrollment e = sample();
  e.files[0].first = "../cert.pub";
  EXPECT_FALSE(enroll_script(e, fixed_marker).ok());
  e = sample();
  e.files[2].second = "Host box.tovira";  // no line end: the marker would not stand on its own line
  EXPECT_FALSE(enroll_script(e, fixed_marker).ok());
}

// Reads in binary, so line ends and odd bytes come back as they were written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// script runs.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The shells the script is run with: /bin/sh (dash on Debian) and bash.
std::vector<std::string> shells() {
  // Only shells that exist and are executable are used; with neither present, the shell loops
  // below run zero times.
  std::vector<std::string> found;
  for (const char* s : {"/bin/sh", "/bin/bash"})
    if (::access(s, X_OK) == 0) found.emplace_back(s);
  return found;
}

// A throwaway HOME with an empty ~/.ssh, and the script file beside it.
struct ScriptRun {
  fs::path root, home;
  std::string out, err;
  // Stays -1 until run; after it, holds the raw value from std::system, and the tests only compare
  // it with 0.
  int status = -1;

  ScriptRun() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/enroll-script-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root / "home";
    fs::create_directories(home / ".ssh");
  }
  // Removes the whole tree, HOME included, so no run sees another's files.
  ~ScriptRun() { fs::remove_all(root); }

  void run(const std::string& shell, std::string_view script) {
    write_file(root / "script.sh", script);
    // HOME is set only for the shell under test. Paths are single-quoted for the /bin/sh that
    // std::system starts. Both output streams go to files under root, so each can be checked on
    // its own.
    const std::string cmd = fmt::format("cd '{0}' && HOME='{1}' {2} '{0}/script.sh' >'{0}/out' 2>'{0}/err'",
                                        root.string(), home.string(), shell);
    status = std::system(cmd.c_str());
    out = slurp(root / "out");
    err = slurp(root / "err");
  }

  // Every path under HOME, relative to it.
  std::set<std::string> tree() const {
    // Paths are relative to HOME, so a stray file such as ~/pwned-1 shows up as an extra entry.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(home))
      paths.insert(fs::relative(entry.path(), home).string());
    return paths;
  }
};

// The exact tree after a run on an empty ~/.ssh; any file made by machine text would make it
// differ.
const std::set<std::string> kInstalled = {".ssh",
                                          ".ssh/config",
                                          ".ssh/tovira",
                                          ".ssh/tovira/box",
                                          ".ssh/tovira/box/cert.pub",
                                          ".ssh/tovira/box/known_hosts",
                                          ".ssh/tovira/box/config"};

// A machine's ssh_config that tries to end the here-document early and run
// commands in every way a shell would take them.
TEST(EnrollScript, MachineTextCannotEndTheDocumentOrRunCommands) {
  // The lines try a bare, quoted, prefix-only and tab-indented marker, a backslash continuation
  // and plain EOF. None equals the drawn marker, so all must land in the file byte for byte.
  Enrollment e = sample();
  e.files[2].second =
      "Host box.tovira\n"
      "TOVIRA_EOF\n"
      "touch ~/pwned-1\n"
      "'TOVIRA_EOF'\n"
      "touch ~/pwned-2 $(touch ~/pwned-3) `touch ~/pwned-4`\n"
      "TOVIRA_EOF_\n"
      "\tTOVIRA_EOF\n"
      "echo $HOME \\\n"
      "EOF\n";
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell);
    ScriptRun run;
    auto script = enroll_script(e);
    ASSERT_TRUE(script.ok());
    run.run(shell, *script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ready: ssh box.tovira\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.tree(), kInstalled);
    EXPECT_EQ(slurp(run.home / ".ssh/tovira/box/config"), e.files[2].second);
    EXPECT_EQ(slurp(run.home / ".ssh/tovira/box/cert.pub"), e.files[0].second);
    EXPECT_EQ(slurp(run.home / ".ssh/tovira/box/known_hosts"), e.files[1].second);
    // Masking with perms::all drops special bits, leaving the 0700 from chmod 700.
    EXPECT_EQ(fs::status(run.home / ".ssh/tovira/box").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// What the script does with ~/.ssh/config, as each case leaves it.
struct ConfigCase {
  std::string name;
  std::optional<std::string> before;  // the file's text; none: absent
  bool symlink = false;               // ~/.ssh/config is a link to dotfiles/ssh_config
  std::string after;
  std::optional<std::string> backup;  // ~/.ssh/config.bak; none: absent
};

// Lets gtest print a case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const std::string kOther = "Host *\n    ServerAliveInterval 30\n";
// The Include line is at the end here, not on top; grep -qF finds it anyway, so the file is left
// alone and no backup is made.
const std::string kHolding = "Host *\n    ServerAliveInterval 30\nInclude ~/.ssh/tovira/*/config\n";

class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTable, IncludeLineOnTop) {
  const ConfigCase& c = GetParam();
  const auto script = enroll_script(sample());
  ASSERT_TRUE(script.ok());
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell);
    ScriptRun run;
    const fs::path config = run.home / ".ssh/config";
    const fs::path target = run.home / "dotfiles/ssh_config";
    // The relative link resolves from ~/.ssh to ~/dotfiles/ssh_config. Writes through
    // ~/.ssh/config must follow it, leaving the link in place and changing the target.
    if (c.symlink) {
      fs::create_directories(target.parent_path());
      write_file(target, *c.before);
      fs::create_symlink("../dotfiles/ssh_config", config);
    } else if (c.before) {
      write_file(config, *c.before);
    }
    run.run(shell, *script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ready: ssh box.tovira\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fs::is_symlink(config), c.symlink);
    EXPECT_EQ(slurp(c.symlink ? target : config), c.after);
    // "absent" makes no backup because echo creates the file and grep then finds the line. "empty"
    // does make one, with empty text, because the file exists without the line.
    EXPECT_EQ(fs::exists(run.home / ".ssh/config.bak"), c.backup.has_value());
    if (c.backup) {
      EXPECT_EQ(slurp(run.home / ".ssh/config.bak"), *c.backup);
      // cp -p copies the content, so the backup is a regular file even when config is a link.
      EXPECT_FALSE(fs::is_symlink(run.home / ".ssh/config.bak"));
    }
  }
}

// "other_lines_without_line_end" shows no line end is added: "Host *" stays last, unterminated.
// The names double as test names, so they keep to letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTable,
    ::testing::Values(ConfigCase{"absent", std::nullopt, false, std::string(kInclude), std::nullopt},
                      ConfigCase{"empty", "", false, std::string(kInclude), ""},
                      ConfigCase{"holding_the_include_line", kHolding, false, kHolding, std::nullopt},
                      ConfigCase{"other_lines", kOther, false, std::string(kInclude) + kOther, kOther},
                      ConfigCase{"other_lines_without_line_end", "Host *", false, std::string(kInclude) + "Host *",
                                 "Host *"},
                      ConfigCase{"symlink", kOther, true, std::string(kInclude) + kOther, kOther},
                      ConfigCase{"symlink_to_empty_file", "", true, std::string(kInclude), ""},
                      ConfigCase{"symlink_holding_the_include_line", kHolding, true, kHolding, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A step that fails stops the script: no ready line and a non-zero exit
// status. The failures are ones that hold for root too.
TEST(EnrollScript, AFailingStepStopsTheScriptBeforeTheReadyLine) {
  const auto script = enroll_script(sample());
  ASSERT_TRUE(script.ok());
  // A file named tovira makes mkdir -p fail; a directory named config makes the redirect fail.
  // Permissions alone would not stop root.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"tovira_is_a_file", [](const fs::path& home) { write_file(home / ".ssh/tovira", "x\n"); }},
      {"config_is_a_directory", [](const fs::path& home) { fs::create_directory(home / ".ssh/config"); }},
  };
  for (const auto& [name, prepare] : cases) {
    for (const auto& shell : shells()) {
      SCOPED_TRACE(name + " " + shell);
      ScriptRun run;
      prepare(run.home);
      run.run(shell, *script);
      EXPECT_NE(run.status, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err, "");
    }
  }
}

struct ScriptTaskTest : ::testing::Test {
  boost::asio::io_context io;
  // The cache lives in the context; store fills it before run clones the context.
  EnrollContext context = make_enroll_context(io.get_executor(), nullptr, "relay", "relay-line");
  testing::FakeTaskChannel channel;

  void store(CachedEnrollment value) {
    boost::asio::co_spawn(io, context.cache->store("tok", std::move(value)), boost::asio::use_future);
    // io.run returns once the store coroutine ends; restart is needed before io can run again in
    // run.
    io.run();
    io.restart();
  }
  void run(std::string token) {
    auto clone = clone_enroll_context(context);
    auto f = boost::asio::co_spawn(io, send_enroll_script(std::move(clone), token, channel), boost::asio::use_future);
    io.run();
    // Rethrows anything the task coroutine threw.
    f.get();
  }
};

TEST_F(ScriptTaskTest, ScriptOnStandardOutput) {
  store(sample());
  run("tok");
  const std::string& t = channel.transcript;
  EXPECT_TRUE(t.starts_with("[out]# tovira: files for `ssh box.tovira`.")) << t;
  EXPECT_NE(t.find("cat > ~/.ssh/tovira/box/cert.pub <<'TOVIRA_EOF_"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("\necho 'ready: ssh box.tovira'\n[exit 0][eof][close]")) << t;
  // The task sends and closes without ever reading the client's data.
  EXPECT_EQ(channel.reads, 0);
}

TEST_F(ScriptTaskTest, FailureOnStandardError) {
  // A string stored in the cache stands for a failed enrollment.
  store(std::string("this enrollment token has expired; run `tovira enroll` on the machine again"));
  run("tok");
  EXPECT_EQ(channel.transcript,
            "[err1]tovira-relay: this enrollment token has expired; run `tovira enroll` on the machine "
            "again\n[exit 1][eof][close]");
}

TEST_F(ScriptTaskTest, MachineTextInTheErrorIsShownWithoutControls) {
  store(std::string("the machine refused the token: \x1b]0;owned\x07\x1b[2J\r\xc2\x9b" "31mgone\tnow\nthen"));
  run("tok");
  EXPECT_EQ(channel.transcript,
            "[err1]tovira-relay: the machine refused the token: \\x1b]0;owned\\x07\\x1b[2J\\x0d\\u{9b}31mgone\tnow\n"
            "then\n[exit 1][eof][close]");
}

TEST_F(ScriptTaskTest, EnrollmentWithAnUnsafeNameGivesAnErrorAndNoScript) {
  Enrollment e = sample();
  e.name = "box;touch pwned";
  // The name is checked when the script is built from the cache, so the failure reaches standard
  // error with the name quoted.
  store(e);
  run("tok");
  EXPECT_EQ(channel.transcript,
            "[err1]tovira-relay: the enrollment holds a name that the script cannot carry: \"box;touch pwned\"\n"
            "[exit 1][eof][close]");
}

}  // namespace
}  // namespace tovira::enroll
