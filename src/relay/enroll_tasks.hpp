// The enrollment work a session channel can be handed to: the scp source
// side, the exec'd enrollment script and the SFTP tree. Each runs as a
// detached task that owns its channel and its copy of the context, and sees
// the SSH channel through the enrollment tasks' own channel interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "enroll/context.hpp"
#include "ssh/channel.hpp"

namespace tovira::relay {

boost::asio::awaitable<void> run_scp_enrollment(enroll::EnrollContext context, ssh::Channel channel, std::string path,
                                                bool recursive);
boost::asio::awaitable<void> run_script_enrollment(enroll::EnrollContext context, std::string token,
                                                   ssh::Channel channel);
boost::asio::awaitable<void> run_sftp_enrollment(enroll::EnrollContext context, ssh::Channel channel);

}  // namespace tovira::relay
