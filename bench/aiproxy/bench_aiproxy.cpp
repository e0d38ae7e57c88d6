// Requests per second and latency of the AI proxy for small GET requests,
// side by side with nginx doing proxy_pass (buffering off, keepalive 128) to
// the same local upstream, over plain HTTP and over HTTPS, with 1, 8 and 32
// keep-alive client connections, all measured in one run; then requests
// across idle pauses that outlast the upstream's keep-alive time-out, where
// every failed answer counts.
//
//   aiproxy_bench <aiproxy_test_server> [seconds=3] [pauses=5]
//
// The upstream is an nginx server answering "ok\n" over HTTP and HTTPS (a
// certificate made for the run with the openssl tool), closing connections
// idle for 1 s. A second nginx with 4 workers proxies to it. The AI proxy
// runs as its test server, one instance per upstream scheme and runtime
// layout: "pool" is one io_context run by 4 threads (the relay's shared
// runtime), "loops" is 4 io_contexts of one thread each.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Read by spawn so that each child gets this process's environment, filtered.
extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Asks the kernel for an unused loopback port by binding port 0 and reading the number back. The
// acceptor closes on return, so the port is free but not held when a server is later told to
// listen on it.
uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Starts a child without a shell or PATH search, so args[0] must be a full path, as every caller
// here gives. argv and envp point into args, extra_env and environ, which all outlive the
// posix_spawn call. If the child cannot start, this whole process exits with status 1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The caller's environment without the trust-store and proxy variables, then `extra_env`.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    std::string name(var.substr(0, var.find('=')));
    // Names are lowercased before matching, so SSL_CERT_FILE, ssl_cert_file, HTTP_PROXY,
    // https_proxy, no_proxy and all_proxy are all dropped. Neither an inherited proxy setting nor
    // an inherited trust store then shapes how children reach or verify the loopback servers.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "ssl_cert_file" || name == "ssl_cert_dir" || name.ends_with("_proxy")) continue;
    envp.push_back(*e);
  }
  // Appended after the filtered variables, so extra_env can supply the trust-store setting that
  // the filter removed.
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

// Runs a command to completion. A child ended by a signal counts as exit status 1, so callers only
// need to test for 0.
int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Sends SIGTERM and reaps the child so no zombie is left. A pid of 0 or below is skipped because
// kill would then signal a process group or every process.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Tries a fresh connection every 25 ms, 400 times, which gives a server about 10 s to start
// listening. The probe socket closes at once.
bool wait_listening(uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Counts and latencies of one run. load keeps one of these per connection and merges them.
struct RunResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;

  double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  // Nearest-rank lookup on latencies sorted ascending, as load leaves them. Example: with 1000
  // samples, p = 0.99 gives index 990, and p = 1 would give 1000, clamped to the last index, 999.
  // An empty result gives 0.
  double percentile(double p) const {
    if (latencies_us.empty()) return 0;
    size_t i = std::min(latencies_us.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies_us.size())));
    return latencies_us[i];
  }
};

http::request<http::empty_body> bench_request(const std::string& target) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set("origin", "http://127.0.0.1:1");
  return req;
}

// Keeps one connection busy until `until`, or for `count` requests.
asio::awaitable<void> client(uint16_t port, std::string target, Clock::time_point until, uint64_t count,
                             RunResult& out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  auto req = bench_request(target);
  // A nonzero count limits the loop by number of requests and ignores until; a count of 0 runs
  // until the deadline. Connect, write and read errors throw out of the coroutine, and load's
  // completion handler counts them, not this loop.
  for (uint64_t done = 0; count ? done < count : Clock::now() < until; ++done) {
    // Latency covers the write and the whole response read, so it includes the proxy's round trip
    // to the upstream.
    auto start = Clock::now();
    co_await http::async_write(sock, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(sock, buffer, res, asio::use_awaitable);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Only a 200 with the upstream's exact body counts as answered. Any other status or body is a
    // failure.
    if (res.result_int() == 200 && res.body() == "ok\n") {
      ++out.requests;
      out.latencies_us.push_back(us);
    } else {
      ++out.failures;
      // Prints at most three failed answers per connection, since out belongs to a single client.
      if (out.failures <= 3) fmt::print(stderr, "failed answer {}: {}\n", res.result_int(), res.body());
    }
  }
}

// `connections` clients spread over up to four load threads.
RunResult load(uint16_t port, const std::string& target, int connections, double seconds, uint64_t count = 0) {
  // Example: 32 connections give 4 threads with 8 clients each, and 1 connection gives 1 thread.
  const int threads = std::min(connections, 4);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Concurrency hint 1, since exactly one worker below runs each io_context.
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  // One RunResult per connection, so each coroutine writes only its own and the running workers
  // need no lock.
  std::vector<RunResult> parts(static_cast<size_t>(connections));
  // Atomic because the completion handlers run on different load threads.
  std::atomic<uint64_t> broken{0};
  auto start = Clock::now();
  // With seconds at 0 and a nonzero count, until equals start, so the count alone ends each
  // client.
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i)
    asio::co_spawn(*ios[static_cast<size_t>(i % threads)], client(port, target, until, count, parts[size_t(i)]),
                   [&broken](std::exception_ptr e) {
                     // A client that threw counts as one failure, however many requests it had
                     // already finished.
                     if (e) ++broken;
                   });
  std::vector<std::thread> workers;
  // run returns once every client on that io_context has finished, so the joins wait for the whole
  // run.
  for (auto& io : ios) workers.emplace_back([&io] { io->run(); });
  for (auto& w : workers) w.join();
  RunResult total;
  // Elapsed time includes connecting, so rps is requests over the full wall time of the run.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  total.failures = broken.load();
  for (auto& p : parts) {
    total.requests += p.requests;
    total.failures += p.failures;
    total.latencies_us.insert(total.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
  }
  // Sorted once here so that percentile can index directly.
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  return total;
}

// Reads the first field of /proc/loadavg, the 1-minute load average, or 0 if the file cannot be
// read.
double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <aiproxy_test_server> [seconds] [pauses]\n", argv[0]);
    return 2;
  }
  // A write to a socket the peer has closed then fails with an error that the client coroutine
  // throws, rather than killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string server = argv[1];
  // Arguments that cannot be parsed become 0 through atof and atoi.
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int pauses = argc > 3 ? std::atoi(argv[3]) : 5;

  // A directory named after the process id holds the certificate, configurations, pid files, logs
  // and nginx temp paths. stop_all removes it.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("aiproxy-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  if (run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
           cert}) != 0) {
    std::fprintf(stderr, "openssl could not make the certificate\n");
    return 1;
  }
  // Each free_port call binds and releases its own port before any server starts.
  const uint16_t up_http = free_port(), up_https = free_port(), ng_http = free_port(), ng_https = free_port();
  const uint16_t relay_http = free_port(), relay_https = free_port();
  const uint16_t loops_http = free_port(), loops_https = free_port();
  // Fills a shared nginx template. {0} is the directory, {1} the worker count, {2} the file name
  // used for the pid and log, and {3} the body of the http block. Doubled braces are literal
  // braces for fmt, and the temp paths keep nginx out of its default directories.
  auto write_conf = [&](const std::string& name, const std::string& workers, const std::string& body) {
    std::ofstream conf(dir / name);
    conf << fmt::format(R"(worker_processes {1};
pid {0}/{2}.pid;
error_log {0}/{2}.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
{3}
}}
)",
                        dir.string(), workers, name, body);
  };
  // keepalive_timeout 1s is what the idle phase's 1.5 s sleep outlasts. The large
  // keepalive_requests keeps connections from being closed by request count during the timed runs.
  write_conf("upstream.conf", "2", fmt::format(R"(  keepalive_requests 1000000;
  keepalive_timeout 1s;
  server {{ listen 127.0.0.1:{0}; location / {{ return 200 "ok\n"; }} }}
  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {2}; ssl_certificate_key {3};
           location / {{ return 200 "ok\n"; }} }})",
                                               up_http, up_https, cert, key));
  // proxy_http_version 1.1 with an empty Connection header lets nginx reuse upstream connections
  // from the keepalive 128 pools. For HTTPS it verifies the upstream against the generated
  // certificate.
  write_conf("proxy.conf", "4", fmt::format(R"(  keepalive_requests 1000000;
  upstream up_http {{ server 127.0.0.1:{0}; keepalive 128; }}
  upstream up_https {{ server 127.0.0.1:{1}; keepalive 128; }}
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_buffering off;
  server {{ listen 127.0.0.1:{2}; location / {{ proxy_pass http://up_http; }} }}
  server {{ listen 127.0.0.1:{3};
           location / {{ proxy_pass https://up_https; proxy_ssl_verify on;
                        proxy_ssl_trusted_certificate {4}; proxy_ssl_name 127.0.0.1; }} }})",
                                            up_http, up_https, ng_http, ng_https, cert));
  auto nginx = [&](const std::string& conf) {
    // "daemon off;" keeps the master in the foreground, so the spawned pid is the master that stop
    // signals. -p and -e keep every path under the run's directory.
    return spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / conf).string(), "-e",
                  (dir / (conf + ".log")).string(), "-g", "daemon off;"});
  };
  pid_t upstream = nginx("upstream.conf"), proxy_nginx = nginx("proxy.conf");
  std::vector<pid_t> relays;
  // Each relay gets its own port and upstream, and loops adds --loops 4. SSL_CERT_FILE makes the
  // generated certificate the trust store, set after spawn has removed any inherited value.
  auto relay = [&](uint16_t port, const std::string& upstream_url, bool loops) {
    std::vector<std::string> args = {server, "--http", fmt::format("127.0.0.1:{}", port), "--ai-upstream",
                                     upstream_url, "--ai-origins", "http://127.0.0.1:*"};
    if (loops) args.insert(args.end(), {"--loops", "4"});
    relays.push_back(spawn(args, {"SSL_CERT_FILE=" + cert}));
  };
  relay(relay_http, fmt::format("http://127.0.0.1:{}/bench", up_http), false);
  relay(relay_https, fmt::format("https://127.0.0.1:{}/bench", up_https), false);
  relay(loops_http, fmt::format("http://127.0.0.1:{}/bench", up_http), true);
  relay(loops_https, fmt::format("https://127.0.0.1:{}/bench", up_https), true);
  // Stops the relays first, then the proxy nginx, then the upstream. The directory goes last,
  // after every process that writes into it has exited.
  auto stop_all = [&] {
    for (pid_t pid : relays) stop(pid);
    stop(proxy_nginx);
    stop(upstream);
    std::filesystem::remove_all(dir);
  };
  // All eight servers must accept a connection before measuring starts. If any fails to do so
  // within its wait, everything started is stopped.
  for (uint16_t port : {up_http, up_https, ng_http, ng_https, relay_http, relay_https, loops_http, loops_https}) {
    if (!wait_listening(port)) {
      std::fprintf(stderr, "servers did not come up\n");
      stop_all();
      return 1;
    }
  }

  struct Cell {
    const char* scheme;
    int connections;
    RunResult nginx, relay, loops;
  };
  std::vector<Cell> cells;
  const double load_before = load_average();
  // Two schemes times three connection counts make six cells, and each cell runs three targets
  // after a 0.3 s warm-up each. The table therefore takes about 6 × 3 × (seconds + 0.3) s, e.g.
  // 59.4 s at the default 3 s.
  for (const char* scheme : {"http", "https"}) {
    const bool tls = std::string_view(scheme) == "https";
    for (int connections : {1, 8, 32}) {
      Cell cell{scheme, connections, {}, {}, {}};
      const uint16_t ng = tls ? ng_https : ng_http, pool = tls ? relay_https : relay_http,
                     loops = tls ? loops_https : loops_http;
      // Each after a warm-up that fills the pools.
      load(ng, "/bench/models", connections, 0.3);
      cell.nginx = load(ng, "/bench/models", connections, seconds);
      load(pool, "/ai/codex/models", connections, 0.3);
      cell.relay = load(pool, "/ai/codex/models", connections, seconds);
      load(loops, "/ai/codex/models", connections, 0.3);
      cell.loops = load(loops, "/ai/codex/models", connections, seconds);
      cells.push_back(std::move(cell));
    }
  }

  // Idle pauses: each round fills the pools with 16 connections, then waits
  // until the upstream has closed them all, then sends 16 requests at once.
  struct Idle {
    const char* name;
    uint16_t port;
    const char* target;
    uint64_t answered = 0, failed = 0;
  };
  // Every plain HTTP target is probed before the HTTPS ones, and the counts add up over all
  // rounds.
  std::vector<Idle> idle = {{"nginx http", ng_http, "/bench/models"},
                            {"pool http", relay_http, "/ai/codex/models"},
                            {"loops http", loops_http, "/ai/codex/models"},
                            {"nginx https", ng_https, "/bench/models"},
                            {"pool https", relay_https, "/ai/codex/models"},
                            {"loops https", loops_https, "/ai/codex/models"}};
  for (int round = 0; round < pauses; ++round) {
    // 16 connections times 20 requests, 320 answers per target, discarded. They leave each proxy
    // holding pooled upstream connections.
    for (auto& i : idle) load(i.port, i.target, 16, 0, 20);
    // 1.5 s exceeds the upstream's 1 s keepalive_timeout, so the upstream has closed every pooled
    // connection before the next requests go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (auto& i : idle) {
      // 16 connections with one request each, all at once. Any answer other than 200 with the
      // expected body, and any dropped connection, counts in failed.
      RunResult r = load(i.port, i.target, 16, 0, 1);
      i.answered += r.requests;
      i.failed += r.failures;
    }
  }
  const double load_after = load_average();
  stop_all();

  fmt::print("{:.1f} s per cell, small GET answers; 1-minute load average {:.1f} before, {:.1f} after, {} CPUs\n",
             seconds, load_before, load_after, std::thread::hardware_concurrency());
  fmt::print("{:<5} {:>5} | {:>7} {:>6} {:>6} | {:>7} {:>6} {:>6} {:>5} | {:>7} {:>6} {:>6} {:>5} | {}\n", "",
             "conns", "nginx", "p50", "p99", "pool", "p50", "p99", "ratio", "loops", "p50", "p99", "ratio", "failed");
  for (const auto& c : cells) {
    // Clamped to 1 so that a cell where nginx answered nothing still prints a ratio instead of
    // dividing by zero. A ratio above 1 means more requests per second than nginx.
    const double base = std::max(c.nginx.rps(), 1.0);
    fmt::print(
        "{:<5} {:>5} | {:>7.0f} {:>6.0f} {:>6.0f} | {:>7.0f} {:>6.0f} {:>6.0f} {:>5.2f} | {:>7.0f} {:>6.0f} {:>6.0f} "
        "{:>5.2f} | {}\n",
        c.scheme, c.connections, c.nginx.rps(), c.nginx.percentile(0.5), c.nginx.percentile(0.99), c.relay.rps(),
        c.relay.percentile(0.5), c.relay.percentile(0.99), c.relay.rps() / base, c.loops.rps(),
        c.loops.percentile(0.5), c.loops.percentile(0.99), c.loops.rps() / base,
        c.nginx.failures + c.relay.failures + c.loops.failures);
  }
  fmt::print("(req/s; p50 and p99 latency in us; ratio: req/s against nginx's)\n");
  fmt::print("after {} idle pauses of 1.5 s (upstream keepalive_timeout 1s), 16 requests each:\n", pauses);
  for (const auto& i : idle) fmt::print("  {:<15} {:>4} answered {:>4} failed\n", i.name, i.answered, i.failed);
  return 0;
}
