// The URL Standard's own parser cases: every entry without a base (or with a
// null base) must parse as an absolute URL exactly when it is not marked as
// a failure.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "enroll/url.hpp"

namespace tovira::enroll {
namespace {

struct UrlCase {
  size_t index;  // position in the data file's array
  std::string input;
  bool valid;
};

std::vector<UrlCase> load_cases() {
  std::ifstream in(TOVIRA_URL_TESTDATA, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<UrlCase> cases;
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(ss.str(), ec);
  if (ec || !doc.is_array()) return cases;
  const auto& entries = doc.as_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;  // comments
    const auto& obj = entries[i].as_object();
    const auto* base = obj.if_contains("base");
    if (base && !base->is_null()) continue;
    const auto* input = obj.if_contains("input");
    if (!input || !input->is_string()) continue;
    cases.push_back(UrlCase{i, std::string(input->as_string()), obj.if_contains("failure") == nullptr});
  }
  return cases;
}

const std::vector<UrlCase>& all_cases() {
  static const std::vector<UrlCase> cases = load_cases();
  return cases;
}

TEST(UrlConformanceData, Loaded) {
  // 555 entries of the data file have no base.
  EXPECT_EQ(all_cases().size(), 555u);
}

class UrlConformance : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlConformance, ParsesAsAbsoluteUrl) {
  const auto& c = GetParam();
  EXPECT_EQ(parses_as_absolute_url(c.input), c.valid) << "input: \"" << c.input << "\"";
}

INSTANTIATE_TEST_SUITE_P(Data, UrlConformance, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return "entry_" + std::to_string(info.param.index); });

}  // namespace
}  // namespace tovira::enroll
