// Upstream answer heads as curl hands their lines over: interim answers,
// folded lines, names that are no tokens, and the grouping of the fields.
#include "aiproxy/answer_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira::aiproxy {
namespace {

struct Read {
  bool ended = false;  // a final head was ended by a blank line
  unsigned status = 0;
  HeaderList fields;
};

// Feeds the lines, each with its CRLF, until a final head ends.
Read read_head(const std::vector<std::string>& lines) {
  AnswerHead head;
  Read out;
  for (const auto& line : lines) {
    if (head.take_line(line + "\r\n")) {
      out.ended = true;
      break;
    }
  }
  out.status = head.status();
  out.fields = head.take_fields();
  return out;
}

TEST(AnswerHead, ReadsTheFinalHead) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ended;
    unsigned status;
    HeaderList fields;
  };
  const std::vector<Case> cases = {
      {"plain", {"HTTP/1.1 200 OK", "Content-Type: text/plain", ""}, true, 200, {{"content-type", "text/plain"}}},
      {"interim_answers_dropped",
       {"HTTP/1.1 100 Continue", "X-Early: 1", "", "HTTP/1.1 103 Early Hints", "Link: </a>", "", "HTTP/1.1 201 Created",
        "X-Late: 2", ""},
       true,
       201,
       {{"x-late", "2"}}},
      {"grouped_in_first_arrival_order",
       {"HTTP/2 200", "B: 1", "A: 2", "b: 3", ""},
       true,
       200,
       {{"b", "1"}, {"b", "3"}, {"a", "2"}}},
      {"folded_line_continues_the_value",
       {"HTTP/1.1 200 OK", "X-A: one", " \ttwo ", "X-B:", "\tthree", ""},
       true,
       200,
       {{"x-a", "one two"}, {"x-b", "three"}}},
      {"no_token_name_dropped",
       {"HTTP/1.1 200 OK", "Bad Name: x", ": empty", "Good : y", "no colon", ""},
       true,
       200,
       {{"good", "y"}}},
      {"control_bytes_become_spaces",
       {"HTTP/1.1 200 OK", std::string("X-A: a\x00" "b\x7f" "c\td", 12), ""},
       true,
       200,
       {{"x-a", "a b c\td"}}},
      {"no_three_digit_status_never_ends", {"HTTP/1.1 20 OK", "X-A: 1", ""}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read_head(c.lines);
    EXPECT_EQ(got.ended, c.ended);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.fields, c.fields);
  }
}

}  // namespace
}  // namespace tovira::aiproxy
