// Enrollment as a shell script: an exec request whose command is a token is
// answered with a POSIX sh script that installs the machine's files under
// ~/.ssh/tovira/<alias>/ and makes ~/.ssh/config include them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "enroll/channel_io.hpp"
#include "enroll/context.hpp"
#include "enroll/enrollment.hpp"
#include "ssh/channel.hpp"

namespace tovira::enroll {

// The script for an enrollment.
std::string enroll_script(const Enrollment& enrollment);

// Fetches the enrollment and writes the script on standard output (exit
// status 0), or "tovira-relay: <error>\n" on standard error (exit status 1);
// then end of file and close. Meant to be spawned detached; owns everything.
boost::asio::awaitable<void> send_enroll_script(EnrollContext context, std::string token, ssh::Channel channel);
boost::asio::awaitable<void> send_enroll_script_on(EnrollContext context, std::string token, TaskChannel& channel);

}  // namespace tovira::enroll
