/*
 * Checks the value type's promises: equality that tells kinds apart, copies that stop sharing once
 * one of them is written, zero results for a mismatched accessor, and records that are looked up
 * by JSON key and compared by type name, field order and contents.
 */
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
  // Writing through operator[] on the copy clones the shared object first, so the checks on `a`
  // below see neither the changed key nor the added one.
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

TEST(Value, Records) {
  using Record = Value::Record;
  Value r(Record{"Result", {{"Outputs", "", Value::Object{{"x", "1"}}}, {"Status", "status", "success"}}});
  ASSERT_TRUE(r.IsRecord());
  EXPECT_EQ(r.AsRecord().TypeName, "Result");
  // Found by JSON key, else by the name of a field without one.
  EXPECT_EQ(*r.Find("status"), Value("success"));
  // A field that has a JSON key is not found under its declared name. Only a field with an empty
  // JSON key, such as "Outputs", is found by its name.
  EXPECT_EQ(r.Find("Status"), nullptr);
  EXPECT_EQ(r.Find("Outputs")->Find("x")->AsString(), "1");
  EXPECT_EQ(Value::KindName(r.kind()), "record");

  // Equal only with the same type, fields and order.
  EXPECT_EQ(r, Value(Record{"Result", {{"Outputs", "", Value::Object{{"x", "1"}}}, {"Status", "status", "success"}}}));
  EXPECT_NE(r, Value(Record{"Other", r.AsRecord().Fields}));
  EXPECT_NE(r, Value(Record{"Result", {r.AsRecord().Fields[1], r.AsRecord().Fields[0]}}));
  EXPECT_NE(r, Value(Value::Object{{"Outputs", Value::Object{{"x", "1"}}}, {"status", "success"}}));

  Value copy = r;
  copy.MutRecord().Fields[1].Val = "failure";
  EXPECT_EQ(*r.Find("status"), Value("success"));
  EXPECT_EQ(*copy.Find("status"), Value("failure"));
  EXPECT_TRUE(Value("x").AsRecord().Fields.empty());
}

}  // namespace
}  // namespace vellicor::support
