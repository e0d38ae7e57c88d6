// The debug texts of the machine-control messages (control.hpp), such as
// Pong { nonce: 7 } or Ticket("abc"), built on the debug quoting of a text
// (base/text.hpp).
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "base/text.hpp"
#include "proto/control.hpp"

namespace tovira::proto {
namespace {

// These are declared ahead so that the container templates and the record writers below can call
// one another whatever order they are defined in.
void dbg(std::string& o, const SessionInfo& s);
void dbg(std::string& o, const SessionEvent& e);
void dbg(std::string& o, const DaemonInfo& d);
void dbg(std::string& o, const SshEnrollment& e);
template <class T>
void dbg(std::string& o, const std::optional<T>& v);
template <class T>
void dbg(std::string& o, const std::vector<T>& list);

void dbg(std::string& o, uint64_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
void dbg(std::string& o, uint16_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
// The byte is widened so that it prints as a number rather than a character; a Bytes value
// therefore prints as a list like [1, 2].
void dbg(std::string& o, uint8_t v) { fmt::format_to(std::back_inserter(o), "{}", static_cast<unsigned>(v)); }
void dbg(std::string& o, int32_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
// Texts go through the debug quoting, so they appear between double quotes with escapes.
void dbg(std::string& o, const std::string& s) { text::append_debug_str(o, s); }
void dbg(std::string& o, Role r) { o += fmt_role(r); }
void dbg(std::string& o, ErrorCode c) { o += fmt_error_code(c); }

template <class T>
void dbg(std::string& o, const std::optional<T>& v) {
  // For example, an empty optional prints as None and a present 7 prints as Some(7).
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  dbg(o, *v);
  o += ')';
}

template <class T>
void dbg(std::string& o, const std::vector<T>& list) {
  // Elements are separated by ", " with nothing trailing, giving for example [1, 2, 3] or [] for
  // an empty list.
  o += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) o += ", ";
    dbg(o, list[i]);
  }
  o += ']';
}

// Name { a: 1, b: 2 }
class Rec {
 public:
  // A record opens with "Name { ", each f adds ", " before every field except the first, and end()
  // closes it. For example, Rec(o, "Pong").f("nonce", 7).end() gives Pong { nonce: 7 }. Without
  // end() the brace stays open.
  Rec(std::string& o, std::string_view name) : o_(o) {
    o_ += name;
    o_ += " { ";
  }
  template <class T>
  Rec& f(std::string_view name, const T& v) {
    if (!first_) o_ += ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    dbg(o_, v);
    return *this;
  }
  void end() { o_ += " }"; }

 private:
  // This holds a reference to the caller's string, so every use here is a temporary that ends
  // within the same statement.
  std::string& o_;
  bool first_ = true;
};

// Name(a, b)
template <class... T>
void tup(std::string& o, std::string_view name, const T&... v) {
  o += name;
  o += '(';
  bool first = true;
  ((o += first ? "" : ", ", first = false, dbg(o, v)), ...);
  o += ')';
}

void dbg(std::string& o, const SessionInfo& s) {
  Rec(o, "SessionInfo")
      .f("id", s.id)
      .f("title", s.title)
      .f("command", s.command)
      .f("cwd", s.cwd)
      .f("cols", s.cols)
      .f("rows", s.rows)
      .f("created_unix_ms", s.created_unix_ms)
      .f("controller", s.controller)
      .f("controller_name", s.controller_name)
      .f("exited", s.exited)
      .end();
}

void dbg(std::string& o, const DaemonInfo& d) {
  Rec(o, "DaemonInfo").f("version", d.version).f("hostname", d.hostname).end();
}

void dbg(std::string& o, const SshEnrollment& e) {
  Rec(o, "SshEnrollment")
      .f("endpoint_id", e.endpoint_id)
      .f("hostname", e.hostname)
      .f("key_id", e.key_id)
      .f("serial", e.serial)
      .f("role", e.role)
      .f("expires_unix", e.expires_unix)
      .f("certificate", e.certificate)
      .f("known_hosts", e.known_hosts)
      .f("ssh_config", e.ssh_config)
      .end();
}

// Unlike the encoder, this needs no index: each alternative is named by its own text.
void dbg(std::string& o, const SessionEvent& ev) {
  namespace se = session_event;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, se::Created>) {
          tup(o, "Created", v.info);
        } else if constexpr (std::is_same_v<T, se::Resized>) {
          Rec(o, "Resized").f("cols", v.cols).f("rows", v.rows).end();
        } else if constexpr (std::is_same_v<T, se::TitleChanged>) {
          tup(o, "TitleChanged", v.title);
        } else if constexpr (std::is_same_v<T, se::CwdChanged>) {
          tup(o, "CwdChanged", v.cwd);
        } else if constexpr (std::is_same_v<T, se::ControllerChanged>) {
          tup(o, "ControllerChanged", v.controller, v.name);
        } else if constexpr (std::is_same_v<T, se::Bell>) {
          o += "Bell";
        } else if constexpr (std::is_same_v<T, se::Exited>) {
          Rec(o, "Exited").f("status", v.status).end();
        } else {
          o += "Removed";
        }
      },
      ev);
}

}  // namespace

// Every value other than ReadOnly prints as ReadWrite.
std::string fmt_role(Role r) { return r == Role::ReadOnly ? "ReadOnly" : "ReadWrite"; }

std::string fmt_error_code(ErrorCode c) {
  switch (c) {
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::NotPermitted: return "NotPermitted";
    case ErrorCode::BadRequest: return "BadRequest";
    case ErrorCode::Internal: break;
  }
  // Internal, and any value not listed in the switch, reaches this return.
  return "Internal";
}

// Each public wrapper starts from an empty string and lets the matching dbg overload build the
// whole text.
std::string fmt_session_info(const SessionInfo& s) {
  std::string o;
  dbg(o, s);
  return o;
}

std::string fmt_session_event(const SessionEvent& e) {
  std::string o;
  dbg(o, e);
  return o;
}

std::string fmt_ssh_enrollment(const SshEnrollment& e) {
  std::string o;
  dbg(o, e);
  return o;
}

std::string fmt_daemon_info(const DaemonInfo& d) {
  std::string o;
  dbg(o, d);
  return o;
}

// The chain of branches covers the reply alternatives; whatever alternative reaches the final else
// prints as Pong.
std::string fmt_control_reply(const ControlReply& r) {
  namespace rp = reply;
  std::string o;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rp::HelloOk>) {
          Rec(o, "HelloOk")
              .f("viewer_id", v.viewer_id)
              .f("role", v.role)
              .f("daemon", v.daemon)
              .f("sessions", v.sessions)
              .f("credential", v.credential)
              .f("credential_expires_unix", v.credential_expires_unix)
              .end();
        } else if constexpr (std::is_same_v<T, rp::Rejected>) {
          Rec(o, "Rejected").f("reason", v.reason).end();
        } else if constexpr (std::is_same_v<T, rp::Sessions>) {
          tup(o, "Sessions", v.sessions);
        } else if constexpr (std::is_same_v<T, rp::SessionEvent>) {
          Rec(o, "SessionEvent").f("session", v.session).f("event", v.event).end();
        } else if constexpr (std::is_same_v<T, rp::SessionCreated>) {
          tup(o, "SessionCreated", v.info);
        } else if constexpr (std::is_same_v<T, rp::Error>) {
          Rec(o, "Error").f("code", v.code).f("message", v.message).end();
        } else if constexpr (std::is_same_v<T, rp::Ticket>) {
          tup(o, "Ticket", v.ticket);
        } else if constexpr (std::is_same_v<T, rp::ControlModeOk>) {
          o += "ControlModeOk";
        } else if constexpr (std::is_same_v<T, rp::SshCert>) {
          tup(o, "SshCert", v.enrollment);
        } else if constexpr (std::is_same_v<T, rp::SshEnrollCommand>) {
          Rec(o, "SshEnrollCommand")
              .f("command", v.command)
              .f("label", v.label)
              .f("expires_unix", v.expires_unix)
              .end();
        } else if constexpr (std::is_same_v<T, rp::PasskeyCert>) {
          // The certificate is a byte string, so it prints as a list of byte numbers rather than
          // as quoted text.
          Rec(o, "PasskeyCert").f("cert", v.cert).f("expires_unix", v.expires_unix).end();
        } else {
          Rec(o, "Pong").f("nonce", v.nonce).end();
        }
      },
      r);
  return o;
}

}  // namespace tovira::proto
