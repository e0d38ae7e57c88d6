// The chunked decoder fed in pieces: a body gives the same outcome however
// its bytes are split into reads (the end-to-end tests send whole bodies).
#include "aiproxy/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovira::aiproxy {
namespace {

struct Outcome {
  ChunkedDecoder::Status status;
  std::string body;
  size_t used = 0;  // bytes taken in all, when Done
};

// Feeds `wire` in pieces of `step` bytes, as reads would deliver them.
Outcome decode(std::string_view wire, size_t step, size_t max_body = 1000) {
  ChunkedDecoder decoder(max_body);
  Outcome out{ChunkedDecoder::Status::NeedMore, {}};
  size_t pos = 0;
  while (out.status == ChunkedDecoder::Status::NeedMore && pos < wire.size()) {
    std::string_view piece = wire.substr(pos, step);
    size_t used = 0;
    out.status = decoder.feed(piece, used, out.body);
    pos += used;
    if (out.status == ChunkedDecoder::Status::NeedMore) {
      EXPECT_EQ(used, piece.size());
    }
  }
  out.used = pos;
  return out;
}

TEST(ChunkedDecoder, SameOutcomeForEverySplit) {
  using S = ChunkedDecoder::Status;
  const std::string next = "GET / HTTP/1.1\r\n";
  struct Case {
    std::string wire;
    S status;
    std::string body;
  };
  const Case cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n" + next, S::Done, "abc"},
      {"3;a=b;c=\"d;e\"\r\nabc\r\n2 ; x\r\nde\r\n000\r\nx-t: 1\r\nx-u:\r\n\r\n" + next, S::Done, "abcde"},
      {"A\r\n0123456789\r\n0\r\n\r\n", S::Done, "0123456789"},
      {"3\nabc\n0\n\n", S::Malformed, ""},
      {"3\r\nabcX\r\n", S::Malformed, "abc"},
      {"3 \r\nabc\r\n0\r\n\r\n", S::Malformed, ""},
      {"3;a\rb\r\n", S::Malformed, ""},
      {"0\r\nx-t: 1\r\n folded\r\n\r\n", S::Malformed, ""},
      {"0\r\nx t: 1\r\n\r\n", S::Malformed, ""},
      {"3e9\r\n", S::TooLarge, ""},
      {"1f4\r\n" + std::string(500, 'x') + "\r\n1f4\r\n" + std::string(500, 'y') + "\r\n1\r\n", S::TooLarge,
       std::string(500, 'x') + std::string(500, 'y')},
      {std::string(4100, '0') + "\r\n", S::Malformed, ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size(), size_t{1}, size_t{2}, size_t{7}}) {
      Outcome got = decode(c.wire, step);
      EXPECT_EQ(got.status, c.status) << c.wire.substr(0, 40) << " in pieces of " << step;
      EXPECT_EQ(got.body, c.body) << c.wire.substr(0, 40) << " in pieces of " << step;
      if (c.status == S::Done) {
        EXPECT_EQ(got.used, c.wire.size() - (c.wire.ends_with(next) ? next.size() : 0));
      }
    }
  }
}

}  // namespace
}  // namespace tovira::aiproxy
