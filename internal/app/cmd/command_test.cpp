#include "internal/app/cmd/command.h"

#include <gtest/gtest.h>

namespace vellicor::cmd {
namespace {

using Args = std::vector<std::string>;

// A root with a persistent flag and one command with a flag of each kind.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("prog", "A program.");
  std::string config;
  bool b = false;
  std::string s;
  uint16_t port = 0;
  std::vector<std::string> list;
  std::optional<Args> ran;
  support::StringWriter out, err;

  Tree() {
    root->PersistentStringFlag("config", 'c', &config, "", "Config file path");
    auto x = std::make_unique<Command>("x", "Does x");
    x->BoolFlag("bool", 'b', &b, false, "a truth");
    x->StringFlag("str", 's', &s, "default", "a text");
    x->Uint16Flag("port", 'p', &port, 80, "a port");
    x->StringArrayFlag("env", 'e', &list, "a list");
    x->RunE = [this](Command&, const Args& args) -> support::Error {
      ran = args;
      return {};
    };
    root->AddCommand(std::move(x));
    root->SetOut(&out);
    root->SetErr(&err);
  }
  support::Error exec(const Args& args) { return root->Execute(args); }
};

TEST(Flags, ValuesAndForms) {
  {
    Tree t;
    ASSERT_FALSE(t.exec({"-c", "one", "x", "-c", "two", "pos"}));
    EXPECT_EQ(t.config, "two");  // the last one wins
    EXPECT_EQ(t.ran, Args{"pos"});
    EXPECT_EQ(t.s, "default");
    EXPECT_EQ(t.port, 80);
  }
  {
    Tree t;  // a value that looks like a flag is still the value
    ASSERT_FALSE(t.exec({"x", "-s", "-self-hosted", "--port", "65535"}));
    EXPECT_EQ(t.s, "-self-hosted");
    EXPECT_EQ(t.port, 65535);
  }
  {
    Tree t;  // an empty value is a value
    ASSERT_FALSE(t.exec({"x", "--str=", "next"}));
    EXPECT_EQ(t.s, "");
    EXPECT_EQ(t.ran, Args{"next"});
  }
  {
    Tree t;  // lists: one entry per use, commas kept
    ASSERT_FALSE(t.exec({"x", "-e", "a,b", "--env", "c", "-e=d", "--env=e=f"}));
    EXPECT_EQ(t.list, (Args{"a,b", "c", "d", "e=f"}));
  }
  {
    Tree t;  // grouped short forms and explicit truth values
    ASSERT_FALSE(t.exec({"x", "-bs", "v"}));
    EXPECT_TRUE(t.b);
    EXPECT_EQ(t.s, "v");
    Tree f;
    ASSERT_FALSE(f.exec({"x", "-b", "--bool=false"}));
    EXPECT_FALSE(f.b);
  }
  {
    Tree t;  // after "--" everything is positional
    ASSERT_FALSE(t.exec({"x", "a", "--", "-b", "--", "--nope"}));
    EXPECT_FALSE(t.b);
    EXPECT_EQ(t.ran, (Args{"a", "-b", "--", "--nope"}));
  }
  {
    Tree t;  // the value of a flag before the command word is not the command
    ASSERT_FALSE(t.exec({"--config", "x", "x"}));
    EXPECT_EQ(t.config, "x");
    EXPECT_EQ(t.ran, Args{});
  }
}

TEST(Flags, MissingValue) {
  for (const auto& [args, msg] : std::vector<std::pair<Args, std::string>>{
           {{"x", "--str"}, "flag needs an argument: --str"},
           {{"x", "-bs"}, "flag needs an argument: 's' in -bs"},
       }) {
    Tree t;
    auto err = t.exec(args);
    EXPECT_EQ(err.Message(), msg);
    EXPECT_EQ(t.err.str(), "Error: " + msg + "\n");
    EXPECT_FALSE(t.ran);
  }
}

TEST(Flags, ActionExceptionBecomesError) {
  Tree t;
  t.root->Commands()[0]->RunE = [](Command&, const Args&) -> support::Error { throw std::runtime_error("boom"); };
  EXPECT_EQ(t.exec({"x"}).Message(), "boom");
  EXPECT_EQ(t.err.str(), "Error: boom\n");
}

}  // namespace
}  // namespace vellicor::cmd
