// An SFTP version 3 server: reads request packets from a byte stream, calls
// one SftpHandler operation per request and writes the handler's answer as
// the reply with the request's id.
//
// Framing (sftp/request.hpp): a length over kMaxPacketLength, a length of 0,
// or a stream that ends inside a packet ends the session with an error. A
// request whose fields do not parse, or that carries bytes after its last
// field, is answered with status 5 "Bad message" (id 0 when not even the id
// could be read) and the session goes on. A packet of any type that is not a request (a reply type,
// or a type version 3 does not define) is answered with status 5 and id 0.
// A malformed init ends the session with an error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "sftp/protocol.hpp"
#include "sftp/request.hpp"
#include "sftp/stream.hpp"

namespace tovira::sftp {

// Replies a handler can give.
struct StatusReply {
  StatusCode code = StatusCode::Ok;
  bool operator==(const StatusReply&) const = default;
};
struct HandleReply {
  std::string handle;
  bool operator==(const HandleReply&) const = default;
};
struct DataReply {
  wire::Bytes data;
  bool operator==(const DataReply&) const = default;
};
struct NameReply {
  std::vector<NameEntry> entries;
  bool operator==(const NameReply&) const = default;
};
struct AttrsReply {
  Attrs attrs;
  bool operator==(const AttrsReply&) const = default;
};
using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply>;

struct VersionReply {
  uint32_t version = kProtocolVersion;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// The operations of an SFTP session. Every default answers status 8
// "Operation unsupported"; init answers version 3 without extensions.
class SftpHandler {
 public:
  using Answer = boost::asio::awaitable<Reply>;
  virtual ~SftpHandler() = default;

  virtual boost::asio::awaitable<VersionReply> init(const InitRequest& request);
  virtual Answer open(const OpenRequest& request);
  virtual Answer close(const HandleRequest& request);
  virtual Answer read(const ReadRequest& request);
  virtual Answer write(const WriteRequest& request);
  virtual Answer lstat(const PathRequest& request);
  virtual Answer fstat(const HandleRequest& request);
  virtual Answer setstat(const SetstatRequest& request);
  virtual Answer fsetstat(const SetstatRequest& request);
  virtual Answer opendir(const PathRequest& request);
  virtual Answer readdir(const HandleRequest& request);
  virtual Answer remove(const PathRequest& request);
  virtual Answer mkdir(const SetstatRequest& request);
  virtual Answer rmdir(const PathRequest& request);
  virtual Answer realpath(const PathRequest& request);
  virtual Answer stat(const PathRequest& request);
  virtual Answer rename(const RenameRequest& request);
  virtual Answer readlink(const PathRequest& request);
  virtual Answer symlink(const SymlinkRequest& request);
  virtual Answer extended(const ExtendedRequest& request);
};

// The packet of a reply (length prefix included).
wire::Bytes encode_reply(uint32_t id, const Reply& reply);
wire::Bytes encode_version(const VersionReply& version);

// Serves requests one at a time, in arrival order, until the stream ends.
// Ends with success when the stream ends between packets, with an error on a
// framing fault, a malformed init or a failed read or write.
boost::asio::awaitable<Status> serve_sftp(ByteStream& stream, SftpHandler& handler);

}  // namespace tovira::sftp
