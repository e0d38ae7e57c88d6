/*
 * Decides whether a text is an absolute URL without building one. parses_as_absolute_url cleans
 * the text, reads and lower-cases the scheme, then sends file URLs to parse_file_rest, and other
 * special schemes and "//" authorities to parse_authority. parse_authority drops user info and
 * passes host and port to parse_host_and_port. parse_host chooses between an IPv6 literal, an
 * opaque host and a domain; a domain is percent-decoded, run through ICU's UTS #46 converter, and
 * checked as IPv4 when its last label is numeric. Each helper only answers yes or no, so nothing
 * decoded is kept.
 */
#include "enroll/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tovira::enroll {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Beyond the host characters, domains also refuse '%', every C0 control and DEL.
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Example: "a.b." gives "a", "b" and an empty last part; an empty text gives one empty part, so
  // callers may always use back().
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
// Values past 2^32 saturate; they fail the range checks anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Example: "0x1F" is 31, "017" is 15, "08" fails as octal, a lone "0" is decimal, and "0x" alone
  // gives 0 since no digit remains to check.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  constexpr uint64_t kSaturated = uint64_t{1} << 40;
  for (char c : s) {
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      digit = c - '0';
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // A single trailing dot is dropped, so "1.2.3.4." ends in a number, while an empty text does
  // not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // Non-decimal labels count only when they parse as IPv4 numbers: "example.0x10" ends in a number
  // but "example.com" does not.
  return parse_ipv4_number(last).has_value();
}

bool parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last number fills the bytes the others left. One number may be below 2^32 and four numbers
  // leave it below 256, so "192.168.1" allows a last part up to 65535.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

bool parse_ipv6(std::string_view s) {
  std::array<uint32_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t i = 0;
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };

  // A leading colon must be the start of "::"; the compression then stands at piece 1.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return false;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (at(i) != -1) {
    // A ninth piece fails. Example: "::1" ends with two pieces and a compression, so it passes;
    // "1:2" ends with two pieces and none, so it fails.
    if (piece == 8) return false;
    if (at(i) == ':') {
      if (compress) return false;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(i) != -1 && is_ascii_hex(static_cast<char>(at(i)))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(static_cast<char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return false;
      // The digits just read were the start of the IPv4 part, so the position goes back over them;
      // at most six pieces may precede it.
      i -= length;
      if (piece > 6) return false;
      // Each of the four decimal numbers must be below 256 and may not have a leading zero; every
      // second number completes a piece.
      int numbers_seen = 0;
      while (at(i) != -1) {
        std::optional<uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4)
            ++i;
          else
            return false;
        }
        if (at(i) == -1 || !is_ascii_digit(static_cast<char>(at(i)))) return false;
        while (at(i) != -1 && is_ascii_digit(static_cast<char>(at(i)))) {
          const uint32_t number = static_cast<uint32_t>(at(i) - '0');
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return false;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return false;
          ++i;
        }
        address[piece] = address[piece] * 0x100 + *v4;
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(i) == ':') {
      ++i;
      // A colon ending the text fails, as in "1::2:".
      if (at(i) == -1) return false;
    } else if (at(i) != -1) {
      return false;
    }
    address[piece] = value;
    ++piece;
  }
  if (!compress && piece != 8) return false;
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "%41" becomes "A" while "%4" and "%zz"
    // stay as written.
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off, CheckBidi and CheckJoiners on, nontransitional processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // One converter for the process: ICU's UTS #46 objects are immutable once
  // opened and may be used from several threads at once.
  static UIDNA* const idna = [] {
    UErrorCode open_status = U_ZERO_ERROR;
    constexpr uint32_t kOptions =
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UIDNA* p = uidna_openUTS46(kOptions, &open_status);
    return U_FAILURE(open_status) ? nullptr : p;
  }();
  // A failed open leaves the pointer null for the whole process, so every later call returns no
  // value.
  if (idna == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The first buffer allows four bytes per input byte plus 64; on overflow ICU reports the needed
  // length, and one retry uses exactly that plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Hyphen, empty-label and DNS length errors belong to the checks switched off; any other
    // reported error refuses the domain.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(len));
    return out;
  }
  return std::nullopt;
}

bool parse_host(std::string_view input, bool special) {
  // Example: "[::1]" is checked as IPv6, while a non-special host such as "a%20b" is only screened
  // for forbidden characters and is not percent-decoded.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(c)) return false;
    }
    return true;
  }
  const std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) {
    // An all-ASCII domain that UTS #46 refuses (an "xn--" label that is not
    // valid Punycode, say) is still taken, lower-cased, so that names already
    // in use keep working; the code point checks below still apply.
    bool all_ascii = true;
    for (char c : domain) all_ascii = all_ascii && static_cast<unsigned char>(c) < 0x80;
    if (!all_ascii) return false;
    ascii.emplace();
    for (char c : domain) ascii->push_back(text::ascii_lower(c));
  }
  if (ascii->empty()) return false;
  for (char c : *ascii) {
    if (is_forbidden_domain_char(c)) return false;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return true;
}

// The host and optional port after the last '@' of an authority.
bool parse_host_and_port(std::string_view s, bool special) {
  // Only the first colon outside brackets splits host from port, so "[::1]:8080" yields host
  // "[::1]" and port "8080". An empty port passes and one above 65535 fails.
  bool inside_brackets = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':' && !inside_brackets) {
      if (i == 0) return false;
      if (!parse_host(s.substr(0, i), special)) return false;
      std::string_view port = s.substr(i + 1);
      uint32_t value = 0;
      for (char p : port) {
        if (!is_ascii_digit(p)) return false;
        value = value * 10 + static_cast<uint32_t>(p - '0');
        if (value > 65535) return false;
      }
      return true;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  // A missing host is allowed only for non-special schemes.
  if (s.empty()) return !special;
  return parse_host(s, special);
}

// From just after "scheme://" (special schemes: after any run of slashes).
bool parse_authority(std::string_view rest, bool special) {
  // The authority ends at the first '/', '?' or '#', or at a backslash for special schemes; text
  // up to the last '@' is user info and is dropped.
  size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  return parse_host_and_port(authority, special);
}

bool parse_file_rest(std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.empty() || !slash(rest[0])) return true;  // a path
  rest.remove_prefix(1);
  if (rest.empty() || !slash(rest[0])) return true;  // a path
  rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view host = rest.substr(0, end);
  // A drive letter where the host would be belongs to the path.
  if (host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return true;
  if (host.empty()) return true;
  return parse_host(host, true);
}

}  // namespace

bool parses_as_absolute_url(std::string_view text) {
  if (!text::is_valid_utf8(text)) return false;
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go
  // from everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and ".", then ":".
  // Without one there is nothing to resolve against, so no URL.
  if (input.empty() || !is_ascii_alpha(input[0])) return false;
  size_t i = 1;
  while (i < input.size() &&
         (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
          input[i] == '.'))
    ++i;
  if (i == input.size() || input[i] != ':') return false;
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(text::ascii_lower(input[k]));
  std::string_view rest = std::string_view(input).substr(i + 1);

  if (scheme == "file") return parse_file_rest(rest);
  if (is_special_scheme(scheme)) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return parse_authority(rest, true);
  }
  // Other schemes need "//" to have an authority, and its host is then only screened for forbidden
  // characters.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') return parse_authority(rest.substr(2), false);
  // A path or an opaque path: never a failure.
  return true;
}

}  // namespace tovira::enroll
