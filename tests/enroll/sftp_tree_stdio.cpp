// Serves the enrollment tree on standard input and output, for driving with
// `sftp -D`. Arguments: a token and a directory holding cert.pub,
// known_hosts and config. That token enrolls with those files and the notice
// "enrollment notice\n"; every other token fails. The notice goes to
// standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "enroll/sftp_tree.hpp"

namespace asio = boost::asio;
using namespace tovira;

namespace {

class StdioStream : public sftp::ByteStream {
 public:
  explicit StdioStream(asio::any_io_executor ex) : in_(ex, ::dup(0)), out_(ex, ::dup(1)) {}

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    boost::system::error_code ec;
    size_t n = co_await in_.async_read_some(asio::buffer(out.data(), out.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Error::from_code(ec);
    co_return n;
  }
  asio::awaitable<Status> write_all(wire::ByteView bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(out_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::from_code(ec);
    co_return ok_status();
  }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
};

// Writes the notice to standard error as it stands (this program's stderr is
// the sftp client's).
class StderrNotice : public enroll::NoticeWriter {
 public:
  asio::awaitable<Result<size_t>> write(wire::ByteView bytes) override {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0) co_return Error::from_errno(errno);
    co_return static_cast<size_t>(n);
  }
  asio::awaitable<Status> flush() override { co_return ok_status(); }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOKEN DIR\n", argv[0]);
    return 2;
  }
  const std::string token = argv[1];
  const std::string dir = argv[2];
  enroll::Enrollment enrollment{"box", {}, "enrollment notice\n"};
  for (const char* name : {"cert.pub", "known_hosts", "config"})
    enrollment.files.emplace_back(name, read_file(dir + "/" + name));

  auto fetch = [&](std::string asked) -> asio::awaitable<Result<enroll::Enrollment>> {
    if (asked == token) co_return enrollment;
    co_return Error("credential unknown").context("machine refused");
  };

  asio::io_context io;
  StdioStream stream(io.get_executor());
  StderrNotice notice;
  enroll::EnrollSftpHandler handler(fetch, notice);
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Status served = co_await sftp::serve_sftp(stream, handler);
        if (!served.ok()) {
          std::fprintf(stderr, "sftp session failed: %s\n", served.error().alternate().c_str());
          status = 1;
        }
      },
      asio::detached);
  io.run();
  return status;
}
