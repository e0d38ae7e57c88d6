// A test program that runs only the AI proxy, the way start-up runs it:
//   aiproxy_test_server --http ADDR --ai-upstream URL --ai-origins LIST [--ai-max-inflight N]
//                       [--body-idle-ms MS] [--loops N]
// --body-idle-ms shrinks the time a request body may stall (the relay has no such option).
// By default the proxy runs on one io_context with four threads, as the relay
// runs it on its shared runtime; --loops N runs it on N io_contexts of one
// thread each instead (connections and client shards spread over them), for
// the benchmark.
// The log filter comes from TOVIRA_TEST_LOG (directives, e.g. "tovira_relay=debug").
#include "aiproxy/aiproxy.hpp"
#include "base/log.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <algorithm>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tovira::aiproxy::AiProxyOptions options;
  int loops = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--http")
      options.http = value;
    else if (name == "--ai-upstream")
      options.ai_upstream = value;
    else if (name == "--ai-origins")
      options.ai_origins = value;
    else if (name == "--ai-max-inflight")
      options.ai_max_inflight = std::stoull(value);
    else if (name == "--body-idle-ms")
      options.body_idle_timeout = std::chrono::milliseconds(std::stoll(value));
    else if (name == "--loops")
      loops = std::stoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  tovira::log::Options log_options;
  log_options.color = false;
  if (const char* d = std::getenv("TOVIRA_TEST_LOG")) log_options.directives = log_options.always = d;
  tovira::log::init(log_options);

  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<Work> works;
  std::vector<boost::asio::any_io_executor> executors;
  for (int i = 0; i < std::max(loops, 1); ++i) {
    ios.push_back(std::make_unique<boost::asio::io_context>(loops > 0 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
    works.push_back(boost::asio::make_work_guard(*ios.back()));
    executors.push_back(ios.back()->get_executor());
  }
  auto started = loops > 0 ? tovira::aiproxy::start_ai_proxy(executors, options)
                           : tovira::aiproxy::start_ai_proxy(executors.front(), options);
  if (!started.ok()) {
    std::string report = "Error: " + started.error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  std::vector<std::thread> threads;
  for (auto& io : ios)
    for (int i = 0; i < (loops > 0 ? 1 : 4); ++i) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  return 0;
}
