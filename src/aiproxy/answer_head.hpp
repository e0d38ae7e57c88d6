// The head of an upstream answer, read line by line as libcurl hands the
// header lines over: the status of the final answer and its header fields,
// made fit to pass on to the browser. No I/O.
#pragma once

#include <string_view>

#include "aiproxy/http_syntax.hpp"

namespace tovira::aiproxy {

class AnswerHead {
 public:
  // Takes one header line, its line end included or not. True when the line
  // is the blank line that ends a final answer's head (status 200 or above);
  // status() and take_fields() then give that head. The head of an interim
  // (1xx) answer is dropped at its end; a status line starts a head afresh.
  bool take_line(std::string_view line);

  // The three-digit status of the last status line; 0 before one, or when
  // it held no three digits.
  unsigned status() const { return status_; }

  // The header fields so far: lower-case names, the values of one name
  // together, names in the order each first arrived. Control bytes in the
  // values (CR, LF, NUL and the others but HTAB) are spaces; a line without a
  // token name is dropped; a folded line continues the value before it.
  HeaderList take_fields();

  // Forgets everything taken, for another attempt of the request.
  void reset();

 private:
  unsigned status_ = 0;
  HeaderList raw_;
};

}  // namespace tovira::aiproxy
