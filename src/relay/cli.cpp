#include "relay/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "base/text.hpp"

namespace tovira::relay {

Result<uint64_t> parse_limit(std::string_view text) {
  if (text.empty()) return Error("empty value");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("no digits after the sign");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error(fmt::format("invalid digit {:?} in a decimal number", c));
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Error("number too large for 64 bits");
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Default texts of the limits, formatted once per process and reused.
struct LimitDefaults {
  std::string per_ip = std::to_string(16);
  std::string max_conns = std::to_string(4096);
  std::string ai_max_inflight = std::to_string(256);
};

const LimitDefaults& limit_defaults() {
  static const LimitDefaults defaults;
  return defaults;
}

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        return text::is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8");
      },
      "", "UTF-8");
  return v;
}

const CLI::Validator& limit_value() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        auto parsed = parse_limit(value);
        return parsed.ok() ? std::string() : fmt::format("{:?}: {}", value, parsed.error());
      },
      "", "LIMIT");
  return v;
}

struct Texts {
  std::string listen, state, per_ip, max_conns, public_name, http, ai_upstream, ai_origins, ai_max_inflight;
};

CLI::Option* text_option(CLI::App& app, const char* name, const char* value_name, std::string& into,
                         const char* help, const char* env, bool check_utf8) {
  // Defaults go through the bound variable and the checks like a given value.
  CLI::Option* opt = app.add_option(name, into, help)->type_name(value_name)->run_callback_for_default();
  if (env) opt->envname(env);
  if (check_utf8) opt->check(utf8_text());
  return opt;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  CLI::App app(fmt::format("Stateless SSH jump host forwarding to tovira daemons over {}", kNetworkName),
               "tovira-relay");
  Texts t;
  const std::string default_public = fmt::format("{}:2222", kDefaultPublicHost);
  const std::string default_origins =
      fmt::format("{},http://localhost:*,http://127.0.0.1:*", kDefaultWebOrigin);

  text_option(app, "--listen", "LISTEN", t.listen, "Listen address for SSH", "TOVIRA_RELAY_LISTEN", true)
      ->default_val("0.0.0.0:2222");
  // The state directory is a path: any bytes the operating system takes.
  text_option(app, "--state", "STATE", t.state, "Directory for the relay's host key (created if missing)",
              "TOVIRA_RELAY_STATE", false)
      ->default_val("/var/lib/tovira-relay");
  text_option(app, "--per-ip", "PER_IP", t.per_ip, "Max concurrent forwarded connections per source IP", nullptr,
              false)
      ->check(limit_value())
      ->default_val(limit_defaults().per_ip);
  text_option(app, "--max-conns", "MAX_CONNS", t.max_conns, "Max concurrent forwarded connections overall",
              nullptr, false)
      ->check(limit_value())
      ->default_val(limit_defaults().max_conns);
  text_option(app, "--public", "PUBLIC", t.public_name,
              "How clients reach this relay (`host[:port]`); goes into the ssh_config and known_hosts served "
              "during enrollment",
              "TOVIRA_RELAY_PUBLIC", true)
      ->default_val(default_public);
  CLI::Option* http = text_option(app, "--http", "HTTP", t.http,
                                  "Also serve the AI proxy for the web client over plain HTTP on this address (put "
                                  "TLS in front of it). Off when unset",
                                  "TOVIRA_RELAY_HTTP", true);
  text_option(app, "--ai-upstream", "AI_UPSTREAM", t.ai_upstream, "Upstream for `/ai/codex/*`",
              "TOVIRA_RELAY_AI_UPSTREAM", true)
      ->default_val(std::string(kDefaultAiUpstream));
  text_option(app, "--ai-origins", "AI_ORIGINS", t.ai_origins,
              "Browser origins allowed to use the AI proxy (comma-separated; `scheme://host:*` = any port)",
              "TOVIRA_RELAY_AI_ORIGINS", true)
      ->default_val(default_origins);
  text_option(app, "--ai-max-inflight", "AI_MAX_INFLIGHT", t.ai_max_inflight, "Max concurrent proxied AI requests",
              nullptr, false)
      ->check(limit_value())
      ->default_val(limit_defaults().ai_max_inflight);

  // Each option's value, given joined by "=" or as the next argument, is
  // handed to CLI11 as a separate argument. Two cases are settled here first:
  // CLI11 refuses an empty joined value ("--listen="), which is a value like
  // any other, and takes the next argument as the value even when it is
  // another option ("--listen --per-ip 5"), which is an option missing its
  // value, as when it is the last argument.
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    CLI::Option* opt = name.size() > 2 && name.starts_with("--") ? app.get_option_no_throw(name) : nullptr;
    if (!opt || opt == app.get_help_ptr()) {
      words.push_back(arg);
      continue;
    }
    words.push_back(name);
    if (eq != std::string::npos) {
      words.push_back(arg.substr(eq + 1));
      continue;
    }
    if (i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1].front() == '-') {
      return CliExit{.status = 2,
                     .out = {},
                     .err = fmt::format("{}: a value is required but none was given\nRun with --help for more "
                                        "information.\n",
                                        name)};
    }
    if (i + 1 < args.size()) words.push_back(args[++i]);
  }

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    // Help is success; every other outcome of the parser is a usage error.
    return CliExit{.status = code == 0 ? 0 : 2, .out = out.str(), .err = err.str()};
  }

  Cli cli;
  cli.listen = std::move(t.listen);
  cli.state = std::filesystem::path(std::move(t.state));
  cli.per_ip = *parse_limit(t.per_ip);
  cli.max_conns = *parse_limit(t.max_conns);
  cli.public_name = std::move(t.public_name);
  if (http->count() > 0) cli.http = std::move(t.http);
  cli.ai_upstream = std::move(t.ai_upstream);
  cli.ai_origins = std::move(t.ai_origins);
  cli.ai_max_inflight = *parse_limit(t.ai_max_inflight);
  return cli;
}

}  // namespace tovira::relay
