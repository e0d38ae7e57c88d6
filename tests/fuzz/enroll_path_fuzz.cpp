// scp and SFTP paths: parsing must never crash, and what it returns must be a
// token-like text and a file name without a slash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enroll/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira::enroll;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_enroll_path(path);
  if (!parsed) return 0;
  if (!looks_like_token(parsed->token)) __builtin_trap();
  if (parsed->file && (parsed->file->empty() || parsed->file->find('/') != std::string::npos)) __builtin_trap();
  if (path.find(parsed->token) == std::string_view::npos) __builtin_trap();
  return 0;
}
