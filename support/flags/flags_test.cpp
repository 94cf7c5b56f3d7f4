/*
 * Checks the flag set against command lines of the `docker run` kind: a fixture binds typed flags
 * to its own fields, one test parses a mixed command line and reads each field back, a table
 * compares the exact text of each parse error, reader tests pin number and duration parsing at
 * their edges, and a large input checks the cases flags_bench times. Each case builds a fresh
 * fixture, because a FlagSet cannot be copied and parsing writes into the bound fields.
 */
#include "support/flags/flags.h"

#include <gtest/gtest.h>

namespace vellicor::support::flags {
namespace {

// The fields are declared before `set`, so they exist when the constructor registers pointers to
// them; "h" belongs to hostname here, so only "--help" asks for help.
struct Bound {
  bool tty = false, interactive = false, rm = false;
  std::string user, hostname;
  int64_t shares = 0;
  uint16_t weight = 0;
  int64_t interval = 0;
  std::vector<std::string> env;
  std::map<std::string, std::string> sysctls;
  FlagSet set{"test"};
  Bound() {
    set.BoolVar(&tty, "tty", "t", false, "Allocate a pseudo-TTY");
    set.BoolVar(&interactive, "interactive", "i", false, "Keep STDIN open");
    set.BoolVar(&rm, "rm", "", false, "Remove when it exits");
    set.StringVar(&user, "user", "u", "", "Username or UID");
    set.StringVar(&hostname, "hostname", "h", "", "Container host name");
    set.Int64Var(&shares, "cpu-shares", "c", 0, "CPU shares");
    set.Uint16Var(&weight, "blkio-weight", "", 0, "Block IO weight");
    set.DurationVar(&interval, "health-interval", "", 0, "Time between running the check");
    // Rejecting a leading "=" produces the text that the Errors table expects after "flag: " for
    // the words "-e", "=x".
    set.ListVar(&env, "env", "e", "Set environment variables", [](const std::string& v) -> Result<std::string> {
      if (v.starts_with("=")) return Fail(Error::New("invalid environment variable: " + v));
      return v;
    });
    set.MapVar(&sysctls, "sysctl", "", "Sysctl options");
  }
};

TEST(FlagSet, ParsesTheSyntax) {
  Bound b;
  // Traced: "-it" sets both booleans; "image" becomes an argument and, with interspersed on, flags
  // go on after it; "-e" in four spellings yields A to D in order; "0x10" reads as 16 through base
  // 0; "1m30s" is 90e9 ns; after "--", "--tty=false" and "-x" are plain arguments.
  ASSERT_FALSE(b.set.Parse({"-it",         "image",
                            "--user=me",   "-e",
                            "A=1",         "-eB=2",
                            "-e=C=3",      "--env",
                            "D=4",         "-c5",
                            "--rm=false",  "--blkio-weight",
                            "0x10",        "--health-interval",
                            "1m30s",       "--user",
                            "you",         "--sysctl",
                            "net.a=1=2",   "--sysctl",
                            "net.b",       "--",
                            "--tty=false", "-x"}));
  EXPECT_TRUE(b.tty);
  EXPECT_TRUE(b.interactive);
  EXPECT_FALSE(b.rm);
  EXPECT_TRUE(b.set.Changed("rm"));
  EXPECT_FALSE(b.set.Changed("hostname"));
  EXPECT_EQ(b.user, "you");  // the last value wins
  EXPECT_EQ(b.env, (std::vector<std::string>{"A=1", "B=2", "C=3", "D=4"}));
  EXPECT_EQ(b.shares, 5);
  EXPECT_EQ(b.weight, 16);
  EXPECT_EQ(b.interval, 90'000'000'000);
  // "net.a=1=2" splits at the first "=" only, and the bare key "net.b" maps to the empty text.
  EXPECT_EQ(b.sysctls, (std::map<std::string, std::string>{{"net.a", "1=2"}, {"net.b", ""}}));
  EXPECT_EQ(b.set.Args(), (std::vector<std::string>{"image", "--tty=false", "-x"}));
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // In "-itx" the message names only the rest of the group from the bad letter, "-x", while "-xit"
  // fails on its first letter and names it all; "-ite" fails because "e" ends the group and no
  // word follows.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-itx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xit"}, "unknown shorthand flag: 'x' in -xit"},
      {{"--user"}, "flag needs an argument: --user"},
      {{"-ite"}, "flag needs an argument: 'e' in -e"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--tty=maybe"},
       "invalid argument \"maybe\" for \"-t, --tty\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"-e", "=x"}, "invalid argument \"=x\" for \"-e, --env\" flag: invalid environment variable: =x"},
      {{"--blkio-weight", "70000"},
       "invalid argument \"70000\" for \"--blkio-weight\" flag: strconv.ParseUint: "
       "parsing \"70000\": value out of range"},
      {{"-c", "x"},
       "invalid argument \"x\" for \"-c, --cpu-shares\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"--health-interval", "5"},
       "invalid argument \"5\" for \"--health-interval\" flag: time: missing unit in "
       "duration \"5\""},
      {{"--help"}, "help requested"},
  };
  for (const auto& c : cases) {
    Bound b;
    Error err = b.set.Parse(c.words);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Readers, NumbersAndDurations) {
  // INT64_MIN parses although its magnitude is one past INT64_MAX, whose successor overflows;
  // "017" is octal 15; with 8 bits the range is -128 to 127.
  EXPECT_EQ(ParseInt("-9223372036854775808", 0, 64).value(), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808", 0, 64).has_value());
  EXPECT_EQ(ParseInt("1_000", 0, 64).value(), 1000);
  EXPECT_FALSE(ParseInt("1__0", 0, 64).has_value());
  EXPECT_EQ(ParseInt("017", 0, 64).value(), 15);
  EXPECT_EQ(ParseInt("-128", 0, 8).value(), -128);
  EXPECT_FALSE(ParseInt("128", 0, 8).has_value());
  EXPECT_FALSE(ParseUint("-1", 0, 64).has_value());

  // 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 s; a bare "0" needs no unit, unlike "5"; 3,000,000 h is
  // about 1.08e19 ns, past the int64 limit.
  EXPECT_EQ(ParseDuration("1h2m3.5s").value(), 3'723'500'000'000);
  EXPECT_EQ(ParseDuration("-500ms").value(), -500'000'000);
  EXPECT_EQ(ParseDuration("0").value(), 0);
  EXPECT_EQ(ParseDuration("1q").error().Message(), "time: unknown unit \"q\" in duration \"1q\"");
  EXPECT_EQ(ParseDuration("x").error().Message(), "time: invalid duration \"x\"");
  EXPECT_FALSE(ParseDuration("3000000h").has_value());

  // Formatting reverses the parse above; below one second the unit is ms, and zero prints as "0s".
  EXPECT_EQ(FormatDuration(3'723'500'000'000), "1h2m3.5s");
  EXPECT_EQ(FormatDuration(500'000'000), "500ms");
  EXPECT_EQ(FormatDuration(0), "0s");
}

// Many words (each value taken from the words that follow its flag) and a
// long group of booleans: the cost of these is in flags_bench.
TEST(FlagSet, ManyWords) {
  // Ten thousand values alternate long and short spellings, a 5000-letter group repeats the
  // boolean, and the "--" makes the final "--env" an argument instead of a flag waiting for a
  // value.
  FlagSet f("run");
  std::vector<std::string> env;
  bool tty = false;
  f.ListVar(&env, "env", "e", "env");
  f.BoolVar(&tty, "tty", "t", false, "tty");
  std::vector<std::string> words;
  for (int i = 0; i < 10000; ++i) {
    words.push_back(i % 2 ? "-e" : "--env");
    words.push_back("K" + std::to_string(i) + "=v");
  }
  words.push_back("-" + std::string(5000, 't'));
  words.push_back("image");
  words.push_back("--");
  words.push_back("--env");
  ASSERT_FALSE(f.Parse(words));
  ASSERT_EQ(env.size(), 10000u);
  EXPECT_EQ(env.back(), "K9999=v");
  EXPECT_TRUE(tty);
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"image", "--env"}));
}

}  // namespace
}  // namespace vellicor::support::flags
