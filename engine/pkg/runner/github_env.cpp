/*
 * Builds the github context of a run and the environment variables that mirror it.
 * getGithubContext first fills fields from the settings' Env, the run and the job container. It
 * then either overlays a preset context from the settings or, for a local run, completes the
 * fields from the event payload and the workspace's git repository. withGithubEnv writes that
 * context into a copy of a variable map, together with CI, the instance addresses, the
 * artifact-server variables when a server path is set, and ImageOS from the runs-on labels. An
 * atomic flag behind rc.gitLookupsLogged lets only the first local look-up log its messages.
 */
#include "engine/pkg/runner/github_env.h"

#include <cstdlib>
#include <string_view>

#include "engine/pkg/common/context_values.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

namespace {

// A missing key and a key with an empty value both give the empty text, which setDefault later
// treats alike.
std::string lookup(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// getenv returns null for an unset variable; that case, like an empty value, becomes the empty
// text.
std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Only an empty field is filled, so the values read from the settings' Env or the run win over the
// defaults.
void setDefault(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// The ImageOS value of one runs-on label.
std::string imageOS(const std::string& label) {
  if (label == "ubuntu-latest") return "ubuntu20";
  std::string os = label;
  if (size_t dash = os.find('-'); dash != std::string::npos) os.erase(dash, 1);
  if (size_t dot = os.find('.'); dot != std::string::npos) os.resize(dot);
  return os;
}

// The fields that the settings' Env and the run give, then the defaults of
// those left empty.
void fillFromRun(RunContext& rc, const StringMap& env, model::GithubContext& g) {
  const Config* config = rc.Config.get();
  const StringMap& runEnv = rc.GetEnv();
  // Each pointer is checked, so a run without a workflow leaves Workflow empty rather than
  // failing.
  g.Workflow = rc.Run && rc.Run->Workflow ? rc.Run->Workflow->Name : std::string();
  g.RunID = lookup(env, "GITHUB_RUN_ID");
  g.RunNumber = lookup(env, "GITHUB_RUN_NUMBER");
  g.RunAttempt = lookup(env, "GITHUB_RUN_ATTEMPT");
  if (config) {
    g.Actor = config->Actor;
    g.EventName = config->EventName;
    g.Token = config->Token;
  }
  g.Action = rc.CurrentStep;
  g.Job = rc.Run ? rc.Run->JobID : std::string();
  g.ActionPath = rc.ActionPath;
  g.ActionRepository = lookup(runEnv, "GITHUB_ACTION_REPOSITORY");
  g.ActionRef = lookup(runEnv, "GITHUB_ACTION_REF");
  g.RepositoryOwner = lookup(env, "GITHUB_REPOSITORY_OWNER");
  g.RetentionDays = lookup(env, "GITHUB_RETENTION_DAYS");
  g.RunnerPerflog = lookup(env, "RUNNER_PERFLOG");
  g.RunnerTrackingID = lookup(env, "RUNNER_TRACKING_ID");
  g.Repository = lookup(env, "GITHUB_REPOSITORY");
  g.Ref = lookup(env, "GITHUB_REF");
  // The commit comes from SHA_REF in the settings' Env; if it is empty, fillLocal asks the
  // repository instead.
  g.Sha = lookup(env, "SHA_REF");
  g.RefName = lookup(env, "GITHUB_REF_NAME");
  g.RefType = lookup(env, "GITHUB_REF_TYPE");
  g.BaseRef = lookup(env, "GITHUB_BASE_REF");
  g.HeadRef = lookup(env, "GITHUB_HEAD_REF");
  g.Workspace = lookup(env, "GITHUB_WORKSPACE");
  // With a job container, its paths replace the Env's workspace: the event file sits under the
  // container's oxa path, and the settings' Workdir is translated to the container's view. Without
  // a container, EventPath stays empty.
  if (rc.JobContainer) {
    g.EventPath = rc.JobContainer->GetOxaPath() + "/workflow/event.json";
    g.Workspace = rc.JobContainer->ToContainerPath(config ? config->Workdir : std::string());
  }
  // The defaults come last so that any value read above is kept; for example, GITHUB_RUN_ATTEMPT=3
  // in the Env stays 3.
  setDefault(g.RunID, "1");
  setDefault(g.RunNumber, "1");
  // A first attempt, as GitHub numbers it: cache keys are made of it.
  setDefault(g.RunAttempt, "1");
  setDefault(g.RetentionDays, "0");
  setDefault(g.RunnerPerflog, "/dev/null");
  setDefault(g.Actor, "dovrel/oxa");
}

// Each field listed is overwritten, even with an empty value, so a preset with no RunID gives an
// empty RunID instead of the default "1". Fields not listed, such as Workflow, Job and
// RunnerPerflog, keep what fillFromRun set.
void copyPreset(const model::GithubContext& p, model::GithubContext& g) {
  g.Event = p.Event;
  g.RunID = p.RunID;
  g.RunNumber = p.RunNumber;
  g.RunAttempt = p.RunAttempt;
  g.Actor = p.Actor;
  g.Repository = p.Repository;
  g.EventName = p.EventName;
  g.Sha = p.Sha;
  g.Ref = p.Ref;
  g.RefName = p.RefName;
  g.RefType = p.RefType;
  g.HeadRef = p.HeadRef;
  g.BaseRef = p.BaseRef;
  g.Token = p.Token;
  g.RepositoryOwner = p.RepositoryOwner;
  g.RetentionDays = p.RetentionDays;
}

// A logger that writes nothing, for look-ups whose messages were already
// logged once in this run.
support::log::Entry quietLogger() {
  // Built once, on the first call; C++ makes the initialisation of a function-local static
  // thread-safe. Discarding the output and raising the level to Panic keep the look-ups from
  // writing anything.
  static const auto logger = [] {
    auto l = std::make_shared<support::log::Logger>();
    l->SetOutputDiscard();
    l->SetLevel(support::log::Level::Panic);
    return l;
  }();
  return support::log::Entry(logger);
}

// A local run: the fields completed from the event and the workspace's git
// repository.
void fillLocal(const Context& ctx, RunContext& rc, const StringMap& env, model::GithubContext& g) {
  const Config* config = rc.Config.get();
  // An empty payload leaves Event as it is. A payload that fails to parse is logged, Event stays
  // empty, and the look-ups below still run.
  if (!rc.EventJSON.empty()) {
    auto event = model::ParseEventPayload(rc.EventJSON);
    if (event) {
      g.Event = std::move(*event);
    } else {
      common::Logger(ctx).Errorf("Unable to Unmarshal event '%s': %v", rc.EventJSON, event.error());
    }
  }
  const std::string instance = config ? config->GitHubInstance : std::string();
  const std::string workdir = config ? config->Workdir : std::string();
  // Order matters: the ref and sha look-ups only run when the Env left them empty, and
  // SetRefTypeAndName needs the final Ref, so it comes after SetRef.
  g.SetBaseAndHeadRef();
  // The look-ups go through the run's gitFacts; the tests show that a job keeps seeing the
  // repository as it first found it.
  Context lookupCtx = git::WithRepositoryFacts(ctx, rc.gitFacts);
  // exchange sets the flag and returns its old value, so only the first local look-up of this run
  // logs its messages; later ones get the quiet logger.
  if (rc.gitLookupsLogged->exchange(true)) lookupCtx = common::WithLogger(lookupCtx, quietLogger());
  g.SetRepositoryAndOwner(lookupCtx, instance, config ? config->RemoteName : std::string(), workdir);
  if (g.Ref.empty()) g.SetRef(lookupCtx, config ? config->DefaultBranch : std::string(), workdir);
  if (g.Sha.empty()) g.SetSha(lookupCtx, workdir);
  g.SetRefTypeAndName();
  // The instance addresses are set first, then the Env's non-empty GITHUB_*_URL values override
  // them. GraphQL has no instance default.
  g.ServerURL = instanceURL(instance);
  g.APIURL = instanceAPIURL(instance);
  g.GraphQLURL.clear();
  if (auto v = lookup(env, "GITHUB_SERVER_URL"); !v.empty()) g.ServerURL = v;
  if (auto v = lookup(env, "GITHUB_API_URL"); !v.empty()) g.APIURL = v;
  if (auto v = lookup(env, "GITHUB_GRAPHQL_URL"); !v.empty()) g.GraphQLURL = v;
}

}  // namespace

std::string instanceURL(const std::string& githubInstance) {
  // No instance has no address: "https://" alone is no URL, and clients
  // that parse GITHUB_SERVER_URL fail on it.
  if (githubInstance.empty()) return {};
  if (support::text::HasPrefixFoldASCII(githubInstance, "http://") ||
      support::text::HasPrefixFoldASCII(githubInstance, "https://"))
    return githubInstance;
  return "https://" + githubInstance;
}

std::string instanceAPIURL(const std::string& githubInstance) {
  if (githubInstance.empty()) return {};
  // An empty instance gives an empty result, so no bare '/api/v1' is produced.
  return instanceURL(githubInstance) + "/api/v1";
}

std::string newRuntimeToken() {
  // When the system's random source is broken, a token nobody can guess
  // is not to be had, so none is made and the artifact server sees an
  // empty one.
  auto token = support::RandomHex(16);
  return token ? *token : std::string();
}

void setActionRuntimeVars(const RunContext& rc, StringMap& env) {
  // A caller that runs the servers of the run gives their token: its jobs
  // use those servers, whatever the runner process inherited.
  const bool ownServers = rc.Config && !rc.Config->RuntimeToken.empty();
  std::string url = ownServers ? "" : processEnv("ACTIONS_RUNTIME_URL");
  if (url.empty() && rc.Config) {
    url = support::gofmt::Sprintf("http://%s:%s/", rc.Config->ArtifactServerAddr, rc.Config->ArtifactServerPort);
  }
  env["ACTIONS_RUNTIME_URL"] = url;
  std::string token = ownServers ? "" : processEnv("ACTIONS_RUNTIME_TOKEN");
  // The token falls back to the one held by jobRun(); the tests show that a composite child
  // context with a Parent gets its parent's token this way.
  if (token.empty()) token = rc.jobRun().runtimeToken;
  env["ACTIONS_RUNTIME_TOKEN"] = token;
}

std::optional<support::Value> nestedMapLookup(const support::Value::Object& m, const std::vector<std::string>& keys) {
  // An empty key list finds nothing rather than the whole map.
  if (keys.empty()) return std::nullopt;
  const support::Value::Object* current = &m;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = current->find(keys[i]);
    if (it == current->end()) return std::nullopt;
    if (i + 1 == keys.size()) return it->second;
    // A non-map met before the last key ends the walk: {list: [1]} with the keys list, name gives
    // none.
    if (!it->second.IsObject()) return std::nullopt;
    current = &it->second.AsObject();
  }
  return std::nullopt;
}

// The Env is the settings' Env, or an empty map when there are no settings.
model::GithubContext RunContext::getGithubContext(const Context& ctx) {
  static const StringMap noEnv;
  const StringMap& env = Config ? Config->Env : noEnv;
  model::GithubContext g;
  fillFromRun(*this, env, g);
  // With a preset, the event and git look-ups are skipped, and the addresses come only from the
  // instance, ignoring any GITHUB_*_URL in the Env.
  if (Config && Config->PresetGitHubContext) {
    copyPreset(*Config->PresetGitHubContext, g);
    g.ServerURL = instanceURL(Config->GitHubInstance);
    g.APIURL = instanceAPIURL(Config->GitHubInstance);
    g.GraphQLURL.clear();
    return g;
  }
  fillLocal(ctx, *this, env, g);
  return g;
}

// env is taken by value and returned with entries added. Keys the code writes replace the caller's
// values, so CI becomes true, while other keys such as KEEP are kept.
StringMap RunContext::withGithubEnv(const Context& ctx, const model::GithubContext& github, StringMap env) {
  const std::string instance = Config ? Config->GitHubInstance : std::string();
  const std::pair<const char*, const std::string*> rows[] = {
      {"GITHUB_WORKFLOW", &github.Workflow},
      {"GITHUB_RUN_ID", &github.RunID},
      {"GITHUB_RUN_NUMBER", &github.RunNumber},
      {"GITHUB_ACTION", &github.Action},
      {"GITHUB_ACTION_PATH", &github.ActionPath},
      {"GITHUB_ACTION_REPOSITORY", &github.ActionRepository},
      {"GITHUB_ACTION_REF", &github.ActionRef},
      {"GITHUB_ACTIONS", nullptr},
      {"GITHUB_ACTOR", &github.Actor},
      {"GITHUB_REPOSITORY", &github.Repository},
      {"GITHUB_EVENT_NAME", &github.EventName},
      {"GITHUB_EVENT_PATH", &github.EventPath},
      {"GITHUB_WORKSPACE", &github.Workspace},
      {"GITHUB_SHA", &github.Sha},
      {"GITHUB_REF", &github.Ref},
      {"GITHUB_REF_NAME", &github.RefName},
      {"GITHUB_REF_TYPE", &github.RefType},
      {"GITHUB_JOB", &github.Job},
      {"GITHUB_REPOSITORY_OWNER", &github.RepositoryOwner},
      {"GITHUB_RETENTION_DAYS", &github.RetentionDays},
      {"RUNNER_PERFLOG", &github.RunnerPerflog},
      {"RUNNER_TRACKING_ID", &github.RunnerTrackingID},
      {"GITHUB_BASE_REF", &github.BaseRef},
      {"GITHUB_HEAD_REF", &github.HeadRef},
  };
  env["CI"] = "true";
  // A null pointer marks a row whose value is the text 'true'.
  for (const auto& [name, value] : rows) env[name] = value ? *value : std::string("true");
  // These come from the instance only, not from the context's ServerURL or APIURL, so Env
  // overrides that shaped the context do not reach these variables.
  env["GITHUB_SERVER_URL"] = instanceURL(instance);
  env["GITHUB_API_URL"] = instanceAPIURL(instance);
  env["GITHUB_GRAPHQL_URL"] = "";
  env["GITHUB_RUN_ATTEMPT"] = github.RunAttempt;
  // The runtime variables are written only when an artifact server path is set; otherwise
  // ACTIONS_RUNTIME_* are absent.
  if (Config && !Config->ArtifactServerPath.empty()) setActionRuntimeVars(*this, env);
  // Each non-empty label overwrites ImageOS, so the last label wins: [linux, self-hosted] gives
  // 'selfhosted'.
  for (const auto& label : runsOnPlatformNames(ctx)) {
    if (!label.empty()) env["ImageOS"] = imageOS(label);
  }
  return env;
}

}  // namespace vellicor::runner
