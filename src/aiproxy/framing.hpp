// Request framing of the AI proxy's HTTP/1 server, kept apart from the
// connection code: the checks on a parsed request head that decide whether
// its body length can be told for sure, and a strict incremental decoder of
// the chunked transfer coding. Both follow RFC 9112; neither does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::aiproxy {

// The header fields of a request head that framing depends on, in arrival order.
struct FramingFields {
  unsigned version = 11;  // 10 or 11
  std::vector<std::string_view> host;
  std::vector<std::string_view> transfer_encoding;
  std::vector<std::string_view> content_length;
};

// Why a head must be refused: 0 when it frames cleanly, else the status to
// answer (400, or 501 for a transfer coding other than chunked) and a short
// reason for the log. A refused request's connection is closed after the answer.
struct FramingVerdict {
  unsigned status = 0;
  std::string_view reason;
};
FramingVerdict check_framing(const FramingFields& fields);

// A Host field value: uri-host [ ":" port ] (RFC 3986), or empty.
bool valid_host(std::string_view value);

// Decodes a chunked body as its bytes arrive. Line ends must be CRLF; chunk
// extensions are skipped (their bytes must be field bytes), trailer fields
// are checked and dropped. Control lines and the trailer section are bounded.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, TooLarge };

  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailers = 8192;

  explicit ChunkedDecoder(size_t max_body) : max_body_(max_body) {}

  // Uses bytes from the front of `in`, appends body data to `out`, and sets
  // `used` to the number of bytes taken (after Done, the rest belongs to the
  // next request). Once it returns anything but NeedMore it stays there.
  Status feed(std::string_view in, size_t& used, std::string& out);

 private:
  enum class State {
    SizeFirst, Size, SizeSpace, Ext, SizeLf, Data, DataCr, DataLf,
    TrailerStart, TrailerName, TrailerValue, TrailerLf, FinalLf, Done
  };
  Status fail(Status s) {
    status_ = s;
    return s;
  }

  size_t max_body_;
  size_t body_ = 0;
  uint64_t size_ = 0;
  size_t line_ = 0;
  size_t trailers_ = 0;
  State state_ = State::SizeFirst;
  Status status_ = Status::NeedMore;
};

}  // namespace tovira::aiproxy
