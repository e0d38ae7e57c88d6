#include "sftp/server.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace tovira::sftp {

namespace asio = boost::asio;

// Defaults of the handler operations.

asio::awaitable<VersionReply> SftpHandler::init(const InitRequest&) { co_return VersionReply{}; }

#define TV_SFTP_UNSUPPORTED(op, Request) \
  SftpHandler::Answer SftpHandler::op(const Request&) { co_return StatusReply{StatusCode::OpUnsupported}; }
TV_SFTP_UNSUPPORTED(open, OpenRequest)
TV_SFTP_UNSUPPORTED(close, HandleRequest)
TV_SFTP_UNSUPPORTED(read, ReadRequest)
TV_SFTP_UNSUPPORTED(write, WriteRequest)
TV_SFTP_UNSUPPORTED(lstat, PathRequest)
TV_SFTP_UNSUPPORTED(fstat, HandleRequest)
TV_SFTP_UNSUPPORTED(setstat, SetstatRequest)
TV_SFTP_UNSUPPORTED(fsetstat, SetstatRequest)
TV_SFTP_UNSUPPORTED(opendir, PathRequest)
TV_SFTP_UNSUPPORTED(readdir, HandleRequest)
TV_SFTP_UNSUPPORTED(remove, PathRequest)
TV_SFTP_UNSUPPORTED(mkdir, SetstatRequest)
TV_SFTP_UNSUPPORTED(rmdir, PathRequest)
TV_SFTP_UNSUPPORTED(realpath, PathRequest)
TV_SFTP_UNSUPPORTED(stat, PathRequest)
TV_SFTP_UNSUPPORTED(rename, RenameRequest)
TV_SFTP_UNSUPPORTED(readlink, PathRequest)
TV_SFTP_UNSUPPORTED(symlink, SymlinkRequest)
TV_SFTP_UNSUPPORTED(extended, ExtendedRequest)
#undef TV_SFTP_UNSUPPORTED

// Reply encoding.

namespace {

// Starts a packet: room for the length, then the type.
wire::Writer begin_packet(PacketType type) {
  wire::Writer w;
  w.u32(0).u8(static_cast<uint8_t>(type));
  return w;
}

wire::Bytes finish_packet(wire::Writer&& w) {
  wire::Bytes bytes = std::move(w).take();
  uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
  bytes[0] = uint8_t(length >> 24);
  bytes[1] = uint8_t(length >> 16);
  bytes[2] = uint8_t(length >> 8);
  bytes[3] = uint8_t(length);
  return bytes;
}

struct ReplyEncoder {
  wire::Writer& w;
  void operator()(const StatusReply& r) const {
    w.u32(static_cast<uint32_t>(r.code)).string(status_text(r.code)).string(kStatusLanguage);
  }
  void operator()(const HandleReply& r) const { w.string(r.handle); }
  void operator()(const DataReply& r) const { w.string(r.data); }
  void operator()(const NameReply& r) const {
    w.u32(static_cast<uint32_t>(r.entries.size()));
    for (const auto& entry : r.entries) {
      w.string(entry.name).string(long_name(entry.name, entry.attrs));
      write_attrs(w, entry.attrs);
    }
  }
  void operator()(const AttrsReply& r) const { write_attrs(w, r.attrs); }
};

PacketType reply_type(const Reply& reply) {
  static constexpr std::array<PacketType, 5> kTypes = {PacketType::Status, PacketType::Handle, PacketType::Data,
                                                       PacketType::Name, PacketType::Attrs};
  return kTypes[reply.index()];
}

}  // namespace

wire::Bytes encode_reply(uint32_t id, const Reply& reply) {
  wire::Writer w = begin_packet(reply_type(reply));
  w.u32(id);
  std::visit(ReplyEncoder{w}, reply);
  return finish_packet(std::move(w));
}

wire::Bytes encode_version(const VersionReply& version) {
  wire::Writer w = begin_packet(PacketType::Version);
  w.u32(version.version);
  for (const auto& [name, data] : version.extensions) w.string(name).string(data);
  return finish_packet(std::move(w));
}

// Request parsing.

namespace {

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
  auto rest = r.rest();
  r.raw(rest.size());
  return ExtendedRequest{std::move(*name), wire::Bytes(rest.begin(), rest.end())};
}

std::optional<InitRequest> parse_init(wire::Reader& r) {
  InitRequest init;
  auto version = r.u32();
  if (!version) return std::nullopt;
  init.version = *version;
  while (!r.empty()) {
    auto name = read_text(r);
    auto data = read_text(r);
    if (!name || !data) return std::nullopt;
    init.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return init;
}

// Parses the request's fields with `parse` and, when they parse and fill the
// packet exactly, calls the handler operation with them.
template <class Parse, class Call>
asio::awaitable<Reply> dispatch(wire::Reader& r, Parse parse, Call call) {
  auto request = parse(r);
  if (!request || !r.empty()) co_return StatusReply{StatusCode::BadMessage};
  co_return co_await call(*request);
}

// The answer to one request packet whose type byte and id were read.
asio::awaitable<Reply> handle_request(SftpHandler& h, PacketType type, wire::Reader& r) {
  using T = PacketType;
  switch (type) {
    case T::Open:
      co_return co_await dispatch(r, parse_open, [&](const OpenRequest& q) { return h.open(q); });
    case T::Close:
      co_return co_await dispatch(r, parse_handle, [&](const HandleRequest& q) { return h.close(q); });
    case T::Read:
      co_return co_await dispatch(r, parse_read, [&](const ReadRequest& q) { return h.read(q); });
    case T::Write:
      co_return co_await dispatch(r, parse_write, [&](const WriteRequest& q) { return h.write(q); });
    case T::Lstat:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.lstat(q); });
    case T::Fstat:
      co_return co_await dispatch(r, parse_handle, [&](const HandleRequest& q) { return h.fstat(q); });
    case T::Setstat:
      co_return co_await dispatch(r, parse_setstat, [&](const SetstatRequest& q) { return h.setstat(q); });
    case T::Fsetstat:
      co_return co_await dispatch(r, parse_setstat, [&](const SetstatRequest& q) { return h.fsetstat(q); });
    case T::Opendir:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.opendir(q); });
    case T::Readdir:
      co_return co_await dispatch(r, parse_handle, [&](const HandleRequest& q) { return h.readdir(q); });
    case T::Remove:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.remove(q); });
    case T::Mkdir:
      co_return co_await dispatch(r, parse_setstat, [&](const SetstatRequest& q) { return h.mkdir(q); });
    case T::Rmdir:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.rmdir(q); });
    case T::Realpath:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.realpath(q); });
    case T::Stat:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.stat(q); });
    case T::Rename:
      co_return co_await dispatch(r, parse_rename, [&](const RenameRequest& q) { return h.rename(q); });
    case T::Readlink:
      co_return co_await dispatch(r, parse_path, [&](const PathRequest& q) { return h.readlink(q); });
    case T::Symlink:
      co_return co_await dispatch(r, parse_symlink, [&](const SymlinkRequest& q) { return h.symlink(q); });
    case T::Extended:
      co_return co_await dispatch(r, parse_extended, [&](const ExtendedRequest& q) { return h.extended(q); });
    default:
      co_return StatusReply{StatusCode::BadMessage};
  }
}

bool is_request_with_id(uint8_t type) {
  return (type >= static_cast<uint8_t>(PacketType::Open) && type <= static_cast<uint8_t>(PacketType::Symlink)) ||
         type == static_cast<uint8_t>(PacketType::Extended);
}

// Reads whole packets from the stream through a buffer.
class PacketReader {
 public:
  explicit PacketReader(ByteStream& stream) : stream_(stream) {}

  // Puts the next packet's type and body into `packet`; false when the
  // stream ended between packets.
  asio::awaitable<Result<bool>> next(wire::Bytes& packet) {
    TV_CO_TRY(bool more, co_await fill(4, true));
    if (!more) co_return false;
    uint32_t length = (uint32_t(buf_[pos_]) << 24) | (uint32_t(buf_[pos_ + 1]) << 16) |
                      (uint32_t(buf_[pos_ + 2]) << 8) | uint32_t(buf_[pos_ + 3]);
    pos_ += 4;
    if (length == 0) co_return Error("sftp packet without a type");
    if (length > kMaxPacketLength)
      co_return Error(fmt::format("sftp packet of {} bytes is over the limit of {} bytes", length, kMaxPacketLength));
    TV_CO_CHECK(co_await fill(length, false));
    packet.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    pos_ += length;
    co_return true;
  }

 private:
  // Makes `n` unread bytes available. False when the stream ended before any
  // byte of them and `may_end` is set; an error when it ended part way.
  asio::awaitable<Result<bool>> fill(size_t n, bool may_end) {
    if (pos_ > 0 && buf_.size() - pos_ < n) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    while (buf_.size() - pos_ < n) {
      size_t have = buf_.size();
      size_t want = std::max<size_t>(n - (have - pos_), 16 * 1024);
      buf_.resize(have + want);
      auto got = co_await stream_.read_some(std::span(buf_).subspan(have, want));
      if (!got.ok()) {
        buf_.resize(have);
        co_return std::move(got).error().context("reading an sftp packet");
      }
      buf_.resize(have + *got);
      if (*got == 0) {
        if (may_end && buf_.size() == pos_) co_return false;
        co_return Error("sftp stream ended inside a packet");
      }
    }
    co_return true;
  }

  ByteStream& stream_;
  wire::Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace

asio::awaitable<Status> serve_sftp(ByteStream& stream, SftpHandler& handler) {
  PacketReader reader(stream);
  wire::Bytes packet;
  while (true) {
    TV_CO_TRY(bool more, co_await reader.next(packet));
    if (!more) co_return ok_status();
    wire::Reader r(packet);
    uint8_t type = *r.u8();
    wire::Bytes out;
    if (type == static_cast<uint8_t>(PacketType::Init)) {
      auto init = parse_init(r);
      if (!init) co_return Error("malformed sftp init");
      out = encode_version(co_await handler.init(*init));
    } else if (!is_request_with_id(type)) {
      out = encode_reply(0, StatusReply{StatusCode::BadMessage});
    } else if (auto id = r.u32(); !id) {
      out = encode_reply(0, StatusReply{StatusCode::BadMessage});
    } else {
      Reply reply = co_await handle_request(handler, static_cast<PacketType>(type), r);
      out = encode_reply(*id, reply);
    }
    TV_CO_CHECK_CTX(co_await stream.write_all(out), "writing an sftp reply");
  }
}

}  // namespace tovira::sftp
