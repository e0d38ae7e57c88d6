/*
 * Tests the relay's command-line parsing: defaults, environment fallbacks for the text options,
 * precedence of command-line words, numeric limits, help output, and exits on bad input. The local
 * parse helper clears the relay's environment variables and sets only those a test gives. It then
 * prepends a program name and calls parse_cli, which returns either a Cli or a CliExit carrying a
 * status and standard output and error texts. parse_limit's digit rules are also checked directly.
 * The PrintTo overloads let gtest show each case's words escaped in test output.
 */
#include "relay/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/test_names.hpp"

namespace tovira::relay {
namespace {

// parse clears every name here before and after each call, so any relay variable left off this
// list would let the process environment change results.
constexpr const char* kEnvNames[] = {"TOVIRA_RELAY_LISTEN",      "TOVIRA_RELAY_STATE",      "TOVIRA_RELAY_PUBLIC",
                                     "TOVIRA_RELAY_HTTP",        "TOVIRA_RELAY_AI_UPSTREAM", "TOVIRA_RELAY_AI_ORIGINS",
                                     "TOVIRA_RELAY_PER_IP",      "TOVIRA_RELAY_MAX_CONNS",  "TOVIRA_RELAY_AI_MAX_INFLIGHT"};

// Test names show bytes outside printable ASCII as \xNN.
using tovira::test_names::escaped;

// Quotes each word and joins them with spaces; e.g. {"--per-ip", " 16"} prints as '--per-ip' '
// 16', so stray whitespace stays visible.
std::string escaped(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += '\'';
    out += escaped(w);
    out += '\'';
  }
  return out;
}

// Parses with exactly the given environment variables of the relay set.
std::variant<Cli, CliExit> parse(std::vector<std::string> words,
                                 std::vector<std::pair<const char*, std::string>> env = {}) {
  // Unsetting first keeps the surrounding environment out of the result; setenv's third argument 1
  // overwrites any existing value.
  for (const char* name : kEnvNames) ::unsetenv(name);
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  // parse_cli takes the words as an argument vector, program name first.
  words.insert(words.begin(), "tovira-relay");
  auto out = parse_cli(words);
  for (const char* name : kEnvNames) ::unsetenv(name);
  return out;
}

TEST(Cli, DefaultsWithoutOptionsOrEnvironment) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.listen, "0.0.0.0:2222");
  EXPECT_EQ(c.state, "/var/lib/tovira-relay");
  EXPECT_EQ(c.per_ip, 16u);
  EXPECT_EQ(c.max_conns, 4096u);
  EXPECT_EQ(c.public_name, "relay.tovira.dev:2222");
  EXPECT_FALSE(c.http.has_value());
  EXPECT_EQ(c.ai_upstream, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(c.ai_origins, "https://app.tovira.dev,http://localhost:*,http://127.0.0.1:*");
  EXPECT_EQ(c.ai_max_inflight, 256u);
}

// The three limits ignore their environment variables even when set: values of 1 leave them at 16,
// 4096 and 256.
TEST(Cli, EnvironmentFillsTextsButNeverTheLimits) {
  auto r = parse({}, {{"TOVIRA_RELAY_LISTEN", "127.0.0.1:1"},
                      {"TOVIRA_RELAY_STATE", "/s"},
                      {"TOVIRA_RELAY_PUBLIC", "p:3"},
                      {"TOVIRA_RELAY_HTTP", "127.0.0.1:8080"},
                      {"TOVIRA_RELAY_AI_UPSTREAM", "https://u/x"},
                      {"TOVIRA_RELAY_AI_ORIGINS", "https://o"},
                      {"TOVIRA_RELAY_PER_IP", "1"},
                      {"TOVIRA_RELAY_MAX_CONNS", "1"},
                      {"TOVIRA_RELAY_AI_MAX_INFLIGHT", "1"}});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.listen, "127.0.0.1:1");
  EXPECT_EQ(c.state, "/s");
  EXPECT_EQ(c.public_name, "p:3");
  EXPECT_EQ(c.http, std::optional<std::string>("127.0.0.1:8080"));
  EXPECT_EQ(c.ai_upstream, "https://u/x");
  EXPECT_EQ(c.ai_origins, "https://o");
  EXPECT_EQ(c.per_ip, 16u);
  EXPECT_EQ(c.max_conns, 4096u);
  EXPECT_EQ(c.ai_max_inflight, 256u);
}

// Covers both the separate-word form and the --name=value form.
TEST(Cli, CommandLineWinsOverEnvironment) {
  auto r = parse({"--listen", "127.0.0.1:2", "--http=[::1]:9"},
                 {{"TOVIRA_RELAY_LISTEN", "127.0.0.1:1"}, {"TOVIRA_RELAY_HTTP", "127.0.0.1:8080"}});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Cli>(r).listen, "127.0.0.1:2");
  EXPECT_EQ(std::get<Cli>(r).http, std::optional<std::string>("[::1]:9"));
}

// Values are not trimmed, and an empty value after = is accepted. state is a path, compared
// through native(), so its non-UTF-8 byte passes, unlike in the text options refused below.
TEST(Cli, TextsAreKeptUnchanged) {
  auto r = parse({"--public", " relay:22 ", "--listen=", "--state", "/tmp/\xff"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Cli>(r).public_name, " relay:22 ");
  EXPECT_EQ(std::get<Cli>(r).listen, "");
  EXPECT_EQ(std::get<Cli>(r).state.native(), "/tmp/\xff");  // a path need not be UTF-8
}

// Expected values for all three limits; limits not named in words keep their defaults.
struct LimitCase {
  std::vector<std::string> words;
  uint64_t per_ip, max_conns, ai_max_inflight;
};

// gtest finds these PrintTo overloads by argument-dependent lookup and uses them to describe
// parameters in failure output.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << escaped(c.words); }

class CliLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CliLimits, Accepted) {
  const auto& c = GetParam();
  auto r = parse(c.words);
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).err;
  EXPECT_EQ(std::get<Cli>(r).per_ip, c.per_ip);
  EXPECT_EQ(std::get<Cli>(r).max_conns, c.max_conns);
  EXPECT_EQ(std::get<Cli>(r).ai_max_inflight, c.ai_max_inflight);
}

// A leading plus and leading zeros are accepted, zero is a valid limit, and the uint64_t maximum
// fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliLimits,
    ::testing::Values(LimitCase{{"--per-ip=+16"}, 16, 4096, 256}, LimitCase{{"--per-ip", "0"}, 0, 4096, 256},
                      LimitCase{{"--max-conns", "18446744073709551615"}, 16, std::numeric_limits<uint64_t>::max(), 256},
                      LimitCase{{"--ai-max-inflight", "007", "--max-conns=+0"}, 16, 0, 7}));

struct ExitCase {
  std::vector<std::string> words;
  int status;
  std::string err_has;  // a part of the message on standard error
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << escaped(c.words); }

class CliExits : public ::testing::TestWithParam<ExitCase> {};

// Every refusal exits with status 2, writes nothing to standard output, and names the offending
// word on standard error.
TEST_P(CliExits, EndTheProcess) {
  const auto& c = GetParam();
  auto r = parse(c.words);
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  const CliExit& e = std::get<CliExit>(r);
  EXPECT_EQ(e.status, c.status);
  EXPECT_TRUE(e.out.empty()) << e.out;
  EXPECT_NE(e.err.find(c.err_has), std::string::npos) << e.err;
}

// An option followed by another option is reported as missing its value, not given that option as
// a value. Repeating an option is refused even with the same value. --version, -V, -l and a bare
// word are unknown. "\xc3" is a truncated UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExits,
    ::testing::Values(ExitCase{{"--max-conns", "18446744073709551616"}, 2, "--max-conns"},
                      ExitCase{{"--ai-max-inflight", "-1"}, 2, "--ai-max-inflight"},
                      ExitCase{{"--ai-max-inflight=-1"}, 2, "--ai-max-inflight"},
                      ExitCase{{"--per-ip", " 16"}, 2, "--per-ip"}, ExitCase{{"--per-ip", "16 "}, 2, "--per-ip"},
                      ExitCase{{"--per-ip", "1_000"}, 2, "--per-ip"}, ExitCase{{"--per-ip", "0x10"}, 2, "--per-ip"},
                      ExitCase{{"--per-ip", ""}, 2, "--per-ip"}, ExitCase{{"--per-ip", "+"}, 2, "--per-ip"},
                      ExitCase{{"--per-ip"}, 2, "--per-ip"},  // last, without a value
                      ExitCase{{"--listen", "--per-ip", "5"}, 2, "--listen"},
                      ExitCase{{"--listen", "a:1", "--listen", "a:1"}, 2, "--listen"},
                      ExitCase{{"--version"}, 2, "--version"}, ExitCase{{"-V"}, 2, "-V"},
                      ExitCase{{"-l", "a:1"}, 2, "-l"}, ExitCase{{"serve"}, 2, "serve"},
                      ExitCase{{"--public", "relay\xff"}, 2, "--public"},
                      ExitCase{{"--ai-origins", "\xc3"}, 2, "--ai-origins"}));

// Environment values pass through the same UTF-8 check as command-line words and are refused with
// the same status.
TEST(Cli, NonUtf8TextFromTheEnvironmentIsRefused) {
  auto r = parse({}, {{"TOVIRA_RELAY_PUBLIC", "relay\xff"}});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  EXPECT_EQ(std::get<CliExit>(r).status, 2);
}

// Both spellings must print the same help text to standard output and exit with status 0.
TEST(Cli, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const CliExit& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    const std::string& h = e.out;
    EXPECT_TRUE(h.starts_with("Stateless SSH jump host forwarding to tovira daemons over QUIC\n")) << h;
    // Each option's placeholder, description, environment variable and default must appear in the
    // help text.
    for (const char* part :
         {"--listen LISTEN", "Listen address for SSH", "TOVIRA_RELAY_LISTEN", "0.0.0.0:2222", "--state STATE",
          "Directory for the relay's host key (created if missing)", "TOVIRA_RELAY_STATE", "/var/lib/tovira-relay",
          "--per-ip PER_IP", "Max concurrent forwarded connections per source IP", "--max-conns MAX_CONNS",
          "Max concurrent forwarded connections overall", "4096", "--public PUBLIC",
          "How clients reach this relay (`host[:port]`); goes into the ssh_config and known_hosts served during "
          "enrollment",
          "TOVIRA_RELAY_PUBLIC", "relay.tovira.dev:2222", "--http HTTP",
          "Also serve the AI proxy for the web client over plain HTTP on this address (put TLS in front of it). "
          "Off when unset",
          "TOVIRA_RELAY_HTTP", "--ai-upstream AI_UPSTREAM", "Upstream for `/ai/codex/*`",
          "TOVIRA_RELAY_AI_UPSTREAM", "https://chatgpt.com/backend-api/codex", "--ai-origins AI_ORIGINS",
          "Browser origins allowed to use the AI proxy (comma-separated; `scheme://host:*` = any port)",
          "TOVIRA_RELAY_AI_ORIGINS", "https://app.tovira.dev,http://localhost:*,http://127.0.0.1:*",
          "--ai-max-inflight AI_MAX_INFLIGHT", "Max concurrent proxied AI requests", "256"}) {
      EXPECT_NE(h.find(part), std::string::npos) << part;
    }
    // The limits have no environment variable.
    EXPECT_EQ(h.find("TOVIRA_RELAY_PER_IP"), std::string::npos);
  }
}

struct ParseLimitCase {
  std::string text;
  // When empty, parse_limit must fail.
  std::optional<uint64_t> value;
};

void PrintTo(const ParseLimitCase& c, std::ostream* os) { *os << "'" << escaped(c.text) << "'"; }

class ParseLimit : public ::testing::TestWithParam<ParseLimitCase> {};

TEST_P(ParseLimit, Rule) {
  auto r = parse_limit(GetParam().text);
  if (GetParam().value) {
    ASSERT_TRUE(r.ok()) << GetParam().text << ": " << r.error().text();
    EXPECT_EQ(*r, *GetParam().value);
  } else {
    EXPECT_FALSE(r.ok()) << GetParam().text;
  }
}

// The cases accept an optional single plus followed by decimal digits whose value fits in
// uint64_t. 2^64 (18446744073709551616) is refused, as are signs alone, minus, doubled plus,
// whitespace, underscores and hex.
INSTANTIATE_TEST_SUITE_P(Cases, ParseLimit,
                         ::testing::Values(ParseLimitCase{"0", 0}, ParseLimitCase{"+16", 16}, ParseLimitCase{"007", 7},
                                           ParseLimitCase{"18446744073709551615", 18446744073709551615ull},
                                           ParseLimitCase{"18446744073709551616", std::nullopt},
                                           ParseLimitCase{"99999999999999999999", std::nullopt},
                                           ParseLimitCase{"", std::nullopt}, ParseLimitCase{"+", std::nullopt},
                                           ParseLimitCase{"-", std::nullopt}, ParseLimitCase{"-1", std::nullopt},
                                           ParseLimitCase{"++1", std::nullopt}, ParseLimitCase{" 1", std::nullopt},
                                           ParseLimitCase{"1 ", std::nullopt}, ParseLimitCase{"1_000", std::nullopt},
                                           ParseLimitCase{"0x10", std::nullopt}));

}  // namespace
}  // namespace tovira::relay
