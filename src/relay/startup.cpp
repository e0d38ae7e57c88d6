#include "relay/startup.hpp"

#include "relay/accept_loop.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>

#include "aiproxy/aiproxy.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "relay/host_key.hpp"

namespace tovira::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void init_logging() {
  const char* filter = std::getenv(kLogFilterEnv);
  log::init(log::Options{
      .color = log::color_from_env(), .directives = filter ? filter : "", .always = "tovira_relay=info"});
}

std::shared_ptr<const ssh::ServerConfig> build_ssh_config(keys::PrivateKey host_key) {
  auto config = std::make_shared<ssh::ServerConfig>();
  config->host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(host_key)));
  config->auth_rejection_delay = std::chrono::seconds(3);
  config->first_auth_rejection_delay = std::chrono::seconds(0);
  config->inactivity_timeout = std::chrono::seconds(3600);
  config->login_grace_time = std::chrono::seconds(120);
  // Without it, Nagle's algorithm holds the window adjusts the relay sends
  // an uploading client behind that client's delayed acknowledgements, and
  // each keystroke echo of an interactive session through the jump with them.
  config->tcp_nodelay = true;
  return config;
}

std::vector<std::string> startup_lines(std::string_view listen, std::string_view fingerprint,
                                       std::string_view public_name, std::string_view known_hosts_line) {
  return {
      fmt::format("tovira-relay listening on {} (host key {})\n", listen, fingerprint),
      fmt::format("public name {}; known_hosts: {}\n", public_name, known_hosts_line),
      fmt::format("clients: ssh -J jh@{0} <endpoint-id> (certificate), scp -r enroll@{0}:<token> (enrollment)\n",
                  public_name),
  };
}

Status relay_main(Runtime& runtime, const std::vector<std::string>& args) {
  init_logging();

  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    if (!exit->out.empty()) log::write_raw(std::move(exit->out));
    log::flush();
    write_stderr(exit->err);
    runtime.shutdown();
    std::exit(exit->status);
  }
  Cli cli = std::move(std::get<Cli>(parsed));

  // GnuTLS, the QUIC layer's TLS library, has no process-wide crypto provider to install.

  std::error_code ec;
  std::filesystem::create_directories(cli.state, ec);
  if (ec) return Error::from_code(ec).context(fmt::format("creating {}", display_path(cli.state)));

  TV_TRY(keys::PrivateKey host_key, load_or_create_host_key(cli.state));
  const std::string fingerprint = host_key.public_key().fingerprint_sha256();

  PublicName name = split_public_name(cli.public_name);
  const std::string key_text = host_key.public_key().openssh_text(host_key.comment());
  std::string known_hosts_line = make_known_hosts_line(name.host, name.port, key_text);

  // A fresh identity at every start; no protocol is served, the relay only dials.
  // Each connection it dials runs on the loop of the SSH connection that
  // dials it; its own sockets, which nothing sends to, are read on the first.
  auto endpoint = p2p::Endpoint::bind(runtime.loop(0).get_executor(), p2p::BindOptions{});
  if (!endpoint.ok()) return std::move(endpoint).error().context(std::string(kEndpointBindContext));

  auto ssh_config = build_ssh_config(std::move(host_key));

  auto listener = runtime.block_on(net::bind_listener(cli.listen));
  if (!listener.ok()) return std::move(listener).error().context(fmt::format("binding {}", cli.listen));

  for (auto& line : startup_lines(cli.listen, fingerprint, cli.public_name, known_hosts_line)) {
    log::write_raw(std::move(line));
  }

  // The AI proxy writes the fourth line and runs detached; from here on it
  // never ends the relay.
  if (cli.http) {
    // Its listener on the first loop; each HTTP connection on a loop of its
    // own, in turn, with the HTTP client's share of that loop.
    std::vector<asio::any_io_executor> loops;
    for (size_t i = 0; i < runtime.loop_count(); ++i) loops.push_back(runtime.loop(i).get_executor());
    TV_CHECK(aiproxy::start_ai_proxy(std::move(loops),
                                     aiproxy::AiProxyOptions{.http = *cli.http,
                                                             .ai_upstream = cli.ai_upstream,
                                                             .ai_origins = cli.ai_origins,
                                                             .ai_max_inflight = cli.ai_max_inflight}));
  }

  ServeValues values{
      .ssh_config = std::move(ssh_config),
      .listener = std::move(*listener),
      .public_name = cli.public_name,
      .known_hosts_line = std::move(known_hosts_line),
      .endpoint = std::move(*endpoint),
      .per_ip = cli.per_ip,
      .max_conns = cli.max_conns,
  };
  return runtime.block_on(accept_loop(std::move(values.listener),
                                      AcceptValues{.ssh_config = std::move(values.ssh_config),
                                                   .endpoint = std::move(values.endpoint),
                                                   .per_ip = values.per_ip,
                                                   .max_conns = values.max_conns,
                                                   .public_name = std::move(values.public_name),
                                                   .known_hosts_line = std::move(values.known_hosts_line),
                                                   .next_loop = runtime.picker()}));
}

}  // namespace tovira::relay
