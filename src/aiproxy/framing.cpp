/*
 * Checks the framing fields of a request head and decodes chunked bodies, with no I/O.
 * check_framing settles Host first, with valid_host judging each value, and only then the transfer
 * codings, so a head with both faults is refused for its Host. ChunkedDecoder::feed walks the
 * input byte by byte through its State machine, copying chunk data in bulk. line_ bounds each
 * control line, trailers_ bounds the whole trailer section, and body_ sums declared chunk sizes
 * against max_body_. Once fail or Done sets status_, every later call returns it at once.
 */
#include "aiproxy/framing.hpp"

#include <algorithm>

#include "aiproxy/http_syntax.hpp"

namespace tovira::aiproxy {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns -1 for any byte that is not a hex digit; the chunk-size parser and the percent-escape
// check in valid_host both test that sign.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HTAB, SP, visible ASCII and obs-text: what a field value or a chunk extension may hold.
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool is_unreserved_or_sub_delim(unsigned char c) {
  if (is_digit(c) || is_alpha(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

// An empty value passes, and so does a trailing colon with no digits, since all_of holds on an
// empty range. Example: "example.com:8080" splits at the first colon into the name and ":8080",
// which holds only digits, so true; "[::1]x" leaves "x", which does not start with ':', so false.
bool valid_host(std::string_view v) {
  if (v.empty()) return true;
  std::string_view rest;
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : v.substr(1, close - 1))
      if (!is_unreserved_or_sub_delim(c) && c != ':') return false;
    rest = v.substr(close + 1);
  } else {
    size_t colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    for (size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<unsigned char>(name[i]);
      // A percent escape needs two hex digits inside the name: in "a%4" the escape starts at 1,
      // and 1 + 2 reaches the size, so it fails.
      if (c == '%') {
        if (i + 2 >= name.size() || hex_value(static_cast<unsigned char>(name[i + 1])) < 0 ||
            hex_value(static_cast<unsigned char>(name[i + 2])) < 0)
          return false;
        i += 2;
      } else if (!is_unreserved_or_sub_delim(c)) {
        return false;
      }
    }
    if (colon != std::string_view::npos) rest = v.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); });
}

FramingVerdict check_framing(const FramingFields& f) {
  // RFC 9112 section 3.2: exactly one valid Host in HTTP/1.1, at most one in 1.0.
  if (f.host.size() > 1) return {400, "more than one host field"};
  if (f.host.empty() && f.version == 11) return {400, "no host field"};
  if (f.host.size() == 1 && !valid_host(f.host.front())) return {400, "invalid host field"};
  // With no transfer-encoding field the head passes here; content-length values are not examined
  // in that case.
  if (f.transfer_encoding.empty()) return {};
  // Section 6.1 and 6.3: a transfer coding makes the length unreliable in
  // HTTP/1.0 and beside a content length, and chunked must come last, once.
  if (f.version == 10) return {400, "transfer-encoding in an HTTP/1.0 request"};
  if (!f.content_length.empty()) return {400, "transfer-encoding with content-length"};
  // Each field value is split on commas and each member trimmed, and empty members are dropped.
  // Fields "gzip" and "chunked" give [gzip, chunked]: chunked is last and single, but two codings
  // yield 501.
  std::vector<std::string_view> codings;
  for (std::string_view value : f.transfer_encoding) {
    for (;;) {
      size_t comma = value.find(',');
      std::string_view one = trim_ows(value.substr(0, comma));
      if (!one.empty()) codings.push_back(one);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !iequals(codings.back(), "chunked")) return {400, "chunked is not the final transfer coding"};
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (iequals(codings[i], "chunked")) return {400, "chunked applied more than once"};
  if (codings.size() > 1) return {501, "transfer coding not implemented"};
  return {};
}

// used is zeroed first, so a failing call reports 0 even when chunk data from this input was
// already appended to out.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used, std::string& out) {
  used = 0;
  if (status_ != Status::NeedMore) return status_;
  size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::Data) {
      // Copies in one step the smaller of the chunk bytes still due and the input left, so the
      // cast back to size_t loses nothing. size_ counts down to zero, which also clears it for the
      // next size line.
      size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
      out.append(in.data() + i, take);
      i += take;
      size_ -= take;
      if (size_ == 0) state_ = State::DataCr;
      continue;
    }
    auto c = static_cast<unsigned char>(in[i++]);
    // Relies on the enum order: TrailerStart and every state after it belong to the trailer
    // section, whose byte count is never reset, while line_ restarts after each size line and each
    // data CRLF.
    bool trailer = state_ >= State::TrailerStart;
    if (trailer ? ++trailers_ > kMaxTrailers : ++line_ > kMaxLine) return fail(Status::Malformed);
    switch (state_) {
      case State::SizeFirst:
      case State::Size: {
        int v = hex_value(c);
        if (v >= 0) {
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          // body_ already holds the sizes of earlier chunks, so checking after each digit keeps
          // this chunk within what is left. Example: max_body 1000, body_ 900, size "65": 0x6
          // passes, then 0x65 = 101 exceeds 100, so TooLarge.
          if (size_ > max_body_ - body_) return fail(Status::TooLarge);
          state_ = State::Size;
        } else if (state_ == State::SizeFirst) {
          return fail(Status::Malformed);
        } else if (c == ';') {
          state_ = State::Ext;
        } else if (c == ' ' || c == '\t') {
          state_ = State::SizeSpace;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return fail(Status::Malformed);
        }
        break;
      }
      case State::SizeSpace:
        if (c == ';')
          state_ = State::Ext;
        else if (c != ' ' && c != '\t')
          return fail(Status::Malformed);
        break;
      case State::Ext:
        if (c == '\r')
          state_ = State::SizeLf;
        else if (!is_field_byte(c))
          return fail(Status::Malformed);
        break;
      case State::SizeLf:
        if (c != '\n') return fail(Status::Malformed);
        line_ = 0;
        // A zero size is the last chunk; otherwise the declared size is added to body_ before any
        // of its data arrives.
        if (size_ == 0) {
          state_ = State::TrailerStart;
        } else {
          body_ += static_cast<size_t>(size_);
          state_ = State::Data;
        }
        break;
      case State::DataCr:
        if (c != '\r') return fail(Status::Malformed);
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail(Status::Malformed);
        line_ = 0;
        state_ = State::SizeFirst;
        break;
      case State::TrailerStart:
        // CR at the start of a trailer line is the empty line that ends the body; trailer bytes
        // are checked but never written to out.
        if (c == '\r')
          state_ = State::FinalLf;
        else if (is_tchar(c))
          state_ = State::TrailerName;
        else
          return fail(Status::Malformed);
        break;
      case State::TrailerName:
        if (c == ':')
          state_ = State::TrailerValue;
        else if (!is_tchar(c))
          return fail(Status::Malformed);
        break;
      case State::TrailerValue:
        if (c == '\r')
          state_ = State::TrailerLf;
        else if (!is_field_byte(c))
          return fail(Status::Malformed);
        break;
      case State::TrailerLf:
        if (c != '\n') return fail(Status::Malformed);
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') return fail(Status::Malformed);
        state_ = State::Done;
        used = i;
        return status_ = Status::Done;
      case State::Data:
      case State::Done:
        break;
    }
  }
  used = i;
  return Status::NeedMore;
}

}  // namespace tovira::aiproxy
