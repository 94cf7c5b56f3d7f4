// The record behind the `github` context of workflow expressions: the
// event payload and the run's identity, repository, ref, commit, token,
// workspace, current action and job, and the instance's addresses. The
// setters complete a record from its event payload, falling back on the
// git repository of the workspace.
// A record is changed by one thread at a time; once complete, any thread may
// read it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::model {

struct GithubContext {
  // The event payload as decoded from JSON.
  support::Value::Object Event;
  std::string EventPath;
  std::string Workflow;
  std::string RunID;
  std::string RunNumber;
  std::string Actor;
  std::string Repository;
  std::string EventName;
  std::string Sha;
  std::string Ref;
  std::string RefName;
  std::string RefType;
  std::string HeadRef;
  std::string BaseRef;
  std::string Token;
  std::string Workspace;
  std::string Action;
  std::string ActionPath;
  std::string ActionRef;
  std::string ActionRepository;
  std::string Job;
  std::string JobName;
  std::string RepositoryOwner;
  std::string RetentionDays;
  std::string RunnerPerflog;
  std::string RunnerTrackingID;
  std::string ServerURL;
  std::string APIURL;
  std::string GraphQLURL;
  std::string RunAttempt;

  // The setters work in place and never fail: a failure is logged at
  // warning level through the context's logger and the field stays as it
  // was. Call them in this order (the later ones read what the earlier
  // ones fill): SetBaseAndHeadRef, SetRepositoryAndOwner, SetRef (when Ref
  // is empty), SetSha (when Sha is empty), SetRefTypeAndName.

  // Fills Ref from the payload by event kind, else from the workspace's git
  // ref, else from the default branch (which it adds to the payload).
  void SetRef(const support::Context& ctx, const std::string& defaultBranch, const std::string& repoPath);
  // Fills Sha from the payload by event kind, else from the workspace's HEAD.
  void SetSha(const support::Context& ctx, const std::string& repoPath);
  // Fills an empty Repository from the workspace's remote and always sets
  // RepositoryOwner from Repository.
  void SetRepositoryAndOwner(const support::Context& ctx, const std::string& githubInstance,
                             const std::string& remoteName, const std::string& repoPath);
  // Fills empty RefType and RefName from Ref.
  void SetRefTypeAndName();
  // Fills empty BaseRef and HeadRef for pull_request and pull_request_target.
  void SetBaseAndHeadRef();

  // The record as the expression engine reads it: an object with the keys
  // "event", "event_path", ..., "run_attempt".
  support::Value ToValue() const;
};

// The git fall-backs of the setters, replaceable in tests. They start as
// git::FindGitRef and git::FindGitRevision.
using GitLookup = std::function<support::Result<std::string>(const support::Context&, const std::string&)>;
extern GitLookup findGitRef;
extern GitLookup findGitRevision;

// Decodes an event payload: a JSON object (an empty text is an empty
// payload). Integral numbers become integers, other numbers floats.
support::Result<support::Value::Object> ParseEventPayload(std::string_view json);

}  // namespace vellicor::model
