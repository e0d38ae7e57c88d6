// Requests per second and added latency of the AI proxy for small GET
// requests, side by side with nginx doing proxy_pass (buffering off) to the
// same local upstream, measured in one run.
//
//   aiproxy_bench <aiproxy_test_server> [connections=32] [seconds=5]
//
// The upstream is an nginx server block answering "ok\n"; a second server
// block of the same nginx proxies to it; the AI proxy runs as its test
// server. Each load run keeps `connections` keep-alive connections busy.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

struct RunResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

asio::awaitable<void> client(uint16_t port, std::string target, Clock::time_point until, RunResult& out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set("origin", "http://127.0.0.1:1");
  while (Clock::now() < until) {
    auto start = Clock::now();
    co_await http::async_write(sock, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(sock, buffer, res, asio::use_awaitable);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (res.result_int() == 200 && res.body() == "ok\n") {
      ++out.requests;
      out.latencies_us.push_back(us);
    } else {
      ++out.failures;
    }
  }
}

RunResult load(uint16_t port, const std::string& target, int connections, double seconds) {
  asio::io_context io(1);
  RunResult total;
  std::vector<RunResult> parts(static_cast<size_t>(connections));
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto& part : parts)
    asio::co_spawn(io, client(port, target, until, part), [&](std::exception_ptr e) {
      if (e) ++total.failures;
    });
  io.run();
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    total.requests += p.requests;
    total.failures += p.failures;
    total.latencies_us.insert(total.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
  }
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  return total;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <aiproxy_test_server> [connections] [seconds]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string server = argv[1];
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;

  auto dir = std::filesystem::temp_directory_path() / fmt::format("aiproxy-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const uint16_t up_port = free_port(), nginx_port = free_port(), proxy_port = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << fmt::format(R"(worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  upstream up {{ server 127.0.0.1:{1}; keepalive 256; }}
  server {{ listen 127.0.0.1:{1}; keepalive_requests 1000000; location / {{ return 200 "ok\n"; }} }}
  server {{
    listen 127.0.0.1:{2};
    keepalive_requests 1000000;
    location / {{
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
)",
                        dir.string(), up_port, nginx_port);
  }
  pid_t nginx = spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "error.log").string(), "-g", "daemon off;"});
  pid_t proxy = spawn({server, "--http", fmt::format("127.0.0.1:{}", proxy_port), "--ai-upstream",
                       fmt::format("http://127.0.0.1:{}/bench", up_port), "--ai-origins", "http://127.0.0.1:*"});
  if (!wait_listening(up_port) || !wait_listening(nginx_port) || !wait_listening(proxy_port)) {
    std::fprintf(stderr, "servers did not come up\n");
    stop(proxy);
    stop(nginx);
    return 1;
  }

  struct Row {
    const char* name;
    uint16_t port;
    std::string target;
    RunResult r;
  };
  std::vector<Row> rows = {{"upstream direct", up_port, "/bench/models", {}},
                           {"nginx proxy_pass", nginx_port, "/bench/models", {}},
                           {"tovira ai proxy", proxy_port, "/ai/codex/models", {}}};
  for (auto& row : rows) {
    load(row.port, row.target, connections, 0.5);  // warm-up: connections and pools
    row.r = load(row.port, row.target, connections, seconds);
  }
  stop(proxy);
  stop(nginx);
  std::filesystem::remove_all(dir);

  fmt::print("{} connections, {:.1f} s per run, small GET answers\n", connections, seconds);
  fmt::print("{:<18} {:>10} {:>10} {:>10} {:>10} {:>9}\n", "", "req/s", "p50 us", "p99 us", "added p50", "failures");
  const double base_p50 = percentile(rows[0].r.latencies_us, 0.5);
  for (const auto& row : rows) {
    double rps = static_cast<double>(row.r.requests) / row.r.seconds;
    double p50 = percentile(row.r.latencies_us, 0.5);
    fmt::print("{:<18} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f} {:>9}\n", row.name, rps, p50,
               percentile(row.r.latencies_us, 0.99), p50 - base_p50, row.r.failures);
  }
  double rps_nginx = static_cast<double>(rows[1].r.requests) / rows[1].r.seconds;
  double rps_ours = static_cast<double>(rows[2].r.requests) / rows[2].r.seconds;
  double add_nginx = percentile(rows[1].r.latencies_us, 0.5) - base_p50;
  double add_ours = percentile(rows[2].r.latencies_us, 0.5) - base_p50;
  fmt::print("ratio ai proxy / nginx: req/s {:.2f}, added p50 latency {:.2f}\n", rps_ours / rps_nginx,
             add_nginx > 0 ? add_ours / add_nginx : 0.0);
  return 0;
}
