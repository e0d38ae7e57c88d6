// SFTP protocol version 3 (draft-ietf-secsh-filexfer-02): packet types,
// status codes, open flags, file attributes and the name entries of name
// replies, with their wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wire.hpp"

namespace tovira::sftp {

inline constexpr uint32_t kProtocolVersion = 3;

enum class PacketType : uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

enum class StatusCode : uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};

// The standard text of a status code ("Ok", "Eof", ...); "Unknown error" for
// a code outside the nine defined ones.
std::string_view status_text(StatusCode code);

// Language tag of every status message this server sends.
inline constexpr std::string_view kStatusLanguage = "en-US";

// Open flags (pflags of an open request).
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x00000001;
inline constexpr uint32_t kAttrUidGid = 0x00000002;
inline constexpr uint32_t kAttrPermissions = 0x00000004;
inline constexpr uint32_t kAttrAcModTime = 0x00000008;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Permission bits of the file type.
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeRegular = 0100000;

struct Attrs {
  struct Ids {
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool operator==(const Ids&) const = default;
  };
  struct Times {
    uint32_t atime = 0;
    uint32_t mtime = 0;
    bool operator==(const Times&) const = default;
  };
  std::optional<uint64_t> size;
  std::optional<Ids> ids;
  std::optional<uint32_t> permissions;
  std::optional<Times> times;
  std::vector<std::pair<std::string, std::string>> extended;

  bool operator==(const Attrs&) const = default;
};

void write_attrs(wire::Writer& w, const Attrs& attrs);
// No value when the attributes are cut short. Flag bits that version 3 does
// not define are ignored.
std::optional<Attrs> read_attrs(wire::Reader& r);

// One entry of a name reply; the long name is made from the attributes and
// the name when the reply is written (see long_name).
struct NameEntry {
  std::string name;
  Attrs attrs;
  bool operator==(const NameEntry&) const = default;
};

// The long name of an entry in the manner of `ls -l`:
// "drwx------ 0 0 0 0 Jan 01 1970 00:00 /". Type letter from the directory
// bit, nine permission letters, " 0 ", owner and group ids, the size, the
// modification time in UTC as "%b %d %Y %H:%M", then the name; absent values
// count as 0.
std::string long_name(std::string_view name, const Attrs& attrs);

}  // namespace tovira::sftp
