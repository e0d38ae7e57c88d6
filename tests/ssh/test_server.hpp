// What the small SSH servers of the end-to-end tests share: their output
// lines, their command-line reading, their host keys and their listener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "keys/keys.hpp"
#include "ssh/config.hpp"

namespace tovira::ssh::testing {

// Writes one line on standard output at once, from any thread.
inline void say(const std::string& line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The command line, option by option: next() gives the next option name,
// value() the argument that follows it (a missing one ends the program with
// status 2).
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool next() {
    if (++i_ >= argc_) return false;
    name = argv_[i_];
    return true;
  }
  std::string value() {
    if (i_ + 1 >= argc_) {
      std::fprintf(stderr, "missing value for %s\n", name.c_str());
      std::exit(2);
    }
    return argv_[++i_];
  }
  std::string name;

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
};

// Adds the private key in the file at `path` to the host keys; false, with
// the reason on standard error, when it does not load.
inline bool add_host_key(ServerConfig& config, const std::string& path) {
  auto key = keys::PrivateKey::parse(read_file(path));
  if (!key.ok()) {
    std::fprintf(stderr, "host key: %s\n", key.error().alternate().c_str());
    return false;
  }
  config.host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*key)));
  return true;
}

// A new Ed25519 host key when none was given; false when none can be made.
inline bool ensure_host_key(ServerConfig& config) {
  if (!config.host_keys.empty()) return true;
  auto key = keys::PrivateKey::generate_ed25519();
  if (!key.ok()) return false;
  config.host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*key)));
  return true;
}

// A listener on 127.0.0.1 on a port the system picks, announced on standard
// output as "PORT <n>".
inline boost::asio::ip::tcp::acceptor announced_listener(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  say("PORT " + std::to_string(acceptor.local_endpoint().port()));
  return acceptor;
}

}  // namespace tovira::ssh::testing
