// What one successful enrollment hands to the user: the machine's alias, the
// three files its SSH client needs and a coloured notice on how to use them,
// built from the machine's signed answer. Everything here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/control.hpp"

namespace tovira::enroll {

// One delivered file: its name and its text.
using EnrollmentFile = std::pair<std::string, std::string>;

struct Enrollment {
  // The machine's alias: directory name under ~/.ssh/tovira/ and the host
  // name in "ssh <alias>.tovira". Only ASCII letters, digits, '-' and '_'.
  std::string name;
  // Always "cert.pub", "known_hosts", "config", in that order; each text ends
  // in a line feed.
  std::vector<EnrollmentFile> files;
  // Shown on the user's standard error by scp (whole directory) and SFTP.
  std::string notice;
  bool operator==(const Enrollment&) const = default;
};

// Terminal styles of the notices, always written whatever the terminal.
namespace style {
inline constexpr std::string_view kBar = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";
inline constexpr std::string_view kAccent = "\x1b[1;38;5;208m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kGreen = "\x1b[1;32m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
}  // namespace style

// The machine's answer and the relay's own known_hosts line, as delivered files.
Enrollment build_enrollment(const proto::SshEnrollment& answer, std::string_view relay_known_hosts_line);

// The first label of the hostname, fully lower-cased, keeping only ASCII
// letters, digits, '-' and '_'; default_alias() when nothing is left.
std::string make_alias(std::string_view hostname);
std::string default_alias();

// "read-only" or "read/write".
std::string_view role_text(proto::Role role);

// The UTC date of the day that holds `expires_unix`, "YYYY-MM-DD" with at
// least four year digits.
std::string valid_until_date(uint64_t expires_unix);

// The hostname and the key id are written with their control characters
// escaped (text::terminal_safe); the relay's own styles stay.
std::string enrollment_notice(std::string_view hostname, std::string_view alias, std::string_view key_id,
                              std::string_view role, std::string_view date);

// The content of the first file named exactly "cert.pub"; empty when none.
std::string find_cert_pub(const std::vector<EnrollmentFile>& files);

}  // namespace tovira::enroll
