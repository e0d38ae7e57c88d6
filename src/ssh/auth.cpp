/*
 * Server side of SSH user authentication over a PacketChannel. run_userauth first waits for the
 * ssh-userauth service request, then loops over authentication requests. Only publickey requests
 * for ssh-connection reach decide_publickey. It parses the key or certificate, checks the
 * algorithm fit, validity and CA signature, answers PK_OK to unsigned probes and verifies the
 * client signature over publickey_signed_data. Only then does it ask the Handler. Out-of-place
 * messages go through misplaced, and protocol errors go through fail, which disconnects before
 * returning the error. Every refusal sends one prebuilt failure message, paced by a steady_timer
 * measured from the request's arrival.
 */
#include "ssh/auth.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "ssh/messages.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {

namespace {

constexpr std::string_view kLog = "tovira_ssh";

// PkOk means the key is acceptable but no signature was sent; run_userauth answers it with
// SSH_MSG_USERAUTH_PK_OK.
enum class Verdict { Accept, Refuse, PkOk };

// A certificate algorithm names its blob's type, except that the RSA SHA-2
// names are used with "ssh-rsa-cert-v01@openssh.com" blobs.
bool certificate_fits(std::string_view request_algorithm, std::string_view blob_algorithm) {
  // An exact match covers every certificate type other than the RSA SHA-2 names.
  if (request_algorithm == blob_algorithm) return true;
  return blob_algorithm == "ssh-rsa-cert-v01@openssh.com" &&
         (request_algorithm == "rsa-sha2-256-cert-v01@openssh.com" ||
          request_algorithm == "rsa-sha2-512-cert-v01@openssh.com");
}

// The signature algorithm a certificate login signs with. The RSA SHA-2
// certificate names pick their hash; every other certificate signs with the
// algorithm of the key it certifies (for security keys that is the
// "@openssh.com" name, which a cut-off suffix would not give).
std::string_view certificate_signature_algorithm(std::string_view request_algorithm, const keys::PublicKey& key) {
  if (request_algorithm == "rsa-sha2-256-cert-v01@openssh.com") return "rsa-sha2-256";
  if (request_algorithm == "rsa-sha2-512-cert-v01@openssh.com") return "rsa-sha2-512";
  return keys::algorithm_name(key.type());
}

// Signature check that fails closed on any exception (allocation included).
bool signature_verifies(const keys::PublicKey& key, wire::ByteView data, wire::ByteView signature) {
  try {
    // Gives false both for a verify result that is not ok and for any exception.
    return key.verify(data, signature).ok();
  } catch (...) {
    return false;
  }
}

// Every field is a view into the parsed request, so it is valid only while that request and its
// packet live.
struct PublickeyRequest {
  std::string_view user, service;
  bool has_signature = false;
  std::string_view algorithm;
  wire::ByteView blob, signature;
};

asio::awaitable<Verdict> decide_publickey(const PublickeyRequest& req, wire::ByteView session_id, Handler& handler) {
  // Filled in by either branch, and used later for signature verification and for check_key_login.
  keys::PublicKey key;
  std::optional<keys::Certificate> certificate;
  std::string signature_algorithm;
  try {
    // The request's algorithm name alone decides whether the blob is parsed as a certificate or as
    // a plain key.
    if (keys::is_certificate_algorithm(req.algorithm)) {
      auto parsed = keys::Certificate::from_blob(req.blob);
      if (!parsed.ok()) co_return Verdict::Refuse;
      if (!certificate_fits(req.algorithm, parsed->algorithm)) co_return Verdict::Refuse;
      signature_algorithm = std::string(certificate_signature_algorithm(req.algorithm, parsed->key));
      // The certified key must accept the derived algorithm. For example, a name starting
      // "rsa-sha2-256-cert" gives "rsa-sha2-256", which the certified key must support.
      if (!parsed->key.accepts_signature_algorithm(signature_algorithm)) co_return Verdict::Refuse;
      auto now = unix_now();
      // If the clock cannot be read, the certificate is refused because its validity window cannot
      // be checked.
      if (!now || !parsed->valid_at(*now)) co_return Verdict::Refuse;
      // The CA signature is checked before any client signature or handler call.
      if (!parsed->verify_signature().ok()) co_return Verdict::Refuse;
      key = parsed->key;
      certificate = std::move(*parsed);
    } else {
      auto parsed = keys::PublicKey::from_blob(req.blob);
      if (!parsed.ok()) co_return Verdict::Refuse;
      if (!parsed->accepts_signature_algorithm(req.algorithm)) co_return Verdict::Refuse;
      key = *parsed;
      signature_algorithm = std::string(req.algorithm);
    }
  } catch (const std::bad_alloc&) {
    co_return Verdict::Refuse;
  }

  // Probes never reach the handler, so PK_OK says only that the key parses and fits the algorithm.
  if (!req.has_signature) co_return Verdict::PkOk;

  wire::Reader sig(req.signature);
  auto sig_name = sig.text();
  // The signature blob starts with its algorithm name, which must equal the derived one. For
  // example, an RSA key offered as "rsa-sha2-256" with a signature labelled differently is
  // refused.
  if (!sig_name || *sig_name != signature_algorithm) co_return Verdict::Refuse;
  bool verified = false;
  try {
    // The signed data uses the request's own algorithm name (the certificate name, for
    // certificates), not signature_algorithm.
    auto data = publickey_signed_data(session_id, req.user, req.service, req.algorithm, req.blob);
    verified = signature_verifies(key, data, req.signature);
  } catch (...) {
    verified = false;
  }
  if (!verified) co_return Verdict::Refuse;

  bool accepted = false;
  // Certificate logins pass the whole certificate to the handler. Plain keys go to
  // check_key_login.
  if (certificate) {
    accepted = co_await handler.check_certificate_login(req.user, *certificate);
  } else {
    accepted = co_await handler.check_key_login(req.user, key);
  }
  co_return accepted ? Verdict::Accept : Verdict::Refuse;
}

// Disconnects with a protocol error and returns it. The error and its text
// are named values: g++ 12 mishandles class temporaries passed straight into
// a coroutine.
asio::awaitable<Status> fail(PacketChannel& link, Error& e) {
  // Only protocol errors send a disconnect; other errors, such as failed reads, are returned
  // without one.
  if (is_transport_error(e, TransportErrc::protocol_error)) {
    const std::string reason = e.text();
    co_await link.disconnect(DisconnectReason::protocol_error, reason);
  }
  // Always returns the error, so a caller's co_return of fail always ends the stage with failure.
  co_return std::move(e);
}

asio::awaitable<Status> fail(PacketChannel& link, std::string_view text) {
  Error e = protocol_error(std::string(text));
  co_return co_await fail(link, e);
}

}  // namespace

wire::Bytes publickey_signed_data(wire::ByteView session_id, std::string_view user, std::string_view service,
                                  std::string_view algorithm, wire::ByteView key_blob) {
  wire::Writer w;
  // The layout is the session id as a string, the request message number, user, service, the
  // method name, a true boolean and then the algorithm and key blob.
  w.string(session_id).u8(msg::kUserauthRequest).string(user).string(service).string("publickey");
  w.boolean(true).string(algorithm).string(key_blob);
  return std::move(w).take();
}

namespace {

// A message other than the one the authentication stage waits for: the
// other layers' messages that a client must not send yet, and the server's
// own, end the connection; any other number gets SSH_MSG_UNIMPLEMENTED
// (RFC 4253 section 11.4) and the stage goes on.
asio::awaitable<Status> misplaced(PacketChannel& link, uint8_t type) {
  // Every number from the global request message through 127 belongs to the connection protocol
  // and is fatal before authentication.
  if (type >= msg::kGlobalRequest && type <= 127)
    co_return co_await fail(link, "connection protocol message before authentication");
  if (type == msg::kUserauthFailure || type == msg::kUserauthSuccess || type == msg::kUserauthBanner ||
      type == msg::kUserauthPkOk)
    co_return co_await fail(link, "client sent a server-only authentication message");
  // Names the sequence number of the packet just read, as SSH_MSG_UNIMPLEMENTED requires.
  co_return co_await link.send_unimplemented(link.last_read_sequence());
}

// Answers a service request: "ssh-userauth" is accepted (again, when a client
// asks once more during authentication); any other service ends the
// connection.
asio::awaitable<Status> answer_service_request(PacketChannel& link, wire::ByteView packet) {
  auto service = parse_service_request(packet);
  if (!service.ok()) {
    Error e = std::move(service).error();
    co_return co_await fail(link, e);
  }
  // Any other service gets a service_not_available disconnect and an error that quotes the name.
  if (*service != "ssh-userauth") {
    const std::string name(*service);
    co_await link.disconnect(DisconnectReason::service_not_available, "service not available");
    co_return Error(fmt::format("client asked for service {:?}", name));
  }
  wire::Writer w;
  w.u8(msg::kServiceAccept).string("ssh-userauth");
  co_return co_await link.write_packet(w.bytes());
}

}  // namespace

asio::awaitable<Status> run_userauth(PacketChannel& link, const ServerConfig& config, Handler& handler) {
  // The service request comes first.
  for (;;) {
    TV_CO_TRY(auto packet, co_await link.read_packet());
    if (packet.empty()) co_return co_await fail(link, "empty message");
    if (packet[0] == msg::kServiceRequest) {
      TV_CO_CHECK(co_await answer_service_request(link, packet));
      break;
    }
    // An authentication request or a service accept before the service request is fatal. Any other
    // number goes to misplaced.
    if (packet[0] == msg::kServiceAccept || packet[0] == msg::kUserauthRequest)
      co_return co_await fail(link, "expected a service request");
    TV_CO_CHECK(co_await misplaced(link, packet[0]));
  }

  // Built once and reused for every refusal: the configured method list and partial success false.
  wire::Bytes failure;
  {
    wire::Writer w;
    w.u8(msg::kUserauthFailure).name_list(config.auth_methods).boolean(false);
    failure = std::move(w).take();
  }

  asio::steady_timer delay(co_await asio::this_coro::executor);
  unsigned refused = 0;
  bool first = true;
  for (;;) {
    TV_CO_TRY(auto packet, co_await link.read_packet());
    // The arrival time is taken before any checking, so the work of deciding is counted in the
    // delay. For example, with a 2 s delay and 0.5 s of checks, the failure goes out about 1.5 s
    // after the decision.
    auto arrived = std::chrono::steady_clock::now();
    if (packet.empty()) co_return co_await fail(link, "empty message");
    // Repeated service requests are answered and do not count as attempts.
    if (packet[0] == msg::kServiceRequest) {
      TV_CO_CHECK(co_await answer_service_request(link, packet));
      continue;
    }
    if (packet[0] != msg::kUserauthRequest) {
      TV_CO_CHECK(co_await misplaced(link, packet[0]));
      continue;
    }

    // Only the connection's first authentication request uses the first delay, whatever its
    // outcome.
    auto delay_for_this = first ? config.first_auth_rejection_delay : config.auth_rejection_delay;
    first = false;
    // The limit is checked before parsing. With a maximum of 3, three refusals let the fourth
    // request end the connection. PK_OK answers and service requests never add to the count.
    if (refused >= config.max_auth_attempts) {
      co_await link.disconnect(DisconnectReason::no_more_auth_methods_available, "Too many authentication attempts");
      co_return Error("too many authentication attempts");
    }

    auto parsed = parse_userauth_request(packet);
    if (!parsed.ok()) {
      Error e = std::move(parsed).error();
      co_return co_await fail(link, e);
    }
    const UserauthRequest& request = *parsed;

    // Other methods and other services stay Refuse and are delayed like any refusal.
    Verdict verdict = Verdict::Refuse;
    PublickeyRequest req;
    if (request.method == "publickey") {
      req.user = request.user;
      req.service = request.service;
      req.has_signature = request.has_signature;
      req.algorithm = request.algorithm;
      req.blob = request.key_blob;
      req.signature = request.signature;
      if (request.service == "ssh-connection") verdict = co_await decide_publickey(req, link.session_id(), handler);
    }

    // PK_OK echoes the request's algorithm and blob. It is not counted and is sent without delay.
    if (verdict == Verdict::PkOk) {
      wire::Writer w;
      w.u8(msg::kUserauthPkOk).string(req.algorithm).string(req.blob);
      TV_CO_CHECK(co_await link.write_packet(w.bytes()));
      continue;
    }
    if (verdict == Verdict::Accept) {
      const uint8_t success[] = {msg::kUserauthSuccess};
      TV_CO_CHECK(co_await link.write_packet(success));
      TV_DEBUG(kLog, "user {:?} authenticated", std::string(request.user));
      co_return ok_status();
    }
    ++refused;
    delay.expires_at(arrived + delay_for_this);
    // as_tuple keeps an error or cancellation of the wait from throwing, so the failure is sent
    // regardless.
    co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    TV_CO_CHECK(co_await link.write_packet(failure));
  }
}

}  // namespace tovira::ssh
