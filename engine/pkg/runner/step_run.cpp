/*
 * Turns a run step into a script file and a command, then runs that command in the job's
 * environment. main() chains two executors in order. The first resolves the shell and working
 * directory, interpolates the run text, fills cmd and cmdline, and writes the script below the
 * engine directory. The second runs cmd with the step's variables. The two share state only
 * through the stepRun fields, including the bash path that setupShell found on the runner machine.
 */
#include "engine/pkg/runner/step_run.h"

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/step_files.h"
#include "support/gofmt/gofmt.h"
#include "support/shellwords/shellwords.h"

namespace vellicor::runner {

using support::gofmt::Errorf;

namespace {

// For each shell: the script file's ending, and the lines put before and after the run text; an
// empty string adds nothing but its line break.
struct shellForm {
  const char* ending;
  const char* firstLine;
  const char* lastLine;
};

// Any other shell, such as the custom template "perl {0}", gets no ending, so its script is named
// by the step id alone. PowerShell stops on errors and exits with the last native exit code when
// one was set.
shellForm shellFormOf(const std::string& shell) {
  static constexpr const char* psLast = "if ((Test-Path -LiteralPath variable:/LASTEXITCODE)) { exit $LASTEXITCODE }";
  if (shell == "bash" || shell == "sh") return {".sh", "", ""};
  if (shell == "pwsh" || shell == "powershell") return {".ps1", "$ErrorActionPreference = 'stop'", psLast};
  if (shell == "cmd") return {".cmd", "@echo off", ""};
  if (shell == "python") return {".py", "", ""};
  return {"", "", ""};
}

// The template's words with the first "{0}" replaced by the script's path.
// Splitting before the replacement keeps a path with blanks or quotes one
// argument.
Result<std::vector<std::string>> commandWords(const std::string& tmpl, const std::string& scriptPath) {
  auto words = support::shellwords::Split(tmpl);
  if (!words) return support::Fail(words.error());
  for (auto& w : *words) {
    // Only the first word holding "{0}" changes, and only at its first occurrence: "two {0} {0}"
    // keeps its second placeholder, and a template without one gets no script path.
    if (size_t at = w.find("{0}"); at != std::string::npos) {
      w.replace(at, 3, scriptPath);
      break;
    }
  }
  return *words;
}

// An interpolation with the job-level evaluator (made only for a text that
// holds an expression).
Result<std::string> interpolateJobLevel(const Context& ctx, RunContext& rc, const std::string& text) {
  if (!HasExpression(text)) return text;
  auto ee = rc.NewExpressionEvaluator(ctx);
  Result<std::string> out = ee->Interpolate(ctx, text);
  return out;
}

}  // namespace

model::GithubContext stepRun::getGithubContext(const Context& ctx) { return RunContext->getGithubContext(ctx); }

std::string stepRun::getIfExpression(const Context&, stepStage) { return Step->If.Value(); }

// A run step has no pre or post stage; both executors succeed at once.
common::Executor stepRun::pre() {
  return common::Executor([](const Context&) { return Error(); });
}

common::Executor stepRun::post() {
  return common::Executor([](const Context&) { return Error(); });
}

common::Executor stepRun::main() {
  env.clear();
  auto self = shared_from_this();
  common::Executor execute([self](const Context& ctx) -> Error {
    auto& rc = *self->RunContext;
    if (!rc.JobContainer) return Error::New("the job has no environment to run the step in");
    // The extra path goes into PATH here just as setupShell added it before its search, so an
    // unchanged PATH compares equal below.
    rc.ApplyExtraPath(ctx, &self->env);
    if (auto& host = rc.hostEnv) {
      // The host form of the command is the argument list; it has no raw
      // command line on this platform.
      const auto path = self->env.find("PATH");
      // The found bash is reused only when three things hold: the shell was the default (only then
      // is foundShell set), the first word is bash, and PATH equals the one searched. Otherwise an
      // empty path is passed.
      const bool found = !self->foundShell.empty() && !self->cmd.empty() && self->cmd[0] == "bash" &&
                         path != self->env.end() && path->second == self->foundShellSearchPath;
      return host->Run(ctx, found ? self->foundShell : "", self->cmd, self->env, self->WorkingDirectory);
    }
    return rc.JobContainer->Exec(self->cmd, self->env, "", self->WorkingDirectory)(ctx);
  });
  // Setup runs first, so cmd, WorkingDirectory and the script file exist before execute reads
  // them.
  return runStepExecutor(self, stepStageMain, common::NewPipelineExecutor({setupShellCommandExecutor(), execute}));
}

common::Executor stepRun::setupShellCommandExecutor() {
  auto self = shared_from_this();
  return common::Executor([self](const Context& ctx) -> Error {
    auto script = self->setupShellCommand(ctx);
    if (!script) return script.error();
    auto& rc = *self->RunContext;
    if (!rc.JobContainer) return Error::New("the job has no environment to run the step in");
    return writeEngineFile(ctx, *rc.JobContainer, script->first, 0755, script->second);
  });
}

Result<std::pair<std::string, std::string>> stepRun::setupShellCommand(const Context& ctx) {
  // The shell must be known first: it picks the template, the file ending and the first and last
  // lines.
  if (Error err = setupShell(ctx)) return support::Fail(err);
  if (Error err = setupWorkingDirectory(ctx)) return support::Fail(err);
  auto& rc = *RunContext;
  // A script without expressions needs no contexts made.
  Result<std::string> run = HasExpression(Step->Run)
                                ? rc.NewStepExpressionEvaluator(ctx, shared_from_this())->Interpolate(ctx, Step->Run)
                                : Step->Run;
  if (!run) return support::Fail(run.error());

  // A step holding only the shell yields that shell's template, for bash "bash --noprofile --norc
  // -e -o pipefail {0}".
  model::Step shellOnly;
  shellOnly.Shell = Shell;
  std::string tmpl = shellOnly.ShellCommand();
  shellForm form = shellFormOf(Shell);
  std::string scriptName = getScriptName(rc, *Step) + form.ending;
  // For bash and run "echo hi" the script is "\necho hi\n"; for cmd it is "@echo off\necho hi\n".
  std::string script = std::string(form.firstLine) + "\n" + *run + "\n" + form.lastLine;

  auto logger = common::Logger(ctx);
  if (script.find("::add-mask::") != std::string::npos || (rc.Config && rc.Config->InsecureSecrets)) {
    logger.Debugf("Wrote add-mask command to '%s'", scriptName);
  } else {
    logger.Debugf("Wrote command \n%s\n to '%s'", script, scriptName);
  }
  // The script's full path under the environment's engine directory; with no job container only
  // the relative name remains.
  std::string scriptPath = rc.JobContainer ? rc.JobContainer->GetOxaPath() + "/" + scriptName : scriptName;
  // cmdline replaces the first "{0}" in the raw text, for display. cmd is split before replacing,
  // so a path with blanks stays one argument.
  cmdline = tmpl;
  if (size_t at = cmdline.find("{0}"); at != std::string::npos) cmdline.replace(at, 3, scriptPath);
  auto words = commandWords(tmpl, scriptPath);
  if (!words) return support::Fail(words.error());
  cmd = std::move(*words);
  return std::make_pair(std::move(scriptName), std::move(script));
}

Error stepRun::setupShell(const Context& ctx) {
  auto& rc = *RunContext;
  // Cleared first, so a lookup from an earlier run of this step is not reused once a shell is
  // given.
  foundShell.clear();
  foundShellSearchPath.clear();
  auto job = rc.job();
  std::string shell = Step->Shell;
  if (shell.empty() && job) shell = job->Defaults.Run.Shell;
  // The step and job-default shells are interpolated at job level; the workflow default taken next
  // is used as written.
  auto interpolated = interpolateJobLevel(ctx, rc, shell);
  if (!interpolated) return interpolated.error();
  shell = std::move(*interpolated);
  if (shell.empty() && rc.Run && rc.Run->Workflow) shell = rc.Run->Workflow->Defaults.Run.Shell;
  if (shell.empty()) {
    if (rc.hostEnv) {
      // On the runner machine: bash where it is installed, else sh.
      // Only the search path is looked at.
      localEnv lenv({});
      if (auto path = env.find("PATH"); path != env.end()) lenv.env.insert(*path);
      rc.ApplyExtraPath(ctx, &lenv.env);
      auto bash = lookpath::LookPath2("bash", lenv);
      shell = bash ? "bash" : "sh";
      foundShell = bash ? *bash : "";
      foundShellSearchPath = lenv.Getenv("PATH");
    } else {
      auto image = rc.containerImage(ctx);
      if (!image) return image.error();
      // With a container image the default is sh; with an empty image name the shell stays empty.
      if (!image->empty()) shell = "sh";
    }
  }
  Shell = std::move(shell);
  return {};
}

Error stepRun::setupWorkingDirectory(const Context& ctx) {
  auto& rc = *RunContext;
  auto job = rc.job();
  std::string dir = Step->WorkingDirectory;
  if (dir.empty() && job) dir = job->Defaults.Run.WorkingDirectory;
  auto interpolated = interpolateJobLevel(ctx, rc, dir);
  if (!interpolated) return interpolated.error();
  dir = std::move(*interpolated);
  if (dir.empty() && rc.Run && rc.Run->Workflow) dir = rc.Run->Workflow->Defaults.Run.WorkingDirectory;
  WorkingDirectory = std::move(dir);
  return {};
}

std::string getScriptName(const RunContext& rc, const model::Step& stepModel) {
  std::string name = encodeStepIDForFileName(stepModel.ID);
  // Each parent's current step is prepended, nearest first, so the outermost ends up first: step
  // "b" in a composite run by step "a" gives "workflow/a-composite-b".
  for (const RunContext* parent = rc.Parent.get(); parent; parent = parent->Parent.get()) {
    name = support::gofmt::Sprintf("%s-composite-%s", encodeStepIDForFileName(parent->CurrentStep), name);
  }
  return "workflow/" + name;
}

std::string localEnv::Getenv(std::string_view name) const {
  auto it = env.find(std::string(name));
  return it == env.end() ? std::string() : it->second;
}

}  // namespace vellicor::runner
