#include "support/errors/errors.h"

#include <gtest/gtest.h>

namespace vellicor::support {
namespace {

const ErrorKind kindA("a");
const ErrorKind kindB("b");

struct Payload {
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(ErrorText(e), "<nil>");
  EXPECT_FALSE(Error::Wrap(e, "ctx"));
}

TEST(Error, WrapKeepsCauseKindAndPayload) {
  Error base = Error::WithPayload("boom", Payload{7}, {}, &kindA);
  Error wrapped = Error::Wrap(Error::Wrap(base, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: boom");
  EXPECT_TRUE(Is(wrapped, kindA));
  EXPECT_FALSE(Is(wrapped, kindB));
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, Error::New("boom")));
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 7);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, ResultCarriesEitherSide) {
  Result<int> good = 3;
  Result<int> bad = Fail(Error::New(kindB, "nope"));
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kindB));
}

}  // namespace
}  // namespace vellicor::support
