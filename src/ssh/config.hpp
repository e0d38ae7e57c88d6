// Settings of the SSH server. One record, shared read-only by every connection.
// Defaults are the values a client of the relay sees; tests shrink the limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovira::keys {
class PrivateKey;
}

namespace tovira::ssh {

struct ServerConfig {
  // --- transport -------------------------------------------------------------
  // Host keys offered; the relay uses exactly one.
  std::vector<std::shared_ptr<const keys::PrivateKey>> host_keys;
  // Empty: the library's own identification string ("SSH-2.0-<library>_<version>").
  std::string identification;
  // Key-exchange methods in order of preference; empty means the library's
  // full default list. The markers ext-info-s and kex-strict-s-v00@openssh.com
  // are always appended.
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> ciphers;  // empty: library default order
  std::vector<std::string> macs;     // empty: library default order
  // Rekey after this many bytes in either direction, or after rekey_interval.
  uint64_t rekey_bytes = 1073741824;
  std::chrono::seconds rekey_interval{3600};
  // The connection ends after this long without traffic from the client,
  // whatever it is waiting for.
  std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(3600)};
  // A connection that has not completed user authentication this long after
  // it was accepted ends (0: no limit).
  std::chrono::milliseconds login_grace_time{std::chrono::seconds(120)};
  // Bounds on what a client can make the server hold before authentication.
  size_t max_packet_length = 256 * 1024;
  size_t max_banner_lines = 1024;  // lines allowed before the version line
  std::chrono::milliseconds version_timeout{std::chrono::seconds(120)};
  bool tcp_nodelay = false;

  // --- user authentication ----------------------------------------------------
  // Delay before a refused request is answered, and for the first request.
  std::chrono::milliseconds auth_rejection_delay{std::chrono::seconds(3)};
  std::chrono::milliseconds first_auth_rejection_delay{0};
  unsigned max_auth_attempts = 10;
  // Methods named in SSH_MSG_USERAUTH_FAILURE ("none" is never listed).
  std::vector<std::string> auth_methods{"password", "publickey", "hostbased", "keyboard-interactive"};
  // The user-key signature algorithms announced in server-sig-algs (RFC 8308)
  // after the first NEWKEYS, when the client offered ext-info-c; an empty
  // list sends no EXT_INFO.
  std::vector<std::string> server_sig_algs{"ssh-ed25519",
                                           "sk-ssh-ed25519@openssh.com",
                                           "ecdsa-sha2-nistp256",
                                           "ecdsa-sha2-nistp384",
                                           "ecdsa-sha2-nistp521",
                                           "sk-ecdsa-sha2-nistp256@openssh.com",
                                           "rsa-sha2-512",
                                           "rsa-sha2-256"};

  // --- connection protocol ------------------------------------------------------
  uint32_t channel_window = 2097152;
  uint32_t channel_max_packet = 32768;
  size_t channel_queue_limit = 100;
  // Channels one connection may have open at once, counting those whose
  // open has not been answered yet and those closed by this side until the
  // client's close comes; opens beyond it are refused with "Resource
  // shortage". Each may hold a full window of the client's data, so this
  // bounds what one connection can make the server keep.
  size_t max_channels = 8;
  // Session channels one connection may have parked, kept by the handler
  // while no request has said what they are for. The handler enforces it
  // (Session::config()), refusing further session opens with "Resource
  // shortage".
  size_t max_parked_sessions = 4;
};

}  // namespace tovira::ssh
