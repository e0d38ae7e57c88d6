#include "relay/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovira::relay {

namespace {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, since the lower ones are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(threads)) {}

Result<std::unique_ptr<Runtime>> Runtime::build() {
  unsigned threads = available_cpus();
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(threads));
    rt->work_.emplace(rt->io_.get_executor());
    for (unsigned i = 0; i < threads; ++i) rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
  } catch (const std::system_error& e) {
    if (rt) rt->shutdown();
    return Error(e.what(), e.code());
  } catch (const std::exception& e) {
    if (rt) rt->shutdown();
    return Error(e.what());
  }
  return rt;
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace tovira::relay
