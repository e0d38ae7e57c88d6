/*
 * Turns a machine's enrollment answer into the files and notice handed to the user.
 * build_enrollment derives the alias with make_alias, formats the expiry with valid_until_date and
 * the role with role_text, and builds the notice from these. It also makes each file's text end in
 * a line feed. Text from the machine passes through as_utf8 before the text helpers see it.
 */
#include "enroll/enrollment.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovira::enroll {

namespace {

// The text helpers below require valid UTF-8; a machine's answer that is not
// is read with replacement characters instead.
std::string as_utf8(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  return text::utf8_lossy(s);
}

std::string trimmed(std::string_view s) {
  std::string valid = as_utf8(s);
  return std::string(text::trim_white_space(valid));
}

bool alias_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string default_alias() { return "host"; }

std::string make_alias(std::string_view hostname) {
  // With no dot, find gives npos and substr keeps the whole name. "Web-01.example.org" yields
  // "web-01", and ".example" yields the default alias.
  std::string_view first = hostname.substr(0, hostname.find('.'));
  std::string lowered = text::to_lower(as_utf8(first));
  std::string alias;
  // The bytes of non-ASCII characters fail alias_char and are dropped.
  for (char c : lowered)
    if (alias_char(c)) alias.push_back(c);
  if (alias.empty()) return default_alias();
  return alias;
}

// Every role other than ReadOnly reads as read/write.
std::string_view role_text(proto::Role role) { return role == proto::Role::ReadOnly ? "read-only" : "read/write"; }

std::string valid_until_date(uint64_t expires_unix) {
  // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year
  // eras of 146097 days from 0000-03-01 so that leap days fall at era ends.
  const int64_t days = static_cast<int64_t>(expires_unix / 86'400) + 719'468;
  // Worked example: expires_unix 0 gives days 719468, era 4, day_of_era 135080, year_of_era 369,
  // day_of_year 306, month_index 10, day 1, month 1 and year 1970, so "1970-01-01".
  const int64_t era = days / 146'097;
  const int64_t day_of_era = days - era * 146'097;                                                 // [0, 146096]
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;  // [0, 399]
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the era-year that began the March before, so the calendar year
  // is one more.
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string enrollment_notice(std::string_view hostname, std::string_view alias, std::string_view key_id,
                              std::string_view role, std::string_view date) {
  using namespace style;
  const std::string_view check = "\xe2\x9c\x93";  // U+2713
  const std::string_view dot = "\xc2\xb7";        // U+00B7
  // The hostname and the key id are the machine's: shown without controls.
  const std::string shown_hostname = text::terminal_safe(hostname);
  const std::string shown_key_id = text::terminal_safe(key_id);
  std::string n;
  auto bar_line = [&] { fmt::format_to(std::back_inserter(n), "{}\n", kBar); };
  n += "\n";
  fmt::format_to(std::back_inserter(n), "{}{}tovira{}  {}{}{} {}enrolled on {}{}\n", kBar, kAccent, kReset, kGreen,
                 check, kReset, kBold, shown_hostname, kReset);
  fmt::format_to(std::back_inserter(n), "{}{}key {}  {}  {}  {}  valid until {}{}\n", kBar, kDim, shown_key_id, dot,
                 role, dot, date, kReset);
  bar_line();
  fmt::format_to(std::back_inserter(n),
                 "{}{}1{}  {}once per client, put `Include ~/.ssh/tovira/*/config` at the top of ~/.ssh/config:{}\n",
                 kBar, kBold, kReset, kDim, kReset);
  bar_line();
  // When the user pastes the printed command, the shell's $'...' quoting turns the three printed
  // backslashes and n into one backslash followed by a newline. This gives sed's two-line "1i"
  // insert form.
  fmt::format_to(std::back_inserter(n), "{}       {}sed -i.bak $'1i\\\\\\nInclude ~/.ssh/tovira/*/config' ~/.ssh/config{}\n",
                 kBar, kBold, kReset);
  bar_line();
  fmt::format_to(std::back_inserter(n),
                 "{}    {}(no ~/.ssh/config yet?  echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config){}\n", kBar,
                 kDim, kReset);
  bar_line();
  fmt::format_to(std::back_inserter(n), "{}{}2{}  {}connect (or use it as an iTerm2 profile command):{}\n", kBar,
                 kBold, kReset, kDim, kReset);
  bar_line();
  // build_enrollment passes the result of make_alias here, which holds only ASCII letters, digits,
  // '-' and '_'.
  fmt::format_to(std::back_inserter(n), "{}       {}ssh {}.tovira{}\n", kBar, kBold, alias, kReset);
  bar_line();
  n += "\n";
  return n;
}

std::string find_cert_pub(const std::vector<EnrollmentFile>& files) {
  for (const auto& [name, content] : files)
    if (name == "cert.pub") return content;
  return {};
}

Enrollment build_enrollment(const proto::SshEnrollment& answer, std::string_view relay_known_hosts_line) {
  Enrollment e;
  e.name = make_alias(answer.hostname);

  std::string config = answer.ssh_config;
  // An empty config becomes a single line feed.
  if (config.empty() || config.back() != '\n') config.push_back('\n');
  // The machine's host line comes first and the relay's second, each trimmed and ended with one
  // line feed.
  std::string known_hosts = trimmed(answer.known_hosts) + "\n" + trimmed(relay_known_hosts_line) + "\n";
  const std::string date = valid_until_date(answer.expires_unix);
  const std::string_view role = role_text(answer.role);

  e.notice = enrollment_notice(answer.hostname, e.name, answer.key_id, role, date);

  std::string cert = trimmed(answer.certificate) + "\n";
  e.files = {{"cert.pub", std::move(cert)}, {"known_hosts", std::move(known_hosts)}, {"config", std::move(config)}};
  return e;
}

}  // namespace tovira::enroll
