#include "enroll/script.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "enroll/fetch.hpp"

namespace tovira::enroll {

namespace {

wire::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string enroll_script(const Enrollment& e) {
  const std::string dir = fmt::format("~/.ssh/tovira/{}", e.name);
  std::string s;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "# tovira: files for `ssh {}.tovira`. Pipe this into sh, or copy the commands.\n", e.name);
  fmt::format_to(out, "mkdir -p {0} && chmod 700 ~/.ssh/tovira {0}\n", dir);
  for (const auto& [name, content] : e.files)
    fmt::format_to(out, "cat > {}/{} <<'TOVIRA_EOF'\n{}TOVIRA_EOF\n", dir, name, text::utf8_lossy(content));
  s += "[ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config\n";
  s += "grep -qF 'Include ~/.ssh/tovira/*/config' ~/.ssh/config || sed -i.bak '1i\\\nInclude ~/.ssh/tovira/*/config' "
       "~/.ssh/config\n";
  fmt::format_to(out, "echo 'ready: ssh {}.tovira'\n", e.name);
  return s;
}

boost::asio::awaitable<void> send_enroll_script_on(EnrollContext context, std::string token, TaskChannel& channel) {
  // The awaitable is made first: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.
  auto fetch = fetch_enrollment(std::move(token), context);
  auto enrollment = co_await std::move(fetch);
  if (enrollment.ok()) {
    const std::string script = enroll_script(enrollment.value());
    (void)co_await channel.send_data(bytes_of(script));
    co_await channel.finish_task(0);
  } else {
    const std::string line = fmt::format("tovira-relay: {:#}\n", enrollment.error());
    (void)co_await channel.send_extended_data(ssh::kExtendedDataStderr, bytes_of(line));
    co_await channel.finish_task(1);
  }
}

boost::asio::awaitable<void> send_enroll_script(EnrollContext context, std::string token, ssh::Channel channel) {
  auto task_channel = wrap_channel(std::move(channel));
  auto task = send_enroll_script_on(std::move(context), std::move(token), *task_channel);
  co_await std::move(task);
}

}  // namespace tovira::enroll
