/*
 * Tests the error chain. An Error gains outer layers through context(). Formatting with {} shows
 * only the outermost text, while {:#} or alternate() joins every layer outer to inner with ": ".
 * report() lists the inner layers under "Caused by:" and numbers them only when there are two or
 * more. TV_TRY_CTX returns early from a Result-returning function and wraps the failure in a
 * formatted context, and from_errno keeps its system code through added context.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure, doubled returns parse_positive's error with "reading -1" laid on top, which is why
  // alternate() reads outer to inner; on success, x holds the parsed value.
  TV_TRY_CTX(int x, parse_positive(v), "reading {}", v);
  return x * 2;
}

TEST(Error, FormsOfAChain) {
  Error e = Error("permission denied").context("opening /x").context("loading /x/host_ed25519");
  EXPECT_EQ(fmt::format("{}", e), "loading /x/host_ed25519");
  EXPECT_EQ(fmt::format("{:#}", e), "loading /x/host_ed25519: opening /x: permission denied");
  EXPECT_EQ(e.report(),
            "loading /x/host_ed25519\n\nCaused by:\n"
            "    0: opening /x\n"
            "    1: permission denied");
}

TEST(Error, ReportWithOneCauseAndWithoutCauses) {
  EXPECT_EQ(Error("alone").report(), "alone");
  EXPECT_EQ(Error("Address already in use").context("binding 0.0.0.0:2222").report(),
            "binding 0.0.0.0:2222\n\nCaused by:\n    Address already in use");
}

TEST(Error, ReportIndentsFurtherLinesOfNumberedCauses) {
  Error e = Error("line one\nline two").context("middle").context("top");
  // Further lines of a numbered cause are indented by seven spaces, lining them up after "    1:
  // ".
  EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: middle\n    1: line one\n       line two");
}

TEST(Error, TryPropagatesWithContext) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().alternate(), "reading -1: not positive");
}

TEST(Error, KeepsSystemCode) {
  Error e = Error::from_errno(ENOENT).context("x");
  EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
  // causes()[0] is the layer just under the outermost context, here the errno message text.
  EXPECT_EQ(e.causes()[0], std::error_code(ENOENT, std::generic_category()).message());
}

}  // namespace
}  // namespace tovira
