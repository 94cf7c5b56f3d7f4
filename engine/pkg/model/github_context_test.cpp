/*
 * Tests the GithubContext setters, ToValue and ParseEventPayload. FakeGit swaps the global git
 * look-ups for the length of one test and counts the calls. loggingContext captures log output at
 * debug level so that warnings can be searched, and complete runs the setters in the header's
 * order. The table test feeds one payload per case and checks every derived field, the number of
 * git ref look-ups and the default branch written back into the payload. One test uses the real
 * git look-ups on an empty temporary directory.
 */
#include "engine/pkg/model/github_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "engine/pkg/common/context_values.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::model {
namespace {

using support::Context;
using support::Value;

// Replaces the git fall-backs for one test and counts their calls.
struct FakeGit {
  std::optional<std::string> ref, revision;  // none: the look-up fails
  int refCalls = 0, revisionCalls = 0;
  // The originals are saved at construction and put back by the destructor, so the fakes last only
  // as long as the test that made them. The lambdas capture this, so the object must stay alive
  // while the setters run.
  GitLookup savedRef = findGitRef, savedRevision = findGitRevision;
  FakeGit(std::optional<std::string> r, std::optional<std::string> rev) : ref(std::move(r)), revision(std::move(rev)) {
    findGitRef = [this](const Context&, const std::string&) -> support::Result<std::string> {
      ++refCalls;
      if (ref) return *ref;
      return support::Fail(support::Error::New("no ref here"));
    };
    findGitRevision = [this](const Context&, const std::string&) -> support::Result<std::string> {
      ++revisionCalls;
      if (revision) return *revision;
      return support::Fail(support::Error::New("no revision here"));
    };
  }
  ~FakeGit() {
    findGitRef = savedRef;
    findGitRevision = savedRevision;
  }
};

// Debug level is set so that SetRef's debug line is captured too; tests search the captured text
// for their warnings.
Context loggingContext(std::shared_ptr<support::StringWriter> out) {
  auto logger = std::make_shared<support::log::Logger>();
  logger->SetOutput(out);
  logger->SetLevel(support::log::Level::Debug);
  return common::WithLogger(Context::Background(), logger->AsEntry());
}

// Runs the setters in the engine's order.
void complete(GithubContext& gh, const Context& ctx, const std::string& defaultBranch) {
  gh.SetBaseAndHeadRef();
  // Every test sets Repository first, so this call only derives the owner and never reaches the
  // git repository look-up; the fakes ignore the path.
  gh.SetRepositoryAndOwner(ctx, "github.com", "origin", "/nowhere");
  // As in the engine, SetRef and SetSha run only on empty fields, which is why a preset Ref means
  // zero ref calls.
  if (gh.Ref.empty()) gh.SetRef(ctx, defaultBranch, "/nowhere");
  if (gh.Sha.empty()) gh.SetSha(ctx, "/nowhere");
  gh.SetRefTypeAndName();
}

TEST(GithubContext, PayloadTable) {
  // An arbitrary forty-character commit id, expected back unchanged when deleted is false.
  const std::string after = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string name, event, payload;
    std::optional<std::string> gitRef;
    std::string defaultBranch;
    std::string ref, sha, refType, refName, baseRef, headRef;
    // How many times findGitRef is called: 0 when the payload gives the ref, 1 when SetRef falls
    // back.
    int refCalls;
    std::string defaultBranchAfter;  // repository.default_branch of the payload afterwards
    // A substring expected in the log; an empty one checks nothing.
    std::string warning;
  } cases[] = {
      {"push",
       "push",
       R"({"ref":"refs/heads/main","deleted":false,"after":")" + after + R"("})",
       {},
       "",
       "refs/heads/main",
       after,
       "branch",
       "main",
       "",
       "",
       0,
       "",
       ""},
      {"deleted push",
       "push",
       R"({"ref":"refs/heads/gone","deleted":true,"after":"0000000000000000000000000000000000000000"})",
       {},
       "",
       "refs/heads/gone",
       "headsha",
       "branch",
       "gone",
       "",
       "",
       0,
       "",
       ""},
      {"push without deleted",
       "push",
       R"({"ref":"refs/tags/v1","after":")" + after + R"("})",
       {},
       "",
       "refs/tags/v1",
       "headsha",
       "tag",
       "v1",
       "",
       "",
       0,
       "",
       ""},
      {"pull_request",
       "pull_request",
       R"({"number":42,"pull_request":{"base":{"ref":"main","sha":"b"},"head":{"ref":"topic"}}})",
       {},
       "",
       "refs/pull/42/merge",
       "headsha",
       "",
       "42/merge",
       "main",
       "topic",
       0,
       "",
       ""},
      {"pull_request float number",
       "pull_request_review",
       R"({"number":7.0})",
       {},
       "",
       "refs/pull/7/merge",
       "headsha",
       "",
       "7/merge",
       "",
       "",
       0,
       "",
       ""},
      {"pull_request without number", "pull_request", R"({"number":"x"})", "refs/heads/local", "", "refs/heads/local",
       "headsha", "branch", "local", "", "", 1, "master", ""},
      {"pull_request_target",
       "pull_request_target",
       R"({"pull_request":{"base":{"ref":"main","sha":"basesha"},"head":{"ref":"fork"}}})",
       {},
       "",
       "refs/heads/main",
       "basesha",
       "branch",
       "main",
       "main",
       "fork",
       0,
       "",
       ""},
      {"release",
       "release",
       R"({"release":{"tag_name":"1.2.0"}})",
       {},
       "",
       "refs/tags/1.2.0",
       "headsha",
       "tag",
       "1.2.0",
       "",
       "",
       0,
       "",
       ""},
      {"deployment",
       "deployment",
       R"({"deployment":{"ref":"refs/heads/prod","sha":"depsha"}})",
       {},
       "",
       "refs/heads/prod",
       "depsha",
       "branch",
       "prod",
       "",
       "",
       0,
       "",
       ""},
      {"schedule",
       "schedule",
       R"({"repository":{"default_branch":"develop"}})",
       {},
       "",
       "refs/heads/develop",
       "headsha",
       "branch",
       "develop",
       "",
       "",
       0,
       "develop",
       ""},
      {"no ref, no git",
       "workflow_dispatch",
       "{}",
       {},
       "",
       "refs/heads/master",
       "headsha",
       "branch",
       "master",
       "",
       "",
       1,
       "master",
       "unable to get git ref: no ref here"},
      {"configured default branch",
       "schedule",
       R"({"repository":{"name":"x"}})",
       {},
       "trunk",
       "refs/heads/trunk",
       "headsha",
       "branch",
       "trunk",
       "",
       "",
       1,
       "trunk",
       ""},
      {"payload keeps its default branch",
       "schedule",
       R"({"repository":{"default_branch":""}})",
       {},
       "trunk",
       "refs/heads/",
       "headsha",
       "branch",
       "",
       "",
       "",
       1,
       "",
       ""},
      {"git ref", "schedule", "{}", "refs/tags/v9", "", "refs/tags/v9", "headsha", "tag", "v9", "", "", 1, "master",
       ""},
      {"repository not a map",
       "schedule",
       R"({"repository":"octo/app"})",
       {},
       "",
       "refs/heads/",
       "headsha",
       "branch",
       "",
       "",
       "",
       1,
       "",
       "unable to set default branch to master"},
  };
  // Some traces. In "pull_request without number" the number is a string, so Ref comes from git
  // (refs/heads/local, one call) and the payload gains default_branch master. In "payload keeps
  // its default branch" SetRef keeps the empty default_branch and git fails, so Ref becomes
  // refs/heads/ with an empty name. "repository not a map" logs a warning and ends the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The revision look-up always succeeds, so every case whose payload gives no sha ends with
    // headsha. The ref look-up fails when the case's gitRef is empty.
    FakeGit fake(c.gitRef, "headsha");
    auto out = std::make_shared<support::StringWriter>();
    GithubContext gh;
    gh.EventName = c.event;
    // Preset so that SetRepositoryAndOwner skips git and every case expects the owner octo.
    gh.Repository = "octo/app";
    auto payload = ParseEventPayload(c.payload);
    ASSERT_TRUE(payload) << payload.error().Message();
    gh.Event = *payload;
    complete(gh, loggingContext(out), c.defaultBranch);
    EXPECT_EQ(gh.Ref, c.ref);
    EXPECT_EQ(gh.Sha, c.sha);
    EXPECT_EQ(gh.RefType, c.refType);
    EXPECT_EQ(gh.RefName, c.refName);
    EXPECT_EQ(gh.BaseRef, c.baseRef);
    EXPECT_EQ(gh.HeadRef, c.headRef);
    EXPECT_EQ(gh.RepositoryOwner, "octo");
    EXPECT_EQ(fake.refCalls, c.refCalls);
    // Reads the payload after the setters to see whether SetRef added or kept
    // repository.default_branch; a missing repository or branch compares as empty.
    const Value* repo = gh.Event.contains("repository") ? &gh.Event.at("repository") : nullptr;
    const Value* branch = repo ? repo->Find("default_branch") : nullptr;
    EXPECT_EQ(branch ? branch->AsString() : "", c.defaultBranchAfter);
    // Only presence is checked, so unexpected warnings do not fail a case.
    if (!c.warning.empty()) {
      EXPECT_NE(out->str().find(c.warning), std::string::npos) << out->str();
    }
  }
}

// Preset fields survive: BaseRef, RefType and Ref stay, HeadRef is filled from the payload, and
// RefName comes from the preset Ref (feature). The owner is recomputed from solo, overwriting
// stale. Because Ref is already set, findGitRef is never called.
TEST(GithubContext, SettersKeepWhatIsSet) {
  FakeGit fake("refs/heads/x", "headsha");
  GithubContext gh;
  gh.EventName = "pull_request";
  gh.Event = *ParseEventPayload(R"({"pull_request":{"base":{"ref":"main"},"head":{"ref":"topic"}}})");
  gh.BaseRef = "preset-base";
  gh.Ref = "refs/heads/feature";
  gh.RefType = "custom";
  gh.RepositoryOwner = "stale";
  gh.Repository = "solo";
  complete(gh, Context{}, "");
  EXPECT_EQ(gh.BaseRef, "preset-base");
  EXPECT_EQ(gh.HeadRef, "topic");
  EXPECT_EQ(gh.RefType, "custom");
  EXPECT_EQ(gh.RefName, "feature");
  EXPECT_EQ(gh.RepositoryOwner, "solo");
  EXPECT_EQ(fake.refCalls, 0);
}

// A fresh temporary directory is not a git repository, so all three look-ups fail and warn.
// Repository, its owner and Sha stay empty, and Ref ends on master through SetRef's last
// fall-back.
TEST(GithubContext, RealGitFallbacksOutsideARepository) {
  testfixtures::TempDir tmp("vellicor-gh");
  std::string dir = tmp.string();
  auto out = std::make_shared<support::StringWriter>();
  Context ctx = loggingContext(out);
  GithubContext gh;
  gh.EventName = "push";
  gh.SetRepositoryAndOwner(ctx, "github.com", "origin", dir);
  gh.SetRef(ctx, "", dir);
  gh.SetSha(ctx, dir);
  EXPECT_EQ(gh.Repository, "");
  EXPECT_EQ(gh.RepositoryOwner, "");
  EXPECT_EQ(gh.Ref, "refs/heads/master");
  EXPECT_EQ(gh.Sha, "");
  for (const char* warning : {"unable to get git repo (githubInstance: github.com; remoteName: origin, repoPath: ",
                              "unable to get git ref: ", "unable to get git revision: "}) {
    EXPECT_NE(out->str().find(warning), std::string::npos) << warning << "\n" << out->str();
  }
}

TEST(GithubContext, ToValue) {
  GithubContext gh;
  gh.Event =
      *ParseEventPayload(R"({"number":42,"ratio":0.5,"big":18446744073709551615,"ok":true,"list":[1,"a",null]})");
  gh.Ref = "refs/heads/main";
  gh.GraphQLURL = "https://api.example/graphql";
  Value v = gh.ToValue();
  ASSERT_TRUE(v.IsRecord());
  // Thirty fields, one for each member of the record; unset members such as run_attempt appear as
  // empty strings.
  EXPECT_EQ(v.AsRecord().Fields.size(), 30u);
  EXPECT_EQ(*v.Find("ref"), Value("refs/heads/main"));
  EXPECT_EQ(*v.Find("graphql_url"), Value("https://api.example/graphql"));
  EXPECT_EQ(*v.Find("run_attempt"), Value(""));
  const Value& event = *v.Find("event");
  EXPECT_EQ(*event.Find("number"), Value(42));
  EXPECT_EQ(*event.Find("ratio"), Value(0.5));
  // This value is above INT64_MAX, so ParseEventPayload keeps it as a float.
  EXPECT_TRUE(event.Find("big")->IsFloat());
  EXPECT_EQ(*event.Find("ok"), Value(true));
  // A JSON null inside a list becomes the empty Value.
  EXPECT_EQ(*event.Find("list"), Value(Value::Array{Value(1), Value("a"), Value()}));
}

TEST(ParseEventPayload, Errors) {
  // Whitespace alone gives an empty payload, while a top-level array and truncated JSON are
  // errors.
  EXPECT_TRUE(ParseEventPayload("  ")->empty());
  EXPECT_FALSE(ParseEventPayload("[1]"));
  EXPECT_FALSE(ParseEventPayload("{\"a\":"));
  // Refused whether the parser rejects the depth or the result turns out not to be an object.
  EXPECT_FALSE(ParseEventPayload(std::string(5000, '[') + std::string(5000, ']')));
  // Valid at the top level but 2000 arrays deep, beyond fromJSON's limit of 512, so the error must
  // name the depth.
  std::string deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = ParseEventPayload(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::model
