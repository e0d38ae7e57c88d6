#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "relay/runtime.hpp"
#include "relay/startup.hpp"

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  tovira::relay::prepare_process();
  tovira::relay::raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);

  auto runtime = tovira::relay::Runtime::build();
  if (!runtime.ok()) {
    write_stderr(fmt::format("tovira-relay: Failed building the Runtime: {:#}\n", runtime.error()));
    return 101;
  }

  tovira::Status result = tovira::relay::relay_main(**runtime, args);
  int status = 0;
  if (!result.ok()) {
    tovira::log::flush();
    write_stderr("Error: " + result.error().report() + "\n");
    status = 1;
  }
  tovira::log::flush();
  // There is no orderly shutdown: the connections still open end with the
  // process. The loops are left running and nothing is torn down, so no
  // task is destroyed under another loop's feet on the way out.
  ::_exit(status);
}
