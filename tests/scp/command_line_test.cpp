#include "scp/command_line.hpp"

#include <gtest/gtest.h>

namespace tovira::scp {
namespace {

struct Case {
  std::string command;  // the whole exec text; must start with "scp"
  bool is_source;
  std::string path;
  bool recursive;
};

class ScpCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ScpCommandLine, Reads) {
  const Case& c = GetParam();
  auto words = split_words(c.command);
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words[0], "scp");
  auto req = read_scp_command_line(std::span(words).subspan(1));
  ASSERT_EQ(req.has_value(), c.is_source) << c.command;
  if (req) {
    EXPECT_EQ(req->path, c.path) << c.command;
    EXPECT_EQ(req->recursive, c.recursive) << c.command;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScpCommandLine,
    ::testing::Values(Case{"scp -f tok", true, "tok", false},
                      Case{"scp -r -f -- tok", true, "tok", true},
                      Case{"scp -rf tok", true, "tok", true},
                      Case{"scp -f 'tok'", true, "tok", false},
                      Case{"scp -f \"tok\"", true, "tok", false},
                      Case{"scp -f \"'tok'\"", true, "tok", false},
                      // double quotes inside apostrophes stay
                      Case{"scp -f '\"tok\"'", true, "\"tok\"", false},
                      Case{"scp -f a b", true, "b", false},
                      Case{"scp -f a -r", true, "-r", false},
                      Case{"scp -f - tok", true, "tok", false},
                      Case{"scp -f ''", true, "", false},
                      Case{"scp -ft tok", false, "", false},
                      Case{"scp -tf tok", false, "", false},
                      Case{"scp tok", false, "", false},
                      Case{"scp -f", false, "", false},
                      Case{"scp -xfz tok", true, "tok", false},
                      Case{"scp -f a -- b", true, "b", false}));

TEST(SplitWords, UnicodeWhiteSpace) {
  auto words = split_words("  a\xE3\x80\x80" "b\tc\xC2\x85 ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_TRUE(split_words(" \t ").empty());
}

}  // namespace
}  // namespace tovira::scp
