/*
 * Serves a read-only virtual tree over SFTP. The root cannot be listed, each token names a
 * directory, and each file of that token's enrollment is a file beneath it. Paths resolve through
 * fetch_path, which obtains the enrollment from the injected fetch function. open and opendir
 * store a copy of the content or listing under generated handle names, and later reads work on
 * that copy. Once every file of a token has been read to the end and closed, the token's notice is
 * written once through the notice writer.
 */
#include "enroll/sftp_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "enroll/fetch.hpp"
#include "enroll/token.hpp"

namespace tovira::enroll {

namespace asio = boost::asio;
using namespace sftp;

// Directories report size 0 and mode 0700.
Attrs tree_directory_attrs() {
  Attrs a;
  a.size = 0;
  a.permissions = kModeDirectory | 0700;
  return a;
}

// Files report their content size and mode 0600.
Attrs tree_file_attrs(uint64_t size) {
  Attrs a;
  a.size = size;
  a.permissions = kModeRegular | 0600;
  return a;
}

namespace {

// "", ".", "/" and "./" after outer white space and outer runs of double
// quotes are removed.
bool is_root(std::string_view path) {
  // For example, ` "./" ` is trimmed to `"./"`, stripped of quotes to `./`, and counts as the
  // root.
  std::string_view s = text::trim_white_space(path);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s.empty() || s == "." || s == "/" || s == "./";
}

StatusReply status(StatusCode code) { return StatusReply{code}; }

}  // namespace

EnrollSftpHandler::EnrollSftpHandler(EnrollContext context, NoticeWriter& notice_writer)
    : EnrollSftpHandler(
          [context = std::make_shared<const EnrollContext>(std::move(context))](std::string token) {
            return fetch_enrollment(std::move(token), *context);
          },
          notice_writer) {}

const std::string& EnrollSftpHandler::Found::content() const {
  // Returned by reference for a directory or for a file name the enrollment lacks.
  static const std::string kEmpty;
  if (!file) return kEmpty;
  for (const auto& [name, content] : enrollment.files)
    if (name == *file) return content;
  return kEmpty;
}

asio::awaitable<std::variant<EnrollSftpHandler::Found, StatusCode>> EnrollSftpHandler::fetch_path(
    const std::string& path) {
  auto parsed = parse_enroll_path(path);
  // A path that does not parse as an enrollment path reads as missing.
  if (!parsed) co_return StatusCode::NoSuchFile;
  auto fetched = co_await fetch_(parsed->token);
  if (!fetched.ok()) {
    // The failure text goes only to the log; the client sees PermissionDenied alone.
    TV_WARN(log::kSftp, "sftp enrollment failed: {}", text::escape_controls(fetched.error().alternate()));
    co_return StatusCode::PermissionDenied;
  }
  if (parsed->file) {
    const auto& files = fetched->files;
    // A file name that the enrollment does not hold is missing, even when the token itself fetched
    // fine.
    bool present = std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == *parsed->file; });
    if (!present) co_return StatusCode::NoSuchFile;
  }
  co_return Found{std::move(parsed->token), std::move(parsed->file), std::move(*fetched)};
}

asio::awaitable<Reply> EnrollSftpHandler::stat_path(const std::string& path) {
  if (is_root(path)) co_return AttrsReply{tree_directory_attrs()};
  auto found = co_await fetch_path(path);
  if (auto* code = std::get_if<StatusCode>(&found)) co_return status(*code);
  const Found& f = std::get<Found>(found);
  if (!f.file) co_return AttrsReply{tree_directory_attrs()};
  co_return AttrsReply{tree_file_attrs(f.content().size())};
}

std::string EnrollSftpHandler::new_handle(OpenHandle handle) {
  // Handle names come from a counter: h0, h1, and so on.
  std::string name = fmt::format("h{}", next_handle_++);
  handles_.insert_or_assign(name, std::move(handle));
  return name;
}

SftpHandler::Answer EnrollSftpHandler::open(const OpenRequest& request) {
  // Any flag that would write is refused before anything is fetched.
  if (request.flags & (kOpenWrite | kOpenAppend | kOpenCreate | kOpenTruncate))
    co_return status(StatusCode::PermissionDenied);
  auto found = co_await fetch_path(request.path);
  if (auto* code = std::get_if<StatusCode>(&found)) co_return status(*code);
  Found& f = std::get<Found>(found);
  if (!f.file) co_return status(StatusCode::NoSuchFile);
  // Copied because the handle must own its content.
  std::string content = f.content();
  co_return HandleReply{new_handle(FileHandle{false, std::move(f.token), std::move(*f.file), std::move(content)})};
}

SftpHandler::Answer EnrollSftpHandler::close(const HandleRequest& request) {
  auto it = handles_.find(request.handle);
  // Closing an unknown handle still answers Ok.
  if (it == handles_.end()) co_return status(StatusCode::Ok);
  OpenHandle handle = std::move(it->second);
  handles_.erase(it);
  // Only a file handle read to its end records the file and may trigger the notice.
  if (auto* file = std::get_if<FileHandle>(&handle); file && file->read_to_end) {
    fetched_files_.emplace(file->token, file->file);
    co_await send_notice(file->token);
  }
  co_return status(StatusCode::Ok);
}

SftpHandler::Answer EnrollSftpHandler::read(const ReadRequest& request) {
  auto it = handles_.find(request.handle);
  FileHandle* file = it == handles_.end() ? nullptr : std::get_if<FileHandle>(&it->second);
  if (!file) co_return status(StatusCode::NoSuchFile);
  const uint64_t size = file->content.size();
  // With size 100, offset 90 and length 20: start is 90, end is 100, read_to_end is set, and 10
  // bytes are returned. With offset 120, start clamps to 100 and the answer is Eof, but
  // read_to_end is still set.
  const uint64_t start = std::min(request.offset, size);
  // start <= size, so start + length cannot overflow 64 bits.
  const uint64_t end = std::min(start + request.length, size);
  if (start + request.length >= size) file->read_to_end = true;
  if (request.offset >= size) co_return status(StatusCode::Eof);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file->content.data());
  co_return DataReply{wire::Bytes(bytes + start, bytes + end)};
}

SftpHandler::Answer EnrollSftpHandler::lstat(const PathRequest& request) { return stat_path(request.path); }
SftpHandler::Answer EnrollSftpHandler::stat(const PathRequest& request) { return stat_path(request.path); }

SftpHandler::Answer EnrollSftpHandler::fstat(const HandleRequest& request) {
  auto it = handles_.find(request.handle);
  if (it == handles_.end()) co_return status(StatusCode::NoSuchFile);
  // Any non-file handle is a directory handle.
  if (auto* file = std::get_if<FileHandle>(&it->second)) co_return AttrsReply{tree_file_attrs(file->content.size())};
  co_return AttrsReply{tree_directory_attrs()};
}

SftpHandler::Answer EnrollSftpHandler::opendir(const PathRequest& request) {
  if (is_root(request.path)) co_return status(StatusCode::PermissionDenied);
  auto found = co_await fetch_path(request.path);
  if (auto* code = std::get_if<StatusCode>(&found)) co_return status(*code);
  Found& f = std::get<Found>(found);
  if (f.file) co_return status(StatusCode::NoSuchFile);
  co_return HandleReply{new_handle(DirHandle{false, std::move(f.enrollment)})};
}

SftpHandler::Answer EnrollSftpHandler::readdir(const HandleRequest& request) {
  auto it = handles_.find(request.handle);
  DirHandle* dir = it == handles_.end() ? nullptr : std::get_if<DirHandle>(&it->second);
  if (!dir) co_return status(StatusCode::NoSuchFile);
  // The whole listing goes out in one reply, so the next readdir on the handle answers Eof.
  if (dir->listed) co_return status(StatusCode::Eof);
  dir->listed = true;
  NameReply reply;
  for (const auto& [name, content] : dir->enrollment.files)
    reply.entries.push_back(NameEntry{name, tree_file_attrs(content.size())});
  co_return reply;
}

SftpHandler::Answer EnrollSftpHandler::realpath(const PathRequest& request) {
  if (is_root(request.path)) co_return NameReply{{NameEntry{"/", tree_directory_attrs()}}};
  auto found = co_await fetch_path(request.path);
  if (auto* code = std::get_if<StatusCode>(&found)) co_return status(*code);
  const Found& f = std::get<Found>(found);
  if (!f.file) co_return NameReply{{NameEntry{fmt::format("/{}", f.token), tree_directory_attrs()}}};
  co_return NameReply{{NameEntry{fmt::format("/{}/{}", f.token, *f.file), tree_file_attrs(f.content().size())}}};
}

asio::awaitable<void> EnrollSftpHandler::send_notice(const std::string& token) {
  // Each token's notice is sent at most once per handler.
  if (noticed_tokens_.contains(token)) co_return;
  auto fetched = co_await fetch_(token);
  if (!fetched.ok()) co_return;
  for (const auto& [name, content] : fetched->files)
    if (!fetched_files_.contains({token, name})) co_return;
  // Marked before writing, so a failed write is not retried.
  noticed_tokens_.insert(token);
  wire::ByteView rest = wire::as_bytes(fetched->notice);
  while (!rest.empty()) {
    auto taken = co_await notice_writer_.write(rest);
    // Stops on an error or on zero progress, so the loop cannot spin.
    if (!taken.ok() || *taken == 0) break;
    rest = rest.subspan(std::min(*taken, rest.size()));
  }
  (void)co_await notice_writer_.flush();
}

}  // namespace tovira::enroll
