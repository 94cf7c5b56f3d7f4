// The start of a job that runs on the runner machine.
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/host_job_dir.h"
#include "engine/pkg/runner/run_context.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"
#include "support/text/ascii.h"

extern char** environ;

namespace vellicor::runner {

namespace fs = std::filesystem;

namespace {

// RUNNER_<NAME> for every text entry of the runner context, then every
// entry of the process environment that the job does not set itself.
void fillHostEnv(const Context& ctx, container::HostEnvironment& env, StringMap& jobEnv) {
  for (const auto& [name, value] : env.GetRunnerContext(ctx)) {
    if (!value.IsString()) continue;
    jobEnv["RUNNER_" + support::text::ToUpperASCII(name)] = value.AsString();
  }
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    jobEnv.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

}  // namespace

void RunContext::useHostEnvironment(std::shared_ptr<container::HostEnvironment> env) {
  JobContainer = env;
  hostEnv = std::move(env);
}

// The job's private directory and everything in it are for the runner
// user alone (0700): they hold the job's scripts and step files.
common::Executor RunContext::startHostEnvironment() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error {
    RunContext& rc = *self;
    auto lineWriter = rc.outputWriter(ctx);
    // Service containers come only with a job container.
    if (auto job = rc.Run ? rc.Run->Job() : nullptr; job && !job->Services.empty()) {
      std::string names;
      for (const auto& [id, spec] : job->Services) names += (names.empty() ? "" : ", ") + id;
      common::Logger(ctx).Warnf(
          "This job runs on the host, which starts no service containers: its services %s are left out", names);
    }

    const fs::path cacheDir = rc.ActionCacheDir();
    auto claimed = HostJobDir::Claim(cacheDir.string());
    if (!claimed) return claimed.error();
    std::shared_ptr<HostJobDir> jobDir = *claimed;
    const fs::path privateDir = jobDir->Path();
    // The workspace has a folder of its own (runner.workspace), which holds
    // nothing else: a step that empties it leaves the engine's folder and
    // the temporary one alone.
    Error made;
    if (auto dir = support::safefs::OpenOwnPath(privateDir.string())) {
      for (const char* sub : {"oxa", "work", "work/hostexecutor", "tmp"}) {
        if (auto subDir = support::safefs::MakeOwn(*dir, sub, 0700); !subDir) {
          made = subDir.error();
          break;
        }
      }
    } else {
      made = dir.error();
    }
    if (made) {
      jobDir->Remove();  // no half-made tree stays behind; the start's error is what counts
      return made;
    }

    auto env = std::make_shared<container::HostEnvironment>();
    env->Path = (privateDir / "work" / "hostexecutor").string();
    env->TmpDir = (privateDir / "tmp").string();
    env->ToolCache = (cacheDir / "tool_cache").string();
    env->Workdir = rc.Config ? rc.Config->Workdir : std::string();
    env->OxaPath = (privateDir / "oxa").string();
    // The directory and its lock live until the environment is removed or
    // closed at the job's end.
    env->CleanUp = [jobDir] { jobDir->Remove(); };
    env->StdOut = lineWriter;
    // In a control group of its own a job's processes are all found there;
    // elsewhere they carry the job's mark.
    env->JobGroup = jobDir->TakeGroup();
    if (!env->JobGroup) {
      auto trackingID = support::RandomHex(16);
      if (!trackingID) return trackingID.error();
      env->TrackingID = *trackingID;
    }
    rc.useHostEnvironment(env);
    rc.cleanUpJobContainer = common::Executor([env](const Context& c) { return env->Remove()(c); });

    fillHostEnv(ctx, *env, rc.GetEnv());

    std::string oxaPath = env->GetOxaPath();
    for (auto& c : oxaPath)
      if (c == '\\') c = '/';
    return env->Copy(oxaPath + "/", {{"workflow/event.json", 0644, rc.EventJSON}})(ctx);
  });
}

}  // namespace vellicor::runner
