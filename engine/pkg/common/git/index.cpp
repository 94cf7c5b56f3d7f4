#include <filesystem>
#include <string>
#include <system_error>

#include "engine/pkg/common/git/git.h"
#include "engine/pkg/common/git/libgit2.h"

namespace vellicor::git {

namespace {

using IndexPtr = std::unique_ptr<git_index, detail::Deleter<git_index, git_index_free>>;
using DiffPtr = std::unique_ptr<git_diff, detail::Deleter<git_diff, git_diff_free>>;

// Submodules inside submodules are followed this deep.
constexpr int kMaxSubmoduleDepth = 16;

struct refreshState {
  const Context& ctx;
  std::string top;  // the working tree refreshed, cleaned, ending in "/"
  int depth;
  support::Error err;  // the first failure of a submodule
};

// Whether libgit2's path of a directory (ending in "/") lies in `top`.
bool inside(const char* path, const std::string& top) { return path && std::string(path).starts_with(top); }

support::Error refreshRepository(git_repository* repo, refreshState& state);

int refreshSubmodule(git_submodule* sm, const char* name, void* payload) {
  auto& state = *static_cast<refreshState*>(payload);
  if (state.ctx.Done()) return -1;
  git_repository* raw = nullptr;
  // One that is not checked out here has nothing to refresh.
  if (git_submodule_open(&raw, sm) < 0) return 0;
  detail::RepoPtr sub(raw);
  refreshState inner{state.ctx, state.top, state.depth + 1, {}};
  if (support::Error e = refreshRepository(sub.get(), inner)) {
    if (!state.err) state.err = support::Error::WithCause(std::string("submodule ") + name + ": " + e.Message(), e);
  }
  return 0;
}

support::Error refreshRepository(git_repository* repo, refreshState& state) {
  if (git_repository_is_bare(repo)) return {};
  // A copy whose .git names a git directory elsewhere (a linked worktree),
  // or whose configuration names another working tree, is not touched:
  // its index is not the copy's.
  if (!inside(git_repository_path(repo), state.top) || !inside(git_repository_commondir(repo), state.top) ||
      !inside(git_repository_workdir(repo), state.top))
    return support::Error::New(std::string("its git directory ") + git_repository_path(repo) +
                               " or working tree lies outside " + state.top);
  git_index* rawIndex = nullptr;
  if (int rc = git_repository_index(&rawIndex, repo); rc < 0) return detail::lastError(rc);
  IndexPtr index(rawIndex);
  if (int rc = git_index_read(index.get(), 1); rc < 0) return detail::lastError(rc);

  // Comparing the index with the working tree hashes each file whose stat
  // data differ; one that holds what the index says takes its new stat
  // data, and the index is written when any did.
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_UPDATE_INDEX | GIT_DIFF_IGNORE_SUBMODULES;
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  opts.progress_cb = [](const git_diff*, const char*, const char*, void* payload) -> int {
    return static_cast<const Context*>(payload)->Done() ? -1 : 0;
  };
  opts.payload = const_cast<Context*>(&state.ctx);
  git_diff* rawDiff = nullptr;
  int rc = git_diff_index_to_workdir(&rawDiff, repo, index.get(), &opts);
  DiffPtr diff(rawDiff);
  if (state.ctx.Done()) return support::Error::New("index refresh cancelled");
  if (rc < 0) return detail::lastError(rc);

  if (state.depth >= kMaxSubmoduleDepth) return {};
  if (rc = git_submodule_foreach(repo, refreshSubmodule, &state); rc < 0 && state.ctx.Done())
    return support::Error::New("index refresh cancelled");
  // A broken .gitmodules leaves the submodules as they are; the top stands.
  return state.err;
}

}  // namespace

support::Error RefreshIndex(const Context& ctx, const std::string& workTree) {
  detail::ensureLibgit2();
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, workTree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == GIT_ENOTFOUND) return {};
  if (rc < 0) return detail::lastError(rc);
  detail::RepoPtr repo(raw);
  std::error_code ec;
  std::string top = std::filesystem::weakly_canonical(workTree, ec).string();
  if (ec) top = workTree;
  if (!top.ends_with('/')) top += '/';
  refreshState state{ctx, top, 0, {}};
  return refreshRepository(repo.get(), state);
}

}  // namespace vellicor::git
