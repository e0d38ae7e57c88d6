// Enrollment as a shell script: an exec request whose command is a token is
// answered with a POSIX sh script that installs the machine's files under
// ~/.ssh/tovira/<alias>/ and makes ~/.ssh/config include them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "base/error.hpp"
#include "enroll/channel_io.hpp"
#include "enroll/context.hpp"
#include "enroll/enrollment.hpp"

namespace tovira::enroll {

// "TOVIRA_EOF_" and 16 random lower-case hexadecimal digits.
std::string random_end_marker();

// The script for an enrollment. Each file goes into a quoted here-document
// whose end marker comes from `draw`, drawn again until no file text holds
// it, so no text of the machine can end a document early. The alias and
// the file names become shell words unquoted: an enrollment whose names are
// not plain (ASCII letters, digits, '-', '_', '.', not starting with '.')
// or one whose file text does not end in a line feed is refused.
Result<std::string> enroll_script(const Enrollment& enrollment,
                                  const std::function<std::string()>& draw = random_end_marker);

// Fetches the enrollment and writes the script on standard output (exit
// status 0), or "tovira-relay: <error>\n" on standard error (exit status 1);
// then end of file and close. Owns its context and token; the channel must
// outlive it.
boost::asio::awaitable<void> send_enroll_script(EnrollContext context, std::string token, TaskChannel& channel);

}  // namespace tovira::enroll
