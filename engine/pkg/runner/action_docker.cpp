/*
 * Runs a docker action as a single step container. execAsDocker first picks the image: a
 * runs.image with kDockerPrefix is used as written and pulled. Any other runs.image goes through
 * prepareBuiltImage, which finds the Dockerfile under the action's root and decides whether to
 * build. For a local action, that decision also compares a content digest of the build context
 * with the label on the present image. dockerCommand then works out the arguments and entrypoint,
 * calling evalDockerArgs only when the step gives no args. The container is then pulled, created,
 * started attached and removed as one pipeline.
 */
#include "engine/pkg/runner/action_docker.h"

#include <openssl/evp.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_build.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/runner/action.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step_docker.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/shellwords/shellwords.h"
#include "support/text/ascii.h"
#include "support/text/hex.h"
#include "support/text/path.h"

namespace vellicor::runner {

using common::Executor;
using support::Context;
using support::Error;
using support::gofmt::Errorf;
using support::gofmt::Sprintf;

namespace {

// Splits on runs of whitespace with no quoting rules, so " a  b " gives {"a", "b"}. Empty or
// all-blank text gives an empty vector.
std::vector<std::string> splitWhitespace(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string is left in a valid but unspecified state, so it is cleared before the
      // next word is built in it.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The image of a docker action and how to get it.
struct actionImage {
  std::string name;
  // Set only for images named with kDockerPrefix; built images keep false.
  bool forcePull = false;
  Executor build;  // empty when nothing is built
};

// Splits basedir joined with runs.image into the context directory (with
// its trailing separator) and the Dockerfile name; a path that leaves the
// action's root (its repository, or the workspace) is refused.
support::Result<std::pair<std::string, std::string>> dockerfileLocation(const std::string& root,
                                                                        const std::string& basedir,
                                                                        const std::string& runsImage) {
  // The check runs on the joined path, so a basedir inside the root cannot be escaped with "../".
  // The test cases with root /tmp/ws and basedir /tmp/ws/act refuse "../../../Dockerfile".
  std::string joined = support::text::JoinPath(basedir, runsImage);
  if (!support::text::PathBelow(root, joined)) {
    return support::Fail(Error::New(Sprintf("the action's image '%s' leads out of '%s'", runsImage, root)));
  }
  // "/tmp/ws/act/Dockerfile" gives "/tmp/ws/act/" and "Dockerfile". Without any '/', npos + 1
  // wraps to 0, which leaves an empty directory and the whole path as the name.
  auto cut = joined.rfind('/');
  return std::pair{joined.substr(0, cut + 1), joined.substr(cut + 1)};
}

// The file type of an entry as the digest has always counted it (the
// st_mode type bits).
int digestType(filecollector::TarType t) {
  switch (t) {
    case filecollector::TarType::Regular:
    case filecollector::TarType::Hardlink: return 0100000;
    case filecollector::TarType::Directory: return 0040000;
    case filecollector::TarType::Symlink: return 0120000;
    // Every other entry type adds a type of 0, so such entries still count by name, mode and link
    // target.
    default: return 0;
  }
}

// A SHA-256 over the entries of a tar stream: names, types, modes, link
// targets and contents, so that times and owners do not count.
support::Result<std::string> tarContentDigest(const std::string& tar) {
  auto failed = [](const Error& err) { return support::Fail(Errorf("reading the build context: %w", err)); };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest fails as a whole, not with a partial hash, when no SHA-256 context can be set up.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return failed(Error::New("no SHA-256"));
  auto update = [&](std::string_view s) { EVP_DigestUpdate(md.get(), s.data(), s.size()); };
  // Each field goes in after its length.
  auto add = [&](std::string_view s) {
    // The length prefix keeps neighbouring fields apart: "ab" then "c" feeds "2:ab1:c", while "a"
    // then "bc" feeds "1:a2:bc".
    update(std::to_string(s.size()) + ":");
    update(s);
  };
  support::StringReader in(tar);
  filecollector::TarReader tr(in);
  while (true) {
    auto next = tr.Next();
    if (!next) return failed(next.error());
    // A successful Next with no header marks the end of the archive.
    if (!*next) break;
    const filecollector::TarHeader& h = **next;
    add(h.Name);
    // Both numbers go in as decimal, so a directory of mode 0755 adds "16384/493".
    add(std::to_string(digestType(h.Type)) + "/" + std::to_string(h.Mode));
    add(h.Linkname);
    // Only regular files declare a size; links and directories declare 0, and whatever Read
    // returns for them is still hashed after it.
    update(std::to_string(h.Type == filecollector::TarType::Regular ? h.Size : 0) + ":");
    int64_t read = 0;
    char buf[65536];
    while (true) {
      auto n = tr.Read(buf, sizeof buf);
      if (!n) return failed(n.error());
      if (*n == 0) break;
      update(std::string_view(buf, *n));
      read += static_cast<int64_t>(*n);
    }
    // A regular file whose stream ends early or runs long fails the digest rather than hashing a
    // truncated file.
    if (h.Type == filecollector::TarType::Regular && read != h.Size)
      return failed(Errorf("%q holds %d bytes, not the %d its header says", h.Name, read, h.Size));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_DigestFinal_ex(md.get(), out, &outLen);
  // The "sha256:" prefix is part of the stored label value.
  return "sha256:" + support::text::HexEncode(std::string_view(reinterpret_cast<const char*>(out), outLen));
}

// The build-context digest label of a present image; empty when it has
// none.
support::Result<std::string> imageContextDigest(const Context& ctx, const std::string& image) {
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return support::Fail(cli.error());
  auto inspect = (*cli)->ImageInspectWithRaw(ctx, image);
  if (!inspect) return support::Fail(inspect.error());
  auto j = nlohmann::json::parse(inspect->JSON, nullptr, false);
  // Any missing or malformed part of the inspect output yields empty. Every computed digest starts
  // with "sha256:", so an empty label never matches one and forces a rebuild.
  if (j.is_discarded() || !j.is_object()) return std::string();
  auto cfg = j.find("Config");
  if (cfg == j.end() || !cfg->is_object()) return std::string();
  auto labels = cfg->find("Labels");
  if (labels == cfg->end() || !labels->is_object()) return std::string();
  auto label = labels->find(kBuildContextDigestLabel);
  return label != labels->end() && label->is_string() ? label->get<std::string>() : std::string();
}

// The local action's build context, read out of the job environment.
support::Result<std::string> readLocalContext(const Context& ctx, RunContext& rc, std::string contextDir) {
  if (!rc.JobContainer) return support::Fail(Error::New("the job has no environment to read the action from"));
  while (contextDir.size() > 1 && contextDir.ends_with('/')) contextDir.pop_back();
  // Trailing separators are dropped, keeping a lone "/", so "/tmp/ws/act/" asks for
  // "/tmp/ws/act/.", the directory's contents rather than the directory entry.
  auto stream = rc.JobContainer->GetContainerArchive(ctx, contextDir + "/.");
  if (!stream) return support::Fail(stream.error());
  return support::ReadAll(**stream);
}

// Whether a present image of the right platform is stale; removes an image
// of another platform.
support::Result<bool> imageNeedsBuild(const Context& ctx, const Config& cfg, const std::string& image) {
  auto anyPlatform = container::ImageExistsLocally(ctx, image, "any");
  if (!anyPlatform) return support::Fail(anyPlatform.error());
  auto forPlatform = container::ImageExistsLocally(ctx, image, cfg.ContainerArchitecture);
  if (!forPlatform) return support::Fail(forPlatform.error());
  // An image present only for another platform is removed, so that the build and the later pull
  // deal with the configured architecture alone.
  if (*anyPlatform && !*forPlatform) {
    auto removed = container::RemoveImage(ctx, image, true, true);
    if (!removed) return support::Fail(removed.error());
    if (!*removed) return support::Fail(Error::New(Sprintf("failed to remove image '%s'", image)));
  }
  // Absent for the configured platform, or ForceRebuild set, means a build.
  return !*forPlatform || cfg.ForceRebuild;
}

// Works out the tag and, when a build is due, the build executor. The decision starts from
// imageNeedsBuild, which is computed before any context is read. For a local action it can then
// turn true when the stored context digest differs from the freshly computed one.
support::Result<actionImage> prepareBuiltImage(const Context& ctx, actionStep& step, const model::Action& action,
                                               const std::string& actionName, const std::string& basedir,
                                               bool localAction) {
  RunContext& rc = *step.getRunContext();
  const Config& cfg = *rc.Config;
  actionImage out{.name = dockerActionImageName(actionName), .forcePull = false, .build = {}};
  std::string root = actionRootDir(step, localAction);
  auto where = dockerfileLocation(root, basedir, action.Runs.Image);
  if (!where) return support::Fail(where.error());
  const auto& [contextDir, dockerfile] = *where;
  // A link on the runner machine must not lead the build out of the root.
  if (localAction && rc.hostEnv) {
    // The archive path check cannot see where links on the host lead, so this check runs on the
    // host only for a local action in a host environment.
    if (Error err = hostPathInside(root, contextDir + dockerfile)) return support::Fail(err);
  }
  auto needsBuild = imageNeedsBuild(ctx, cfg, out.name);
  if (!needsBuild) return support::Fail(needsBuild.error());

  container::NewDockerBuildExecutorInput input{
      .ContextDir = contextDir, .Dockerfile = dockerfile, .ImageTag = out.name, .Platform = cfg.ContainerArchitecture};
  if (!localAction) {
    // The clone has no working tree: the context comes from its objects,
    // and its links must stay inside the clone too.
    std::string rel = getOsSafeRelativePath(contextDir, root);
    std::string tar;
    Error err = withCloneReadLock(root, common::Executor([&](const Context&) -> Error {
                                    auto tree = openCloneTree(root);
                                    if (!tree) return tree.error();
                                    // The Dockerfile is resolved even when no build is due, so a
                                    // missing or escaping Dockerfile fails the step every time.
                                    auto file = resolveInClone(*tree, root, rel + dockerfile, "");
                                    if (!file) return file.error();
                                    // With an up-to-date image, a remote action's context is never
                                    // packed.
                                    if (!*needsBuild) return {};
                                    auto dir = resolveInClone(*tree, root, rel, "");
                                    if (!dir) return dir.error();
                                    // The engine gets what .dockerignore leaves, and always the
                                    // ignore file and the Dockerfile.
                                    std::vector<std::string> excludes;
                                    // A missing .dockerignore means no exclusions; any other read
                                    // error fails the step.
                                    auto ignore = readCloneFile(*tree, root, dir->Path + "/.dockerignore", "");
                                    if (ignore) {
                                      excludes = container::ReadDockerignore(*ignore);
                                    } else if (!support::Is(ignore.error(), support::NotExist)) {
                                      return ignore.error();
                                    }
                                    auto matcher = container::DockerignoreMatcher::New(excludes);
                                    if (!matcher) return matcher.error();
                                    // The cleaned name lets "./Dockerfile" match the entry name
                                    // "Dockerfile".
                                    std::string named = support::text::CleanPath(dockerfile);
                                    auto keep = [&](const std::string& name) {
                                      return name == ".dockerignore" || name == named ||
                                             !matcher->MatchesOrParentMatches(name);
                                    };
                                    auto stream = cloneTarStream(*tree, dir->Path, keep);
                                    if (!stream) return stream.error();
                                    auto bytes = support::ReadAll(**stream);
                                    if (!bytes) return bytes.error();
                                    tar = std::move(*bytes);
                                    return {};
                                  }))(ctx);
    if (err) return support::Fail(err);
    input.BuildContext = std::make_shared<support::StringReader>(std::move(tar));
  }

  if (localAction) {
    // The tag names only the action's path: an image built from another
    // repository's action of the same path must not run here.
    auto tar = readLocalContext(ctx, rc, contextDir);
    if (!tar) return support::Fail(tar.error());
    auto digest = tarContentDigest(*tar);
    if (!digest) return support::Fail(digest.error());
    // The label is compared only when nothing else already asked for a build.
    if (!*needsBuild) {
      auto present = imageContextDigest(ctx, out.name);
      if (!present) return support::Fail(present.error());
      *needsBuild = *present != *digest;
    }
    // The new image carries the digest, so the next run can compare against it.
    input.Labels[kBuildContextDigestLabel] = *digest;
    input.BuildContext = std::make_shared<support::StringReader>(std::move(*tar));
  }
  auto logger = common::Logger(ctx);
  if (!*needsBuild) {
    logger.Debugf("image '%s' for architecture '%s' already exists", out.name, cfg.ContainerArchitecture);
    return out;
  }
  logger.Debugf("image '%s' for architecture '%s' will be built from context '%s", out.name, cfg.ContainerArchitecture,
                contextDir);
  out.build = container::NewDockerBuildExecutor(std::move(input));
  return out;
}

// The command and entrypoint of the step container.
support::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> dockerCommand(
    const Context& ctx, const std::shared_ptr<actionStep>& step, const model::Action& action) {
  RunContext& rc = *step->getRunContext();
  const model::Step& stepModel = *step->getStepModel();
  auto ee = rc.NewStepExpressionEvaluator(ctx, step);
  if (!ee) return support::Fail(Error::New("no expression evaluator for the step"));
  // The step's with.args is split with shell rules, so quotes keep words together.
  auto args = ee->Interpolate(ctx, stepWithValue(stepModel, "args"));
  if (!args) return support::Fail(args.error());
  auto cmd = support::shellwords::Split(*args);
  if (!cmd) return support::Fail(cmd.error());
  // Only when the step gives no args do runs.args and evalDockerArgs apply. Step inputs reach the
  // environment through this path only.
  if (cmd->empty()) {
    *cmd = action.Runs.Args;
    if (Error err = evalDockerArgs(ctx, step, action, &*cmd)) return support::Fail(err);
  }
  auto entry = ee->Interpolate(ctx, stepWithValue(stepModel, "entrypoint"));
  if (!entry) return support::Fail(entry.error());
  // The step's entrypoint splits on whitespace alone, with no quoting, unlike runs.entrypoint
  // below.
  std::vector<std::string> entrypoint = splitWhitespace(*entry);
  if (entrypoint.empty() && !action.Runs.Entrypoint.empty()) {
    auto words = support::shellwords::Split(action.Runs.Entrypoint);
    if (!words) return support::Fail(words.error());
    entrypoint = std::move(*words);
  }
  return std::pair{std::move(*cmd), std::move(entrypoint)};
}

}  // namespace

std::string dockerActionImageName(const std::string& actionName) {
  std::string name;
  // Each byte is tested on its own, so a two-byte character such as "Ä" becomes "--".
  for (char c : actionName) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  name = Sprintf("%s-dockeraction:%s", name, "latest");
  // Leading dashes go before "oxa-" is added. "./.github/actions/Hello_World" becomes
  // "---github-actions-Hello-World-dockeraction:latest", then
  // "oxa-github-actions-hello-world-dockeraction:latest"; an empty name becomes
  // "oxa-dockeraction:latest".
  name.erase(0, name.find_first_not_of('-'));
  name = Sprintf("oxa-%s", name);
  return support::text::ToLowerASCII(name);
}

Error evalDockerArgs(const Context& ctx, const std::shared_ptr<actionStep>& step, const model::Action& action,
                     std::vector<std::string>* cmd) {
  RunContext& rc = *step->getRunContext();
  auto ee = rc.NewExpressionEvaluator(ctx);
  if (!ee) return Error::New("no expression evaluator for the job");
  StepEnvMap inputs;
  for (const auto& [name, input] : action.Inputs) {
    // Defaults use the job's evaluator, not the step's, and the step's `with` values are
    // interpolated after them.
    auto value = ee->Interpolate(ctx, input.Default);
    if (!value) return value.error();
    inputs[name] = std::move(*value);
  }
  for (const auto& [name, with] : step->getStepModel()->With) {
    auto value = ee->Interpolate(ctx, with);
    if (!value) return value.error();
    inputs[name] = std::move(*value);
  }
  mergeIntoMap(*step, step->getEnv(), inputs);

  // The step evaluator is made after the inputs are merged, so args can use them. In the test,
  // "hello ${{ env.who }}" becomes "hello world".
  auto stepEvaluator = rc.NewStepExpressionEvaluator(ctx, step);
  if (!stepEvaluator) return Error::New("no expression evaluator for the step");
  for (auto& arg : *cmd) {
    auto value = stepEvaluator->Interpolate(ctx, arg);
    if (!value) return value.error();
    arg = std::move(*value);
  }
  mergeIntoMap(*step, step->getEnv(), action.Runs.Env);

  // A fresh evaluator is needed so that the environment values see runs.env as merged just above.
  stepEvaluator = rc.NewStepExpressionEvaluator(ctx, step);
  if (!stepEvaluator) return Error::New("no expression evaluator for the step");
  for (auto& [name, value] : *step->getEnv()) {
    auto interpolated = stepEvaluator->Interpolate(ctx, value);
    if (!interpolated) return interpolated.error();
    value = std::move(*interpolated);
  }
  return {};
}

Executor execAsDocker(std::shared_ptr<actionStep> step, const std::string& actionName, const std::string& basedir,
                      bool localAction) {
  return Executor([step, actionName, basedir, localAction](const Context& ctx) -> Error {
    RunContext& rc = *step->getRunContext();
    const Config& cfg = *rc.Config;
    const model::Action* action = step->getActionModel();
    // The action model must be read before this executor runs.
    if (!action) return Error::New("the docker action has not been read");

    actionImage image;
    if (action->Runs.Image.starts_with(kDockerPrefix)) {
      image.name = action->Runs.Image.substr(kDockerPrefix.size());
      image.forcePull = cfg.ForcePull;
    } else {
      auto built = prepareBuiltImage(ctx, *step, *action, actionName, basedir, localAction);
      if (!built) return built.error();
      image = std::move(*built);
    }
    auto command = dockerCommand(ctx, step, *action);
    if (!command) return command.error();
    // Only the image name and command are settled here; any build runs later, inside the pipeline.
    auto c = newStepContainer(ctx, *step, image.name, std::move(command->first), std::move(command->second),
                              /*engineOptions=*/true);
    bool reuse = cfg.ReuseContainers;
    std::vector<Executor> pipeline;
    if (image.build) pipeline.push_back(image.build);
    pipeline.push_back(c->Pull(image.forcePull));
    // The leftover-container removal step runs only when containers are not reused.
    pipeline.push_back(c->Remove().IfBool(!reuse));
    pipeline.push_back(c->Create(cfg.ContainerCapAdd, cfg.ContainerCapDrop));
    pipeline.push_back(c->Start(true));
    // The pipeline runs in order: build, pull, remove, create, start attached.
    // runThenRemoveStepContainer is given the reuse flag along with it.
    return runThenRemoveStepContainer(c, common::NewPipelineExecutor(std::move(pipeline)), reuse)(ctx);
  });
}

}  // namespace vellicor::runner
