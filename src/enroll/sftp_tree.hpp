// The read-only SFTP tree of enrollments: "/" exists and cannot be listed;
// every token T is a directory /T holding the enrollment's files; /T/F is a
// read-only file with that file's content. Nothing lies on disk: the first
// request naming a token fetches its enrollment. When all files of a token
// were read to their end and closed, the enrollment notice is written once
// to the client's standard error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "enroll/context.hpp"
#include "enroll/enrollment.hpp"
#include "sftp/server.hpp"

namespace tovira::enroll {

// Obtains the enrollment of a token (through the connection's cache).
using FetchEnrollment = std::function<boost::asio::awaitable<Result<Enrollment>>(std::string token)>;

// Where the notice goes: the channel's standard-error stream.
class NoticeWriter {
 public:
  virtual ~NoticeWriter() = default;
  // Takes some of `bytes` and says how many.
  virtual boost::asio::awaitable<Result<size_t>> write(wire::ByteView bytes) = 0;
  virtual boost::asio::awaitable<Status> flush() = 0;
};

class EnrollSftpHandler : public sftp::SftpHandler {
 public:
  EnrollSftpHandler(FetchEnrollment fetch, NoticeWriter& notice_writer)
      : fetch_(std::move(fetch)), notice_writer_(notice_writer) {}
  // Fetches through `fetch_enrollment` with this session's copy of the
  // connection's context.
  EnrollSftpHandler(EnrollContext context, NoticeWriter& notice_writer);

  Answer open(const sftp::OpenRequest& request) override;
  Answer close(const sftp::HandleRequest& request) override;
  Answer read(const sftp::ReadRequest& request) override;
  Answer lstat(const sftp::PathRequest& request) override;
  Answer fstat(const sftp::HandleRequest& request) override;
  Answer opendir(const sftp::PathRequest& request) override;
  Answer readdir(const sftp::HandleRequest& request) override;
  Answer realpath(const sftp::PathRequest& request) override;
  Answer stat(const sftp::PathRequest& request) override;

 private:
  struct DirHandle {
    bool listed = false;
    Enrollment enrollment;
  };
  struct FileHandle {
    bool read_to_end = false;
    std::string token;
    std::string file;
    std::string content;
  };
  using OpenHandle = std::variant<DirHandle, FileHandle>;

  struct Found {
    std::string token;
    std::optional<std::string> file;
    Enrollment enrollment;
    const std::string& content() const;
  };

  boost::asio::awaitable<std::variant<Found, sftp::StatusCode>> fetch_path(const std::string& path);
  boost::asio::awaitable<sftp::Reply> stat_path(const std::string& path);
  std::string new_handle(OpenHandle handle);
  boost::asio::awaitable<void> send_notice(const std::string& token);

  FetchEnrollment fetch_;
  NoticeWriter& notice_writer_;
  std::map<std::string, OpenHandle> handles_;
  std::set<std::pair<std::string, std::string>> fetched_files_;
  std::set<std::string> noticed_tokens_;
  uint64_t next_handle_ = 1;
};

// Attributes of the tree's directories (the root and every token) and files.
sftp::Attrs tree_directory_attrs();
sftp::Attrs tree_file_attrs(uint64_t size);

}  // namespace tovira::enroll
