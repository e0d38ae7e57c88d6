/*
 * Runs an SFTP session over a ByteStream. PacketReader pulls whole length-prefixed packets,
 * read_packet parses each one, handle_request passes the parsed fields to the matching SftpHandler
 * virtual, and encode_reply or encode_version frames the answer that is written back. Requests are
 * strictly sequential: the next packet is read only after the previous reply has been written. The
 * SftpHandler defaults let a subclass override only the operations it serves. Every outgoing
 * packet is built by begin_packet and finish_packet, which patches in the length once the body is
 * complete.
 */
#include "sftp/server.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace tovira::sftp {

namespace asio = boost::asio;

// Defaults of the handler operations.

asio::awaitable<VersionReply> SftpHandler::init(const InitRequest&) { co_return VersionReply{}; }

// Each expansion defines one default operation that answers OpUnsupported without looking at the
// request.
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
  // The leading u32(0) reserves the four length bytes that finish_packet overwrites, so it must be
  // the first thing written.
  w.u32(0).u8(static_cast<uint8_t>(type));
  return w;
}

wire::Bytes finish_packet(wire::Writer&& w) {
  wire::Bytes bytes = std::move(w).take();
  // The length excludes its own four bytes. For example, a Writer holding 13 bytes gets a prefix
  // of 9.
  wire::put_be32(bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
  return bytes;
}

// Writes the part of a reply that follows the id; std::visit picks the overload for the variant's
// active alternative.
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
      // Each entry is its short name, then a listing-style long name built from the name and
      // attributes, then the attributes.
      w.string(entry.name).string(long_name(entry.name, entry.attrs));
      write_attrs(w, entry.attrs);
    }
  }
  void operator()(const AttrsReply& r) const { write_attrs(w, r.attrs); }
};

PacketType reply_type(const Reply& reply) {
  static constexpr std::array<PacketType, 5> kTypes = {PacketType::Status, PacketType::Handle, PacketType::Data,
                                                       PacketType::Name, PacketType::Attrs};
  // The array is indexed by the variant index, so its order must match the order of Reply's
  // alternatives, and every new alternative needs an entry here. Otherwise the lookup goes past
  // the array or picks the wrong type.
  return kTypes[reply.index()];
}

}  // namespace

wire::Bytes encode_reply(uint32_t id, const Reply& reply) {
  wire::Writer w = begin_packet(reply_type(reply));
  // The id comes right after the type byte and before the body that ReplyEncoder writes.
  w.u32(id);
  std::visit(ReplyEncoder{w}, reply);
  return finish_packet(std::move(w));
}

wire::Bytes encode_version(const VersionReply& version) {
  wire::Writer w = begin_packet(PacketType::Version);
  // A version packet carries no request id: only the version number and then each extension as a
  // name string and a data string.
  w.u32(version.version);
  for (const auto& [name, data] : version.extensions) w.string(name).string(data);
  return finish_packet(std::move(w));
}

// Request dispatch.

namespace {

// The handler's answer to a request whose fields were read.
asio::awaitable<Reply> handle_request(SftpHandler& h, PacketType type, const RequestFields& f) {
  using T = PacketType;
  // The std::get calls rely on read_packet having filled the alternative that matches the type. A
  // mismatch throws std::bad_variant_access.
  switch (type) {
    case T::Open: co_return co_await h.open(std::get<OpenRequest>(f));
    case T::Close: co_return co_await h.close(std::get<HandleRequest>(f));
    case T::Read: co_return co_await h.read(std::get<ReadRequest>(f));
    case T::Write: co_return co_await h.write(std::get<WriteRequest>(f));
    case T::Lstat: co_return co_await h.lstat(std::get<PathRequest>(f));
    case T::Fstat: co_return co_await h.fstat(std::get<HandleRequest>(f));
    case T::Setstat: co_return co_await h.setstat(std::get<SetstatRequest>(f));
    case T::Fsetstat: co_return co_await h.fsetstat(std::get<SetstatRequest>(f));
    case T::Opendir: co_return co_await h.opendir(std::get<PathRequest>(f));
    case T::Readdir: co_return co_await h.readdir(std::get<HandleRequest>(f));
    case T::Remove: co_return co_await h.remove(std::get<PathRequest>(f));
    case T::Mkdir: co_return co_await h.mkdir(std::get<SetstatRequest>(f));
    case T::Rmdir: co_return co_await h.rmdir(std::get<PathRequest>(f));
    case T::Realpath: co_return co_await h.realpath(std::get<PathRequest>(f));
    case T::Stat: co_return co_await h.stat(std::get<PathRequest>(f));
    case T::Rename: co_return co_await h.rename(std::get<RenameRequest>(f));
    case T::Readlink: co_return co_await h.readlink(std::get<PathRequest>(f));
    case T::Symlink: co_return co_await h.symlink(std::get<SymlinkRequest>(f));
    case T::Extended: co_return co_await h.extended(std::get<ExtendedRequest>(f));
    // Types without a case here, such as Init (which serve_sftp handles itself) or reply types,
    // get BadMessage.
    default: co_return StatusReply{StatusCode::BadMessage};
  }
}

// Reads whole packets from the stream through a buffer.
class PacketReader {
 public:
  // Holds the stream by reference, so the stream must outlive the reader.
  explicit PacketReader(ByteStream& stream) : stream_(stream) {}

  // Puts the next packet's type and body into `packet`; false when the
  // stream ended between packets.
  asio::awaitable<Result<bool>> next(wire::Bytes& packet) {
    // may_end is true here: a stream that ends before any byte of the length is the normal end of
    // the session.
    TV_CO_TRY(bool more, co_await fill(4, true));
    if (!more) co_return false;
    TV_CO_TRY(uint32_t length, read_packet_length(wire::ByteView(buf_.data() + pos_, 4)));
    pos_ += 4;
    // may_end is false: once the length has been read, a stream that ends before the body is
    // complete is an error.
    TV_CO_CHECK(co_await fill(length, false));
    // The packet receives a copy of the type byte and the body, without the length prefix. The
    // buffered bytes after it stay for the next call.
    packet.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    pos_ += length;
    co_return true;
  }

 private:
  // Makes `n` unread bytes available. False when the stream ended before any
  // byte of them and `may_end` is set; an error when it ended part way.
  asio::awaitable<Result<bool>> fill(size_t n, bool may_end) {
    // Consumed bytes are dropped only when a read is needed, so the buffer does not keep growing.
    // For example, with pos_ 20, size 24 and n 4, nothing is erased.
    if (pos_ > 0 && buf_.size() - pos_ < n) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    while (buf_.size() - pos_ < n) {
      size_t have = buf_.size();
      // Asks for at least 16 KiB, so one read can bring in several small packets. For example, n 4
      // with 1 byte available asks for 16384 bytes, while a 40000-byte shortfall asks for exactly
      // that.
      size_t want = std::max<size_t>(n - (have - pos_), 16 * 1024);
      // The tail is grown first so that read_some writes straight into it. It is then cut back to
      // the count actually received.
      buf_.resize(have + want);
      auto got = co_await stream_.read_some(std::span(buf_).subspan(have, want));
      if (!got.ok()) {
        // On a read error the unfilled tail is removed, so buf_ holds only received bytes.
        buf_.resize(have);
        co_return std::move(got).error().context("reading an sftp packet");
      }
      buf_.resize(have + *got);
      if (*got == 0) {
        // A clean end needs both conditions: ending was allowed and no byte of the requested span
        // has arrived.
        if (may_end && buf_.size() == pos_) co_return false;
        co_return Error("sftp stream ended inside a packet");
      }
    }
    co_return true;
  }

  ByteStream& stream_;
  wire::Bytes buf_;
  // Offset in buf_ of the first byte not yet handed out.
  size_t pos_ = 0;
};

}  // namespace

asio::awaitable<Status> serve_sftp(ByteStream& stream, SftpHandler& handler) {
  PacketReader reader(stream);
  wire::Bytes packet;
  while (true) {
    TV_CO_TRY(bool more, co_await reader.next(packet));
    // A stream that ends between packets is the only way this loop ends with success.
    if (!more) co_return ok_status();
    const Packet request = read_packet(packet);
    wire::Bytes out;
    if (request.type == static_cast<uint8_t>(PacketType::Init)) {
      // A malformed init ends the session, while other malformed requests get a BadMessage reply.
      if (!request.init) co_return Error("malformed sftp init");
      out = encode_version(co_await handler.init(*request.init));
    } else if (!request.id) {
      // The id could not be read, so the reply uses id 0.
      out = encode_reply(0, StatusReply{StatusCode::BadMessage});
    } else if (!request.fields) {
      out = encode_reply(*request.id, StatusReply{StatusCode::BadMessage});
    } else {
      Reply reply = co_await handle_request(handler, static_cast<PacketType>(request.type), *request.fields);
      out = encode_reply(*request.id, reply);
    }
    // A failed write ends the session with added context. Nothing later is read.
    TV_CO_CHECK_CTX(co_await stream.write_all(out), "writing an sftp reply");
  }
}

}  // namespace tovira::sftp
