#include "support/value/value.h"

#include <gtest/gtest.h>

namespace vellicor::support {
namespace {

TEST(Value, KindStrictEquality) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value(Value::Array{1, "x"}), Value(Value::Array{1, "x"}));
  EXPECT_NE(Value(Value::Array{1}), Value(Value::Array{1.0}));
  EXPECT_EQ(Value(), Value(nullptr));
}

TEST(Value, CopiesAreIndependentAfterWrite) {
  Value a(Value::Object{{"k", 1}});
  Value b = a;
  b["k"] = 2;
  b["new"] = "x";
  EXPECT_EQ(a.Find("k")->AsInt(), 1);
  EXPECT_EQ(a.Find("new"), nullptr);
  EXPECT_EQ(b.Find("k")->AsInt(), 2);
}

TEST(Value, MismatchedAccessGivesZero) {
  Value s("text");
  EXPECT_EQ(s.AsInt(), 0);
  EXPECT_TRUE(s.AsArray().empty());
  EXPECT_EQ(s.Find("x"), nullptr);
  EXPECT_DOUBLE_EQ(Value(3).AsNumber(), 3.0);
}

}  // namespace
}  // namespace vellicor::support
