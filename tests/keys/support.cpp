/*
 * Test helpers: a private temporary directory that is removed recursively on destruction, a fork
 * and exec runner that captures standard output and standard error through pipes under a deadline,
 * and small file helpers. run strips SSH_AUTH_SOCK from the child's environment and puts the child
 * in its own process group, so that a timeout can kill every process it started. RunResult::status
 * stays -1 unless the child exits normally before the deadline.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// The process environment, copied into the child with SSH_AUTH_SOCK removed.
extern char** environ;

namespace keys_test {

TempDir::TempDir() {
  std::random_device rd;
  // Tries up to 100 random names. create_directory returns false when the name already exists, and
  // after 100 misses the constructor throws.
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("tovira-keys-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      // owner_all leaves the directory readable and writable only by its owner.
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string>& argv, int timeout_seconds, const std::string& stdin_path) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program; dup2 gives the copies on 1
  // and 2 no close-on-exec flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  // Copies are owned here; env takes pointers only after env_store stops growing, so the pointers
  // stay valid.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("SSH_AUTH_SOCK=")) continue;
    env_store.emplace_back(*e);
  }
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = fork();
  // Child: standard input comes from the file, output goes to the pipes, and the child gets its
  // own process group. execve does no PATH search, so argv[0] must be a path; if it fails, the
  // child exits with 127.
  if (pid == 0) {
    int in = open(stdin_path.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setpgid(0, 0);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // The parent closes the write ends so that read returns 0 once the child, and every process
  // holding them, has exited.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  // Drains both pipes together until each reaches end of file, so the child cannot block on a full
  // pipe.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid signals the whole process group started by the child.
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the child; status stays -1 when it was killed or ended by a signal.
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

bool have_tool(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // open applies the mode only when it creates the file, and umask may narrow it, so fchmod also
  // sets 0600 on an existing file.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A failed write stops quietly; the file may then be short.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string first_line(const std::string& text) {
  auto nl = text.find('\n');
  // With no newline, npos takes the whole text; a trailing '\r' from a CRLF line end is dropped.
  std::string line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace keys_test
