// The process-wide log sink: one filter and one line format for every event.
//
// A line is: UTC time with six fractional digits, the level in five columns,
// the target, ": ", the message (with any fields already in it). Lines are
// handed to a writer thread, so logging never waits on a slow standard output,
// and each line is written whole.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tovira::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The relay's own targets. Library layers log under their own names
// (for example "tovira_ssh", "tovira_p2p"), which the default filter hides.
inline constexpr std::string_view kRelay = "tovira_relay";
inline constexpr std::string_view kSftp = "tovira_relay::sftp";
inline constexpr std::string_view kAiProxy = "tovira_relay::aiproxy";

struct Options {
  bool color = true;
  // Comma-separated directives: "level" or "target=level" (or a bare target,
  // meaning every level). Items that do not parse are reported on standard
  // error as "ignoring `{}`: {}" and skipped.
  std::string directives;
  // A directive always added after the others (the relay passes "tovira_relay=info").
  std::string always = "tovira_relay=info";
};

// Installs the filter and format. Before init() every event is dropped.
void init(const Options& options);

// Colour flag from NO_COLOR: on unless it holds a non-empty valid UTF-8 value.
bool color_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Writes `text` to standard output unchanged, in order with the log lines.
void write_raw(std::string text);

// Waits until every queued line has been written.
void flush();

// The line as it would be written (without colours unless asked); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message, bool color);

}  // namespace tovira::log

#define TV_LOG(level, target, ...)                                             \
  do {                                                                         \
    if (::tovira::log::enabled(level, target))                                 \
      ::tovira::log::write(level, target, ::fmt::format(__VA_ARGS__));         \
  } while (0)

#define TV_TRACE(target, ...) TV_LOG(::tovira::log::Level::Trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tovira::log::Level::Debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tovira::log::Level::Info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tovira::log::Level::Warn, target, __VA_ARGS__)
#define TV_ERROR(target, ...) TV_LOG(::tovira::log::Level::Error, target, __VA_ARGS__)
