/*
 * Holds the process's log filter and writer. init parses the directive text into a Filter, sorts
 * it by target length and publishes it through an atomic pointer; enabled reads that pointer and
 * lets the first directive whose target prefixes the event's target decide. write formats a line
 * and queues it on a single writer thread, which drains the queue in batches to standard output
 * and reports dropped or failed lines on standard error. flush waits until that thread has nothing
 * queued or in hand.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.hpp"

namespace tovira::log {
namespace {

// Threshold 5 admits nothing ("off").
constexpr int kOff = 5;

struct Directive {
  std::string target;  // empty: every target
  int threshold;       // lowest Level admitted
};

struct Filter {
  bool color = true;
  // Longest target first; the first whose target begins the event's target decides.
  std::vector<Directive> directives;
};

// Null until init runs, so enabled drops every event and write formats without colour.
std::atomic<const Filter*> g_filter{nullptr};

// Case-insensitive for ASCII letters: "WARN" and "warn" both give 3.
std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Parses one directive; on failure returns the reason.
std::variant<Directive, std::string> parse_directive(std::string_view item) {
  // An item without '=' is tried as a level first, so "info" sets the threshold for every target
  // rather than naming a target; any other valid name becomes a target admitting every level, e.g.
  // "tovira_ssh" gives threshold 0.
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto lvl = parse_level(item)) return Directive{"", *lvl};
    if (valid_target(item)) return Directive{std::string(item), 0};
    return std::string("invalid filter directive");
  }
  std::string_view target = item.substr(0, eq);
  std::string_view level = item.substr(eq + 1);
  if (!valid_target(target)) return std::string("invalid target in filter directive");
  auto lvl = parse_level(level);
  if (!lvl) return std::string("invalid level in filter directive");
  return Directive{std::string(target), *lvl};
}

// A directive for a target already listed replaces it, so the later one wins; this lets the always
// directive override a user directive for the same target.
void add_directive(std::vector<Directive>& list, Directive d) {
  for (auto& existing : list) {
    if (existing.target == d.target) {
      existing = std::move(d);
      return;
    }
  }
  list.push_back(std::move(d));
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return "<unknown time>";
  struct tm tm;
  if (!gmtime_r(&ts.tv_sec, &tm)) return "<unknown time>";
  // Nanoseconds divided by 1000 give the six fractional digits in microseconds.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

// Writes queued lines to standard output on its own thread.
class Writer {
 public:
  static Writer& instance() {
    static Writer* w = new Writer();  // never destroyed: lines may be logged during exit
    return *w;
  }

  // Never blocks on output: once 65536 lines are waiting, further lines are only counted and
  // reported later.
  void push(std::string line) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

  // busy_ covers a batch already taken off the queue but not yet written, so an empty queue alone
  // does not end the wait.
  void flush() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  static constexpr size_t kMaxQueued = 1 << 16;

  Writer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
      std::string batch;
      // Takes whole lines until the batch reaches 65536 bytes, so a single long line can make it
      // larger but is never split.
      while (!queue_.empty() && batch.size() < (1 << 16)) {
        batch += queue_.front();
        queue_.pop_front();
      }
      uint64_t dropped = std::exchange(dropped_, 0);
      busy_ = true;
      // The lock is released while writing so push does not wait on a slow standard output.
      lock.unlock();
      if (dropped) {
        std::string note = fmt::format("tovira-relay: {} log lines dropped: standard output too slow\n", dropped);
        write_all(2, note);
      }
      // On a write error the rest of that batch is lost and only one note naming errno goes to
      // standard error.
      if (!batch.empty() && !write_all(1, batch)) {
        std::string note = fmt::format("tovira-relay: log line dropped: {}\n", std::strerror(errno));
        write_all(2, note);
      }
      lock.lock();
      busy_ = false;
      // Waiters in flush are woken only once nothing is queued, not after each batch.
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  // Continues after partial writes and retries on EINTR; any other error returns false with errno
  // left for the caller's message.
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  uint64_t dropped_ = 0;
  bool busy_ = false;
};

}  // namespace

// NO_COLOR unset or empty keeps colour on; for example NO_COLOR=1 turns it off, while a value that
// is not valid UTF-8 leaves it on.
bool color_from_env() {
  const char* v = std::getenv("NO_COLOR");
  if (!v || !*v) return true;
  return !text::is_valid_utf8(v);
}

void init(const Options& options) {
  auto* f = new Filter();
  f->color = options.color;
  size_t start = 0;
  std::string_view all = options.directives;
  // The <= bound visits the empty item after a trailing comma; empty items such as the middle of
  // "a,,b" are skipped.
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string_view item = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!item.empty()) {
      auto parsed = parse_directive(item);
      if (auto* d = std::get_if<Directive>(&parsed)) {
        add_directive(f->directives, std::move(*d));
      } else {
        std::string note = fmt::format("ignoring `{}`: {}\n", item, std::get<std::string>(parsed));
        std::fwrite(note.data(), 1, note.size(), stderr);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A failing always directive is dropped without a message.
  if (!options.always.empty()) {
    auto parsed = parse_directive(options.always);
    if (auto* d = std::get_if<Directive>(&parsed)) add_directive(f->directives, std::move(*d));
  }
  // Longer targets come first, so "tovira_relay::sftp" is checked before "tovira_relay" and the
  // empty, every-target directive comes last; equal lengths keep their order.
  std::stable_sort(f->directives.begin(), f->directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The previous filter is leaked on purpose: other threads may still be reading it.
  g_filter.store(f, std::memory_order_release);
}

// The match is a plain byte prefix: target "tovira_relay::sftp" is decided by directive
// "tovira_relay" when no longer one matches; no match at all drops the event.
bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  if (!f) return false;
  for (const auto& d : f->directives) {
    if (target.substr(0, d.target.size()) == d.target) return static_cast<int>(level) >= d.threshold;
  }
  return false;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool color) {
  if (!color) return fmt::format("{} {} {}: {}\n", timestamp(), level_text(level), target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp(), level_style(level),
                     level_text(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  Writer::instance().push(format_line(level, target, message, f ? f->color : false));
}

// Goes through the same queue as log lines, so ordering holds; no newline is added.
void write_raw(std::string text) { Writer::instance().push(std::move(text)); }

void flush() { Writer::instance().flush(); }

}  // namespace tovira::log
