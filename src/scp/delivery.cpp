#include "scp/delivery.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "enroll/enrollment.hpp"
#include "enroll/fetch.hpp"
#include "enroll/token.hpp"

namespace tovira::scp {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The first line of what the client sent after its 1 or 2, without waiting
// for more: up to "\n" or "\r\n", or everything when there is no line end.
std::string first_line(const wire::Bytes& pending) {
  std::string_view rest(reinterpret_cast<const char*>(pending.data()), pending.size());
  size_t end = rest.find('\n');
  if (end != std::string_view::npos) {
    rest = rest.substr(0, end);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  }
  return text::utf8_lossy(rest);
}

// The most one read takes of the client's data: as much as the SSH channel
// hands over at once, so that a report after the client's 1 or 2 comes whole.
constexpr size_t kReadChunk = 64 * 1024;

std::string cert_only_notice(std::string_view alias) {
  using namespace enroll::style;
  return fmt::format(
      "\n{}{}tovira{}  that was only the certificate; `scp -r` fetches config and known_hosts too (`tovira enroll` on "
      "{} prints the command)\n\n",
      kBar, kAccent, kReset, alias);
}

// Sends what the path asks for; the notice to write on success.
awaitable<Result<std::string>> deliver(const enroll::EnrollContext& context, enroll::TaskChannel& channel,
                                       const std::string& path, bool recursive) {
  auto parsed = enroll::parse_enroll_path(path);
  if (!parsed) co_return Error(std::string(kNotATokenPath));

  wire::Bytes pending;
  TV_CO_CHECK(co_await scp_read_ack(pending, channel));
  auto fetch = enroll::fetch_enrollment(parsed->token, context);
  TV_CO_TRY(enroll::Enrollment e, co_await std::move(fetch));

  if (parsed->file) {
    for (const auto& [name, content] : e.files) {
      if (name != *parsed->file) continue;
      TV_CO_CHECK(co_await scp_send_file(channel, pending, name, content));
      co_return std::string();
    }
    co_return Error(fmt::format("no such file in the enrollment: {}", *parsed->file));
  }
  if (recursive) {
    const std::string start = fmt::format("D0700 0 {}\n", e.name);
    TV_CO_CHECK(co_await scp_write(channel, start));
    TV_CO_CHECK(co_await scp_read_ack(pending, channel));
    for (const auto& [name, content] : e.files) TV_CO_CHECK(co_await scp_send_file(channel, pending, name, content));
    TV_CO_CHECK(co_await scp_write(channel, "E\n"));
    TV_CO_CHECK(co_await scp_read_ack(pending, channel));
    co_return std::move(e.notice);
  }
  const std::string cert = enroll::find_cert_pub(e.files);
  TV_CO_CHECK(co_await scp_send_file(channel, pending, parsed->token, cert));
  co_return cert_only_notice(e.name);
}

}  // namespace

awaitable<Status> scp_write(enroll::TaskChannel& channel, std::string_view bytes) {
  co_return co_await channel.send_data(wire::as_bytes(bytes));
}

awaitable<Status> scp_read_ack(wire::Bytes& pending, enroll::TaskChannel& channel) {
  if (pending.empty()) {
    pending.resize(kReadChunk);
    const std::span<uint8_t> room(pending);
    auto read = channel.read(room);
    Result<size_t> got = co_await std::move(read);
    pending.resize(got.ok() ? *got : 0);
    if (pending.empty()) co_return Error("scp client went away");
  }
  const uint8_t ack = pending.front();
  pending.erase(pending.begin());
  if (ack == 0) co_return ok_status();
  if (ack == 1 || ack == 2) co_return Error(fmt::format("scp client reported: {}", first_line(pending)));
  co_return Error("scp protocol error");
}

awaitable<Status> scp_send_file(enroll::TaskChannel& channel, wire::Bytes& pending, std::string_view name,
                                std::string_view content) {
  const std::string record = fmt::format("C0600 {} {}\n", content.size(), name);
  TV_CO_CHECK(co_await scp_write(channel, record));
  TV_CO_CHECK(co_await scp_read_ack(pending, channel));
  TV_CO_CHECK(co_await scp_write(channel, content));
  TV_CO_CHECK(co_await scp_write(channel, std::string_view("\0", 1)));
  TV_CO_CHECK(co_await scp_read_ack(pending, channel));
  co_return ok_status();
}

awaitable<void> serve_scp_enrollment(enroll::EnrollContext context, enroll::TaskChannel& channel, std::string path,
                                     bool recursive) {
  // Awaitables are made before they are awaited, so that no temporary with a
  // destructor lives inside a co_await expression (g++ 12 mishandles those).
  auto delivery = deliver(context, channel, path, recursive);
  auto notice = co_await std::move(delivery);
  if (notice.ok()) {
    if (!notice->empty())
      (void)co_await channel.send_extended_data(enroll::kStandardError, wire::as_bytes(*notice));
    co_await channel.finish_task(0);
    co_return;
  }
  // The error may carry the machine's own texts.
  const std::string line = fmt::format("\x01tovira-relay: {}\n", text::terminal_safe(notice.error().alternate()));
  (void)co_await scp_write(channel, line);
  co_await channel.finish_task(1);
}

}  // namespace tovira::scp
