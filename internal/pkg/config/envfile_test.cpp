/*
 * Table tests of ParseEnvFile. Each case gives the input text and either the whole expected map or
 * the exact error message with its line number.
 */
#include "internal/pkg/config/envfile.h"

#include <gtest/gtest.h>

namespace vellicor::config {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ParseEnvFile, Forms) {
  // In single quotes, \n and # stay as written. In double quotes, \z keeps its backslash, and a
  // quoted value may hold a raw newline.
  const std::pair<std::string, Env> cases[] = {
      {"", {}},
      {"\n# comment\n\n", {}},
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"export A=1\nexport = 2\n", {{"A", "1"}, {"export", "2"}}},
      {"A: yaml-ish\n", {{"A", "yaml-ish"}}},
      {"A=\nB=#not-a-comment\nC=x # comment\nD=x#y\n", {{"A", ""}, {"B", "#not-a-comment"}, {"C", "x"}, {"D", "x#y"}}},
      {"A='single $x \\n # kept'\n", {{"A", "single $x \\n # kept"}}},
      {"A=\"line\\nnext\\t\\\"q\\\" \\\\ \\$ \\z\" # c\n", {{"A", "line\nnext\t\"q\" \\ $ \\z"}}},
      {"A=\"multi\nline\"\nB=2\n", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=first\nA=second\n", {{"A", "second"}}},
      {"A.b-c_d=1", {{"A.b-c_d", "1"}}},
      {"A=x=y:z", {{"A", "x=y:z"}}},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseEnvFile(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseEnvFile, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\nnot a line\n", "line 2: unexpected character \"a\" in variable name"},
      {"JUSTNAME\n", "line 1: missing \"=\" after variable name \"JUSTNAME\""},
      {"=value\n", "line 1: empty variable name"},
      {"A=1\nB=\"open\nC=3\n", "line 2: unterminated quoted value"},
      {"A='x' trailing\n", "line 1: unexpected text after quoted value"},
  };
  for (const auto& [text, msg] : cases) {
    auto got = ParseEnvFile(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), msg);
  }
}

}  // namespace
}  // namespace vellicor::config
