/*
 * Table-driven tests of the AI proxy's string helpers: origin_allowed against allow lists of exact
 * and wildcard-port entries, trim_upstream, split_origins, and split_target. Each parameterised
 * suite pairs one input with its expected result and names the input in the failure message.
 */
#include "aiproxy/aiproxy.hpp"

#include <gtest/gtest.h>

namespace tovira::aiproxy {
namespace {

// One row: the Origin value as received, the allow list it is checked against, and whether it must
// be accepted.
struct OriginCase {
  const char* origin;
  std::vector<std::string> allowed;
  bool expected;
};

class OriginAllowed : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginAllowed, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(origin_allowed(c.origin, c.allowed), c.expected) << "origin " << c.origin;
}

const std::vector<std::string> kLocal = {"http://localhost:*"};
const std::vector<std::string> kExact = {"https://app.example"};

INSTANTIATE_TEST_SUITE_P(
    Table, OriginAllowed,
    ::testing::Values(
        // Wildcard-port entries: the bare prefix or ":" and one or more digits.
        OriginCase{"http://localhost", kLocal, true}, OriginCase{"http://localhost:0", kLocal, true},
        OriginCase{"http://localhost:8080", kLocal, true},
        OriginCase{"http://localhost:12345678901234567890", kLocal, true},
        OriginCase{"http://localhost:", kLocal, false}, OriginCase{"http://localhost:80/", kLocal, false},
        OriginCase{"http://localhost:8a", kLocal, false}, OriginCase{"http://localhost:+80", kLocal, false},
        OriginCase{"http://LOCALHOST:80", kLocal, false}, OriginCase{"http://localhost:*", kLocal, false},
        OriginCase{"http://localhostx:80", kLocal, false},
        // Exact entries: the same bytes only.
        OriginCase{"https://app.example", kExact, true}, OriginCase{"https://app.example/", kExact, false},
        OriginCase{"https://App.example", kExact, false}, OriginCase{"https://app.example:443", kExact, false},
        OriginCase{"https://app.example", {"https://app.example/"}, false},
        // ":*" and "*" entries.
        OriginCase{"", {":*"}, true}, OriginCase{":", {":*"}, false}, OriginCase{":443", {":*"}, true},
        OriginCase{"x:443", {":*"}, false}, OriginCase{"*", {"*"}, true},
        OriginCase{"http://a", {"*"}, false},
        // Several entries, any may match; none at all matches nothing.
        OriginCase{"http://127.0.0.1:3000", {"https://app.example", "http://127.0.0.1:*"}, true},
        OriginCase{"", {}, false}, OriginCase{"http://localhost", {}, false}));

// Every trailing slash goes, not just one, so an upstream made only of slashes trims to the empty
// string.
TEST(AiProxyState, UpstreamLosesEveryTrailingSlash) {
  EXPECT_EQ(trim_upstream("https://h/backend-api/codex//"), "https://h/backend-api/codex");
  EXPECT_EQ(trim_upstream("https://h/x"), "https://h/x");
  EXPECT_EQ(trim_upstream("///"), "");
}

TEST(AiProxyState, OriginsSplitTrimmedWithoutEmptyPieces) {
  EXPECT_EQ(split_origins(" https://a ,, \thttp://b:*\r\n ,https://a,"),
            (std::vector<std::string>{"https://a", "http://b:*", "https://a"}));
  // U+3000 IDEOGRAPHIC SPACE is Unicode white space too.
  EXPECT_EQ(split_origins("\xe3\x80\x80https://c\xe3\x80\x80"), (std::vector<std::string>{"https://c"}));
  EXPECT_TRUE(split_origins("").empty());
  EXPECT_TRUE(split_origins(" , ,").empty());
}

// An empty query means the target had a '?' with nothing after it. std::nullopt means it had no
// '?' at all.
struct TargetCase {
  const char* target;
  const char* path;
  std::optional<std::string> query;
};

class SplitTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SplitTarget, PathAndQuery) {
  const auto& c = GetParam();
  TargetParts parts = split_target(c.target);
  EXPECT_EQ(parts.path, c.path) << c.target;
  EXPECT_EQ(parts.query, c.query) << c.target;
}

// The query starts after the first '?', so "/a?b?c" keeps "b?c". An absolute-form target loses its
// scheme and authority, giving "/" when no path follows. An authority-form target like "h:443"
// yields an empty path and no query.
INSTANTIATE_TEST_SUITE_P(Table, SplitTarget,
                         ::testing::Values(TargetCase{"/ai?x=1", "/ai", "x=1"}, TargetCase{"/?q", "/", "q"},
                                           TargetCase{"/ai/codex/models?", "/ai/codex/models", ""},
                                           TargetCase{"/a?b?c", "/a", "b?c"},
                                           TargetCase{"/ai/codex/models", "/ai/codex/models", std::nullopt},
                                           TargetCase{"http://h:1/ai/?z", "/ai/", "z"},
                                           TargetCase{"http://h:1", "/", std::nullopt},
                                           TargetCase{"h:443", "", std::nullopt}));

}  // namespace
}  // namespace tovira::aiproxy
