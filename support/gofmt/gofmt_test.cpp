/*
 * Table-driven checks of Sprintf, FormatFloat, Errorf and Arg, comparing the produced text with
 * Go's fmt output for the same inputs.
 */
#include "support/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellicor::support::gofmt {
namespace {

// A program type whose String() makes it a Custom argument, printed by its text under %v and %s.
struct Status {
  int code;
  std::string String() const { return code == 0 ? "success" : "failure"; }
};

// Each case pairs the formatted text with the expected text. The cases cover containers, quoting,
// %T, padding, wrong verbs, missing and extra arguments, and nested records.
TEST(Sprintf, VerbsTable) {
  std::vector<std::string> list{"a", "b c"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  Value obj(Value::Object{{"z", 1}, {"a", Value::Array{true, "x"}}});
  // A nested Value record, used to check that %v prints its field values in order and %+v adds
  // field names at every level.
  Value rec(Value::Record{"StepResult",
                          {{"Outputs", "outputs", Value::Object{{"x", "1"}}},
                           {"Conclusion", "conclusion", "success"},
                           {"Container", "container", Value::Record{"Box", {{"ID", "id", "c1"}, {"N", "", 2}}}}}});
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %d", "text", 42), "text and 42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", obj), "map[a:[true x] z:1]"},
      {Sprintf("%q", "tab\there \"q\" é"), R"("tab\there \"q\" é")"},
      {Sprintf("%+q", "é☃"), R"("\u00e9\u2603")"},
      {Sprintf("%q", std::string("\xff")), R"("\xff")"},
      {Sprintf("%T %T %T %T", "s", 1, 1.5, list), "string int float64 []string"},
      {Sprintf("%T", Value(Value::Object{})), "map[string]interface {}"},
      {Sprintf("%v", Status{1}), "failure"},
      {Sprintf("%s", Status{0}), "success"},
      {Sprintf("%5d|%-4s|%05d", 42, "ab", -3), "   42|ab  |-0003"},
      {Sprintf("%.2f %x %X %#x", 3.14159, 255, 255, 255), "3.14 ff FF 0xff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v %s", nullptr, Error()), "<nil> %!s(<nil>)"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%+v", Record{"T", {{"Name", "n"}, {"N", 3}}}), "{Name:n N:3}"},
      {Sprintf("%v", Record{"T", {{"Name", "n"}, {"N", 3}}}), "{n 3}"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", rec), "{map[x:1] success {c1 2}}"},
      {Sprintf("%+v", rec), "{Outputs:map[x:1] Conclusion:success Container:{ID:c1 N:2}}"},
      {Sprintf("%T|%T", rec, Value(Value::Record{})), "StepResult|"},
      {Sprintf("%v", Value::Array{rec.AsRecord().Fields[2].Val}), "[{c1 2}]"},
  };
  // All cases are run, so one failure does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The boundary values 1e6 and 0.00001 check where the exponent form starts on each side.
TEST(Sprintf, FloatsLikeGo) {
  struct {
    double d;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.d), c.want) << c.d;
}

// %w keeps the wrapped error reachable through Is, and the message shows its text.
TEST(Errorf, WrapKeepsCause) {
  Error base = Error::New("no such file");
  Error e = Errorf("open config file %q: %w", "a.yaml", base);
  EXPECT_EQ(e.Message(), "open config file \"a.yaml\": no such file");
  EXPECT_TRUE(Is(e, base));
  // A non-error argument to %w prints as a wrong-verb text and leaves no cause.
  Error notWrapped = Errorf("x: %w", "text");
  EXPECT_EQ(notWrapped.Message(), "x: %!w(string=text)");
  EXPECT_FALSE(notWrapped.Cause());
}

// Get<T> returns the stored value only for the exact type it was built from.
TEST(Arg, CustomValuesReadBack) {
  Arg a(Status{1});
  ASSERT_NE(a.Get<Status>(), nullptr);
  EXPECT_EQ(a.Get<Status>()->code, 1);
  EXPECT_EQ(a.Get<int>(), nullptr);
  EXPECT_EQ(Arg(std::string("x")).Text(), "x");
}

}  // namespace
}  // namespace vellicor::support::gofmt
