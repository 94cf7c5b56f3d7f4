/*
 * Completes the github context record from its decoded event payload, falling back on git look-ups
 * of the workspace, and turns it into the value that expressions read. ParseEventPayload converts
 * JSON text into the Value::Object kept in Event. The setters then read that payload through
 * nestedMapLookup and textAt, choosing paths by EventName, and call the replaceable findGitRef and
 * findGitRevision only when the payload yields nothing. SetRef may also write
 * repository.default_branch into Event. The setters share the record's fields, so their order
 * matters: SetRef reads BaseRef for pull_request_target, and SetRefTypeAndName reads the finished
 * Ref.
 */
#include "engine/pkg/model/github_context.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::model {

using support::Context;
using support::Value;

// These are global function objects rather than direct calls, so tests can swap in fakes; every
// git fall-back in SetRef and SetSha goes through them.
GitLookup findGitRef = git::FindGitRef;
GitLookup findGitRevision = git::FindGitRevision;

namespace {

// The value at the key path, or null when a key is missing or a value on
// the way is not an object.
const Value* nestedMapLookup(const Value::Object& m, std::initializer_list<std::string_view> keys) {
  // Walks one level per key, and every key but the last must name an object. For example,
  // {"pull_request","base","ref"} descends into pull_request, then base, and returns the value
  // under ref whatever its type.
  const Value::Object* current = &m;
  const Value* found = nullptr;
  size_t i = 0;
  for (std::string_view key : keys) {
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    found = &it->second;
    if (++i == keys.size()) return found;
    if (!found->IsObject()) return nullptr;
    current = &found->AsObject();
  }
  // Reached only for an empty key list, which therefore finds nothing.
  return nullptr;
}

// A null or non-string value reads as empty, so callers cannot tell a missing field from an empty
// or mistyped one.
std::string asString(const Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

std::string textAt(const Value::Object& m, std::initializer_list<std::string_view> keys) {
  return asString(nestedMapLookup(m, keys));
}

// The event with repository.default_branch set to b where it is missing.
Value::Object withDefaultBranch(const Context& ctx, const std::string& b, Value::Object event) {
  Value::Object repo;
  // A missing repository starts from an empty object and is created; one that is present but not
  // an object is left as is, with a warning.
  if (auto it = event.find("repository"); it != event.end()) {
    if (!it->second.IsObject()) {
      common::Logger(ctx).Warnf("unable to set default branch to %v", b);
      return event;
    }
    // Works on a copy of the repository object and writes it back into the event, which was taken
    // by value and is returned.
    repo = it->second.AsObject();
  }
  // An existing default_branch wins even when it is empty, so SetRef's last fall-back can leave
  // Ref as "refs/heads/".
  if (repo.contains("default_branch")) return event;
  repo["default_branch"] = Value(b);
  event["repository"] = Value(std::move(repo));
  return event;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

Value fromJSON(const nlohmann::json& j, int depth) {
  // Caps recursion at 512 levels; ParseEventPayload catches the exception and turns it into its
  // error.
  if (depth > 512) throw std::runtime_error("nested too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(static_cast<long long>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned values that fit in a signed 64-bit integer stay integers. Larger ones, e.g.
      // 18446744073709551615, become doubles and lose exactness.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<long long>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& item : j) a.push_back(fromJSON(item, depth + 1));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Value::Object o;
      for (const auto& [k, v] : j.items()) o.emplace(k, fromJSON(v, depth + 1));
      return Value(std::move(o));
    }
    // JSON null, and any other kind not listed above, becomes the empty Value.
    default: return Value();
  }
}

}  // namespace

void GithubContext::SetRef(const Context& ctx, const std::string& defaultBranch, const std::string& repoPath) {
  // Uses BaseRef, so SetBaseAndHeadRef must have run first for it to hold the payload's base
  // branch.
  if (EventName == "pull_request_target") {
    Ref = "refs/heads/" + BaseRef;
  } else if (isOneOf(EventName, {"pull_request", "pull_request_review", "pull_request_review_comment"})) {
    // Without a number there is no merge ref to name; the fall-backs decide.
    if (const Value* n = nestedMapLookup(Event, {"number"}); n && n->IsNumber()) {
      // An integral number prints as is, so 42 gives refs/pull/42/merge. A float goes through
      // %.0f, so 7.0 gives refs/pull/7/merge. A missing or non-numeric number leaves Ref empty for
      // the git fall-back.
      Ref = n->IsInt() ? "refs/pull/" + std::to_string(n->AsInt()) + "/merge"
                       : support::gofmt::Sprintf("refs/pull/%.0f/merge", n->AsFloat());
    }
  } else if (isOneOf(EventName, {"deployment", "deployment_status"})) {
    Ref = textAt(Event, {"deployment", "ref"});
  } else if (EventName == "release") {
    Ref = "refs/tags/" + textAt(Event, {"release", "tag_name"});
  } else if (isOneOf(EventName, {"push", "create", "workflow_dispatch"})) {
    Ref = textAt(Event, {"ref"});
  } else if (std::string branch = textAt(Event, {"repository", "default_branch"}); !branch.empty()) {
    Ref = "refs/heads/" + branch;
  }

  // When the payload gave a ref, there is no git look-up and the payload is left untouched.
  if (!Ref.empty()) return;
  auto logger = common::Logger(ctx);
  if (auto ref = findGitRef(ctx, repoPath)) {
    logger.Debugf("using github ref: %s", *ref);
    Ref = *ref;
  } else {
    logger.Warnf("unable to get git ref: %v", ref.error());
  }
  // Runs even when git supplied a ref, so this path always leaves the payload with a default
  // branch; an empty defaultBranch means master.
  Event = withDefaultBranch(ctx, defaultBranch.empty() ? "master" : defaultBranch, std::move(Event));
  // Reached only when git failed: takes whatever default_branch the payload now holds, which may
  // be its own empty value.
  if (Ref.empty()) Ref = "refs/heads/" + textAt(Event, {"repository", "default_branch"});
}

void GithubContext::SetSha(const Context& ctx, const std::string& repoPath) {
  if (isOneOf(EventName, {"push", "create", "workflow_dispatch"})) {
    // A deleted ref has no commit: its after hash is all zeros.
    if (const Value* deleted = nestedMapLookup(Event, {"deleted"});
        deleted && deleted->IsBool() && !deleted->AsBool()) {
      Sha = textAt(Event, {"after"});
    }
  } else if (isOneOf(EventName, {"deployment", "deployment_status"})) {
    Sha = textAt(Event, {"deployment", "sha"});
  } else if (EventName == "pull_request_target") {
    // Here the commit is the pull request's base, which matches the base-branch ref that SetRef
    // chooses for this event.
    Sha = textAt(Event, {"pull_request", "base", "sha"});
  }

  if (!Sha.empty()) return;
  // A failure leaves Sha empty; there is no further fall-back.
  if (auto sha = findGitRevision(ctx, repoPath)) {
    Sha = *sha;
  } else {
    common::Logger(ctx).Warnf("unable to get git revision: %v", sha.error());
  }
}

void GithubContext::SetRepositoryAndOwner(const Context& ctx, const std::string& githubInstance,
                                          const std::string& remoteName, const std::string& repoPath) {
  // A preset Repository is kept, and no git look-up happens.
  if (Repository.empty()) {
    auto repo = git::FindGithubRepo(ctx, repoPath, githubInstance, remoteName);
    if (!repo) {
      common::Logger(ctx).Warnf("unable to get git repo (githubInstance: %v; remoteName: %v, repoPath: %v): %v",
                                githubInstance, remoteName, repoPath, repo.error());
      // Returns before the owner is set, so RepositoryOwner keeps its earlier value.
      return;
    }
    Repository = *repo;
  }
  // Takes everything before the first slash, so octo/app gives octo. With no slash, find gives
  // npos and the whole name is the owner, so solo gives solo.
  RepositoryOwner = Repository.substr(0, Repository.find('/'));
}

void GithubContext::SetRefTypeAndName() {
  std::string refType, refName;
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"refs/tags/", "tag"}, {"refs/heads/", "branch"}, {"refs/pull/", ""}};
  for (const auto& [prefix, type] : kinds) {
    if (Ref.starts_with(prefix)) {
      refType = type;
      refName = Ref.substr(prefix.size());
      break;
    }
  }
  // Preset values are kept, even where they disagree with Ref.
  if (RefType.empty()) RefType = refType;
  if (RefName.empty()) RefName = refName;
}

void GithubContext::SetBaseAndHeadRef() {
  // Other events keep BaseRef and HeadRef as they are, empty or not.
  if (EventName != "pull_request" && EventName != "pull_request_target") return;
  if (BaseRef.empty()) BaseRef = textAt(Event, {"pull_request", "base", "ref"});
  if (HeadRef.empty()) HeadRef = textAt(Event, {"pull_request", "head", "ref"});
}

Value GithubContext::ToValue() const {
  // A record: fields in declaration order under their JSON keys.
  return Value(Value::Record{"GithubContext",
                             {
                                 {"Event", "event", Value(Event)},
                                 {"EventPath", "event_path", EventPath},
                                 {"Workflow", "workflow", Workflow},
                                 {"RunID", "run_id", RunID},
                                 {"RunNumber", "run_number", RunNumber},
                                 {"Actor", "actor", Actor},
                                 {"Repository", "repository", Repository},
                                 {"EventName", "event_name", EventName},
                                 {"Sha", "sha", Sha},
                                 {"Ref", "ref", Ref},
                                 {"RefName", "ref_name", RefName},
                                 {"RefType", "ref_type", RefType},
                                 {"HeadRef", "head_ref", HeadRef},
                                 {"BaseRef", "base_ref", BaseRef},
                                 {"Token", "token", Token},
                                 {"Workspace", "workspace", Workspace},
                                 {"Action", "action", Action},
                                 {"ActionPath", "action_path", ActionPath},
                                 {"ActionRef", "action_ref", ActionRef},
                                 {"ActionRepository", "action_repository", ActionRepository},
                                 {"Job", "job", Job},
                                 {"JobName", "job_name", JobName},
                                 {"RepositoryOwner", "repository_owner", RepositoryOwner},
                                 {"RetentionDays", "retention_days", RetentionDays},
                                 {"RunnerPerflog", "runner_perflog", RunnerPerflog},
                                 {"RunnerTrackingID", "runner_tracking_id", RunnerTrackingID},
                                 {"ServerURL", "server_url", ServerURL},
                                 {"APIURL", "api_url", APIURL},
                                 {"GraphQLURL", "graphql_url", GraphQLURL},
                                 {"RunAttempt", "run_attempt", RunAttempt},
                             }});
}

support::Result<Value::Object> ParseEventPayload(std::string_view json) {
  // Text made only of spaces, tabs and line breaks counts as an empty payload rather than a parse
  // error.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return Value::Object{};
  try {
    nlohmann::json parsed = nlohmann::json::parse(json);
    // Arrays and scalars at the top level are refused before any conversion.
    if (!parsed.is_object()) return support::Fail(support::Error::New("event payload is not a JSON object"));
    return fromJSON(parsed, 0).AsObject();
  } catch (const std::exception& e) {
    return support::Fail(support::Error::New(std::string("read event payload: ") + e.what()));
  }
}

}  // namespace vellicor::model
