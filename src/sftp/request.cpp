/*
 * Decodes one SFTP packet into a Packet. read_packet reads the type byte and sends init to
 * parse_init. For request types that carry an id, it reads the id and passes the body to
 * parse_fields, which picks a parser for the type and wraps it in fields_of. Each parser reads its
 * fields in wire order and gives nothing at the first short read. read_packet_length checks the
 * four-byte length prefix separately, before the body is read.
 */
#include "sftp/request.hpp"

#include <fmt/format.h>

namespace tovira::sftp {

namespace {

// The request keeps its own string, not a view into the packet bytes.
std::optional<std::string> read_text(wire::Reader& r) {
  auto t = r.text();
  if (!t) return std::nullopt;
  return std::string(*t);
}

std::optional<PathRequest> parse_path(wire::Reader& r) {
  auto path = read_text(r);
  if (!path) return std::nullopt;
  return PathRequest{std::move(*path)};
}

std::optional<HandleRequest> parse_handle(wire::Reader& r) {
  auto handle = read_text(r);
  if (!handle) return std::nullopt;
  return HandleRequest{std::move(*handle)};
}

std::optional<OpenRequest> parse_open(wire::Reader& r) {
  auto path = read_text(r);
  if (!path) return std::nullopt;
  auto flags = r.u32();
  if (!flags) return std::nullopt;
  auto attrs = read_attrs(r);
  if (!attrs) return std::nullopt;
  return OpenRequest{std::move(*path), *flags, std::move(*attrs)};
}

std::optional<ReadRequest> parse_read(wire::Reader& r) {
  auto handle = read_text(r);
  if (!handle) return std::nullopt;
  auto offset = r.u64();
  if (!offset) return std::nullopt;
  auto length = r.u32();
  if (!length) return std::nullopt;
  return ReadRequest{std::move(*handle), *offset, *length};
}

std::optional<WriteRequest> parse_write(wire::Reader& r) {
  auto handle = read_text(r);
  if (!handle) return std::nullopt;
  auto offset = r.u64();
  if (!offset) return std::nullopt;
  auto data = r.string();
  if (!data) return std::nullopt;
  return WriteRequest{std::move(*handle), *offset, wire::Bytes(data->begin(), data->end())};
}

std::optional<SetstatRequest> parse_setstat(wire::Reader& r) {
  auto target = read_text(r);
  if (!target) return std::nullopt;
  auto attrs = read_attrs(r);
  if (!attrs) return std::nullopt;
  return SetstatRequest{std::move(*target), std::move(*attrs)};
}

std::optional<RenameRequest> parse_rename(wire::Reader& r) {
  auto old_path = read_text(r);
  if (!old_path) return std::nullopt;
  auto new_path = read_text(r);
  if (!new_path) return std::nullopt;
  return RenameRequest{std::move(*old_path), std::move(*new_path)};
}

std::optional<SymlinkRequest> parse_symlink(wire::Reader& r) {
  auto link_path = read_text(r);
  if (!link_path) return std::nullopt;
  auto target_path = read_text(r);
  if (!target_path) return std::nullopt;
  return SymlinkRequest{std::move(*link_path), std::move(*target_path)};
}

std::optional<ExtendedRequest> parse_extended(wire::Reader& r) {
  auto name = read_text(r);
  if (!name) return std::nullopt;
  // Consuming the rest here leaves the reader empty. Without it, fields_of would refuse every
  // extended request that carries data.
  auto rest = r.rest();
  r.raw(rest.size());
  return ExtendedRequest{std::move(*name), wire::Bytes(rest.begin(), rest.end())};
}

std::optional<InitRequest> parse_init(wire::Reader& r) {
  InitRequest init;
  auto version = r.u32();
  if (!version) return std::nullopt;
  init.version = *version;
  // Extensions are read as name and data pairs until the body ends; a name without its data fails
  // the whole init.
  while (!r.empty()) {
    auto name = read_text(r);
    auto data = read_text(r);
    if (!name || !data) return std::nullopt;
    init.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return init;
}

// The fields of a request of a type that carries an id, read after the id;
// none when they do not parse or do not fill the packet exactly.
template <class Parse>
std::optional<RequestFields> fields_of(wire::Reader& r, Parse parse) {
  auto request = parse(r);
  // Leftover bytes also refuse the request: a close packet with one byte after its handle keeps
  // its id but gets no fields.
  if (!request || !r.empty()) return std::nullopt;
  return RequestFields(std::move(*request));
}

std::optional<RequestFields> parse_fields(PacketType type, wire::Reader& r) {
  using T = PacketType;
  switch (type) {
    case T::Open: return fields_of(r, parse_open);
    case T::Close:
    case T::Fstat:
    case T::Readdir: return fields_of(r, parse_handle);
    case T::Read: return fields_of(r, parse_read);
    case T::Write: return fields_of(r, parse_write);
    case T::Lstat:
    case T::Opendir:
    case T::Remove:
    case T::Rmdir:
    case T::Realpath:
    case T::Stat:
    case T::Readlink: return fields_of(r, parse_path);
    case T::Setstat:
    case T::Fsetstat:
    // Mkdir has the same shape, a path then attributes. For fsetstat, the handle lands in target.
    case T::Mkdir: return fields_of(r, parse_setstat);
    case T::Rename: return fields_of(r, parse_rename);
    case T::Symlink: return fields_of(r, parse_symlink);
    case T::Extended: return fields_of(r, parse_extended);
    default: return std::nullopt;
  }
}

bool is_request_with_id(uint8_t type) {
  // Types 3 through 20, and 200. Init (1) and the reply types (101 to 105, 201) carry no request
  // id here.
  return (type >= static_cast<uint8_t>(PacketType::Open) && type <= static_cast<uint8_t>(PacketType::Symlink)) ||
         type == static_cast<uint8_t>(PacketType::Extended);
}

}  // namespace

Result<uint32_t> read_packet_length(wire::ByteView four) {
  // The four bytes are a big-endian length of the type byte and body. For example, 262144 is
  // allowed and 262145 is refused.
  uint32_t length = wire::be32(four.data());
  if (length == 0) return Error("sftp packet without a type");
  if (length > kMaxPacketLength)
    return Error(fmt::format("sftp packet of {} bytes is over the limit of {} bytes", length, kMaxPacketLength));
  return length;
}

Packet read_packet(wire::ByteView packet) {
  wire::Reader r(packet);
  Packet out;
  auto type = r.u8();
  // An empty packet leaves every optional unset as well.
  if (!type) return out;  // type 0: not a request
  out.type = *type;
  if (out.type == static_cast<uint8_t>(PacketType::Init)) {
    out.init = parse_init(r);
    return out;
  }
  if (!is_request_with_id(out.type)) return out;
  out.id = r.u32();
  // When the id cannot be read, fields stay empty too, so a missing id can be told apart from bad
  // fields.
  if (out.id) out.fields = parse_fields(static_cast<PacketType>(out.type), r);
  return out;
}

}  // namespace tovira::sftp
