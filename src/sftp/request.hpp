// SFTP version 3 requests: the fields of each request type and the reading
// of one packet into them, without any I/O, so that the server and the fuzz
// target share it.
//
// Framing: a packet is a uint32 length, then that many bytes (type byte and
// body). A length of 0 or one over kMaxPacketLength is a framing fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "sftp/protocol.hpp"

namespace tovira::sftp {

inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Requests, one struct per request type, with the fields after the id.
struct InitRequest {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
struct OpenRequest {
  std::string path;
  uint32_t flags = 0;
  Attrs attrs;
};
struct HandleRequest {  // close, fstat, readdir
  std::string handle;
};
struct ReadRequest {
  std::string handle;
  uint64_t offset = 0;
  uint32_t length = 0;
};
struct WriteRequest {
  std::string handle;
  uint64_t offset = 0;
  wire::Bytes data;
};
struct PathRequest {  // lstat, stat, opendir, remove, rmdir, realpath, readlink
  std::string path;
};
struct SetstatRequest {  // setstat and mkdir (a path), fsetstat (a handle)
  std::string target;
  Attrs attrs;
};
struct RenameRequest {
  std::string old_path;
  std::string new_path;
};
struct SymlinkRequest {
  std::string link_path;
  std::string target_path;
};
struct ExtendedRequest {
  std::string name;
  wire::Bytes data;  // the rest of the packet, not parsed
};

// The fields of a request with an id; which alternative goes with which
// packet type is fixed by the type (see the structs above).
using RequestFields = std::variant<OpenRequest, HandleRequest, ReadRequest, WriteRequest, PathRequest, SetstatRequest,
                                   RenameRequest, SymlinkRequest, ExtendedRequest>;

// One packet (type byte and body) as read.
struct Packet {
  uint8_t type = 0;
  // An init that parses.
  std::optional<InitRequest> init;
  // A request type that carries an id, and its id when it could be read.
  std::optional<uint32_t> id;
  // With the id: the request's fields when they parse and fill the packet exactly.
  std::optional<RequestFields> fields;
};

// The length in the first four bytes of a packet: an error for 0 ("sftp
// packet without a type") and for one over kMaxPacketLength.
Result<uint32_t> read_packet_length(wire::ByteView four);

// Reads one packet (type byte and body); an empty one reads as type 0.
Packet read_packet(wire::ByteView packet);

}  // namespace tovira::sftp
