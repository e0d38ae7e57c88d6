#include "enroll/script.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>

#include "base/text.hpp"
#include "enroll/fetch.hpp"

namespace tovira::enroll {

namespace {

wire::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A name that the script may write as a shell word and a path component
// without quoting.
bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Error unsafe_name(std::string_view name) {
  return Error(fmt::format("the enrollment holds a name that the script cannot carry: {}", text::debug_str(name)));
}

}  // namespace

std::string random_end_marker() {
  uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // Without randomness any value that differs from draw to draw still
    // serves: the texts are searched for the marker before it is used.
    static std::atomic<uint64_t> draws{0};
    value = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) + draws++;
  }
  return fmt::format("TOVIRA_EOF_{:016x}", value);
}

Result<std::string> enroll_script(const Enrollment& e, const std::function<std::string()>& draw) {
  if (!plain_name(e.name)) return unsafe_name(e.name);
  std::vector<std::pair<std::string_view, std::string>> files;
  for (const auto& [name, content] : e.files) {
    if (!plain_name(name)) return unsafe_name(name);
    std::string text = text::utf8_lossy(content);
    if (!text.empty() && text.back() != '\n')
      return Error(fmt::format("the enrollment file {} does not end in a line feed", name));
    files.emplace_back(name, std::move(text));
  }
  // A here-document ends at the first line equal to its marker; a marker
  // found nowhere in the texts cannot be such a line.
  std::string marker;
  for (bool taken = true; taken;) {
    marker = draw();
    taken = false;
    for (const auto& file : files) taken = taken || file.second.find(marker) != std::string::npos;
  }

  const std::string dir = fmt::format("~/.ssh/tovira/{}", e.name);
  std::string s;
  auto out = std::back_inserter(s);
  // The steps are one list joined by "&&": the first that fails stops the
  // rest, so the ready line and a zero exit status mean every file is in
  // place. A here-document's text starts on the line after its "&&".
  fmt::format_to(out, "# tovira: files for `ssh {}.tovira`. Pipe this into sh, or copy the commands.\n", e.name);
  fmt::format_to(out, "mkdir -p {0} && chmod 700 ~/.ssh/tovira {0} &&\n", dir);
  for (const auto& [name, text] : files)
    fmt::format_to(out, "cat > {}/{} <<'{}' &&\n{}{}\n", dir, name, marker, text, marker);
  s += "{ [ -f ~/.ssh/config ] || echo 'Include ~/.ssh/tovira/*/config' > ~/.ssh/config; } &&\n";
  // The Include line goes on top by writing the file anew through its path:
  // that also works for an empty file, and a symbolic link stays a link to
  // its edited target. The former text stays beside it as ~/.ssh/config.bak.
  s += "{ grep -qF 'Include ~/.ssh/tovira/*/config' ~/.ssh/config || { cp -p ~/.ssh/config ~/.ssh/config.bak && "
       "{ echo 'Include ~/.ssh/tovira/*/config'; cat ~/.ssh/config.bak; } > ~/.ssh/config; }; } &&\n";
  fmt::format_to(out, "echo 'ready: ssh {}.tovira'\n", e.name);
  return s;
}

boost::asio::awaitable<void> send_enroll_script(EnrollContext context, std::string token, TaskChannel& channel) {
  // The awaitable is made first: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.
  auto fetch = fetch_enrollment(std::move(token), context);
  auto enrollment = co_await std::move(fetch);
  Result<std::string> script = Error("");
  if (enrollment.ok())
    script = enroll_script(enrollment.value());
  else
    script = std::move(enrollment).error();
  if (script.ok()) {
    (void)co_await channel.send_data(bytes_of(script.value()));
    co_await channel.finish_task(0);
  } else {
    // The error may carry the machine's own texts.
    const std::string line = fmt::format("tovira-relay: {}\n", text::terminal_safe(script.error().alternate()));
    (void)co_await channel.send_extended_data(kStandardError, bytes_of(line));
    co_await channel.finish_task(1);
  }
}

}  // namespace tovira::enroll
