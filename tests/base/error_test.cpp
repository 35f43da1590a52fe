// Errors as values: wrapping keeps the cause reachable for identity and kind
// tests, and the text is prefix + ": " + cause.
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vizo {
namespace {

const ErrorKind kParseError{"parse"};

TEST(Error, WrapChainsTextAndKeepsCause) {
  static const Error kClosed = Error::New("closed");
  Error os = Error::New("open /x: no such file or directory");
  Error e = Error::Wrap("read config /x", os);
  EXPECT_EQ(e.Text(), "read config /x: open /x: no such file or directory");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Is(os));
  EXPECT_TRUE(e.Cause()->Is(os));

  Error outer = Error::Wrap("bmp: listen :5000", Error::Wrap("accept", kClosed));
  EXPECT_EQ(outer.Text(), "bmp: listen :5000: accept: closed");
  EXPECT_TRUE(outer.Is(kClosed));
  // Identity, not text: an equal text is a different error.
  EXPECT_FALSE(outer.Is(Error::New("closed")));
  EXPECT_FALSE(kClosed.Is(outer));

  Error custom = Error::WithCause("show ip bgp failed (" + kClosed.Text() + ")", kClosed);
  EXPECT_EQ(custom.Text(), "show ip bgp failed (closed)");
  EXPECT_TRUE(custom.Is(kClosed));
}

TEST(Error, KindsAreFoundThroughWrapping) {
  Error leaf = Error::OfKind(kParseError, "line 3: short row");
  Error wrapped = Error::Wrap("poll leaf1", leaf);
  EXPECT_TRUE(wrapped.HasKind(kParseError));
  EXPECT_EQ(wrapped.Kind(), nullptr);
  EXPECT_FALSE(Error::New("x").HasKind(kParseError));

  Error tagged = Error::WrapKind(kParseError, "show ip bgp", Error::New("eof"));
  EXPECT_EQ(tagged.Text(), "show ip bgp: eof");
  EXPECT_EQ(tagged.Kind(), &kParseError);

  Result<int> r = Fail(wrapped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasKind(kParseError));
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vizo
