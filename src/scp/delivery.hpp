// The scp source side of enrollment: `scp enroll@relay:<token>[/<file>]`
// receives the machine's files in the classic scp protocol.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "enroll/channel_io.hpp"
#include "enroll/context.hpp"

namespace tovira::scp {

inline constexpr std::string_view kNotATokenPath =
    "the path must be the enrollment token printed by `tovira enroll` (this is a jump host, not a file server)";

// Sends the files the path asks for, then the notice on standard error, or
// the error line (0x01, "tovira-relay: <error>\n"); then exit status, end of
// file and close. Owns its context and path; the channel must outlive it.
boost::asio::awaitable<void> serve_scp_enrollment(enroll::EnrollContext context, enroll::TaskChannel& channel,
                                                  std::string path, bool recursive);

// Takes one acknowledgement byte off `pending`, waiting for channel data
// while it is empty. Bytes after the acknowledgement stay in `pending`.
boost::asio::awaitable<Status> scp_read_ack(wire::Bytes& pending, enroll::TaskChannel& channel);

// One "C0600 <size> <name>" record, its bytes and the closing 0 byte, each
// acknowledged.
boost::asio::awaitable<Status> scp_send_file(enroll::TaskChannel& channel, wire::Bytes& pending,
                                             std::string_view name, std::string_view content);

boost::asio::awaitable<Status> scp_write(enroll::TaskChannel& channel, std::string_view bytes);

}  // namespace tovira::scp
