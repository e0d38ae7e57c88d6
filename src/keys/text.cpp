// The text pieces of the key library: Base64, the fields of an OpenSSH
// one-line key text, and outside texts made printable for error messages.
#include <algorithm>

#include "keys/detail.hpp"

namespace tovira::keys::detail {

using wire::ByteView;
using wire::Bytes;

// Skips leading blanks and returns the first two blank-separated fields, leaving any comment
// unread; a missing field comes back empty. For example, "  ssh-ed25519\tAAAA x" gives
// "ssh-ed25519" and "AAAA".
OpensshLineFields split_openssh_line(std::string_view line) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto next_field = [&](std::string_view& rest) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
  };
  OpensshLineFields fields;
  fields.algorithm = next_field(line);
  fields.base64 = next_field(line);
  return fields;
}

// Keeps at most 64 bytes and writes quotes, backslashes, control and non-ASCII bytes as \xHH,
// adding "..." when the text was cut, so outside text cannot break a quoted error message.
std::string printable(std::string_view text) {
  std::string out;
  size_t n = std::min<size_t>(text.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > n) out += "...";
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // Leftover bytes produce padding: two bytes give three characters and "=", and one byte gives
  // two characters and "==".
  if (size_t rest = data.size() - i) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Blanks are dropped only when skip_space is set. After that the length must be a multiple of 4,
// and only the alphabet and trailing padding are allowed.
std::optional<Bytes> base64_decode(std::string_view text, bool skip_space) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (skip_space && is_space(c)) continue;
    chars += c;
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = chars[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last group.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = b64_value(c);
      // Rejects bytes outside the alphabet and any data character after a "=", such as "AB=C".
      if (v < 0 || pad) return std::nullopt;
      acc = (acc << 6) | uint32_t(v);
    }
    out.push_back(uint8_t(acc >> 16));
    if (pad < 2) out.push_back(uint8_t(acc >> 8));
    if (pad < 1) out.push_back(uint8_t(acc));
  }
  // The copied text may hold key material, so it is wiped before return.
  wire::secure_zero(chars);
  return out;
}

}  // namespace tovira::keys::detail
