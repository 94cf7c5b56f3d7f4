// Reading a commit's files from the objects of a repository.
#include "engine/pkg/common/git/tree.h"

#include <cerrno>

#include "engine/pkg/common/git/libgit2.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::git {

using namespace detail;
using support::gofmt::Errorf;

namespace {

using TreePtr = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;
using BlobPtr = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;

// The most links Resolve follows for one path; the 41st makes it fail with ELOOP.
constexpr int kMaxLinks = 40;

// Splits on "/", dropping empty parts and "." but keeping "..": "/a//./b/" gives {"a", "b"}, so a
// leading slash is lost and must be checked on the text itself.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// Joins the parts from index `from` on with "/", giving "" when none are left.
std::string joinPath(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

}  // namespace

// Shared by every copy of a Tree; root is declared after repo, so it is destroyed before the
// repository it was read from.
struct Tree::State {
  RepoPtr repo;
  TreePtr root;
};

support::Result<Tree> Tree::AtHead(const std::string& dir) {
  ensureLibgit2();
  git_repository* raw = nullptr;
  // With NO_SEARCH, `dir` itself must be the repository; parent directories are not tried.
  if (int rc = git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return support::Fail(lastError(rc));
  }
  auto state = std::make_shared<State>();
  // Owned by state at once, so a failure in any later step frees the repository.
  state->repo.reset(raw);
  git_oid head;
  if (int rc = git_reference_name_to_id(&head, raw, "HEAD"); rc < 0) return support::Fail(lastError(rc));
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, raw, &head); rc < 0) return support::Fail(lastError(rc));
  // The commit lives only for this call; its tree and time are taken before it is freed.
  CommitPtr owned(commit);
  git_tree* root = nullptr;
  if (int rc = git_commit_tree(&root, commit); rc < 0) return support::Fail(lastError(rc));
  state->root.reset(root);
  Tree out;
  out.state_ = std::move(state);
  out.commit_ = oidText(head);
  out.time_ = static_cast<int64_t>(git_commit_time(commit));
  return out;
}

support::Result<TreeResolved> Tree::Resolve(std::string_view path) const {
  std::vector<std::string> todo = splitPath(path);
  std::vector<std::string> done;  // the resolved directories so far
  int links = 0;
  for (size_t i = 0; i < todo.size(); ++i) {
    const std::string& part = todo[i];
    // A ".." removes the last resolved part, or is kept when there is none or only ".." parts:
    // "a/../../b" gives {"..", "b"}, which is never looked up and ends as "../b".
    if (part == "..") {
      if (done.empty() || done.back() == "..") {
        done.push_back("..");
      } else {
        done.pop_back();
      }
      continue;
    }
    done.push_back(part);
    if (!done.empty() && done.front() == "..") continue;  // outside: nothing to look up
    std::string here = joinPath(done);
    git_tree_entry* raw = nullptr;
    // Each step looks the whole path so far up from the root.
    int rc = git_tree_entry_bypath(&raw, state_->root.get(), here.c_str());
    // Nothing there: the path so far plus the unread rest, with no entry, so "a/x/y" without an x
    // gives "a/x/y".
    if (rc == GIT_ENOTFOUND)
      return TreeResolved{joinPath(done) + (i + 1 < todo.size() ? "/" + joinPath(todo, i + 1) : ""), std::nullopt,
                          false};
    if (rc < 0) return support::Fail(lastError(rc));
    TreeEntryPtr entry(raw);
    git_filemode_t mode = git_tree_entry_filemode(raw);
    if (mode == GIT_FILEMODE_TREE) continue;
    bool last = i + 1 == todo.size();
    // Blob keeps the object id's raw bytes, which Read turns back into an id.
    TreeEntry file{here, static_cast<uint32_t>(mode),
                   std::string(reinterpret_cast<const char*>(git_tree_entry_id(raw)->id), GIT_OID_RAWSZ)};
    if (mode != GIT_FILEMODE_LINK) {
      if (last && mode != GIT_FILEMODE_COMMIT) return TreeResolved{here, std::move(file), false};
      // Below a file, or a submodule (whose objects are not here).
      return TreeResolved{joinPath(done) + (last ? "" : "/" + joinPath(todo, i + 1)), std::nullopt, false};
    }
    if (++links > kMaxLinks) {
      return support::Fail(support::PathError("resolve", std::string(path), ELOOP));
    }
    auto target = Read(file);
    if (!target) return support::Fail(target.error());
    // Dropping the link's own name makes a relative target start from the link's directory.
    done.pop_back();
    std::vector<std::string> rest = splitPath(*target);
    rest.insert(rest.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
    if (target->starts_with('/')) {
      // Out of the tree altogether: where it leads on this machine.
      return TreeResolved{"/" + joinPath(rest), std::nullopt, false};
    }
    // Go on from the link's directory with its target and what follows it.
    std::vector<std::string> next = done;
    next.insert(next.end(), rest.begin(), rest.end());
    todo = std::move(next);
    done.clear();
    // Wraps so the loop's ++i starts at 0 again: with link "a/l" to "../b", "a/l/c" restarts as
    // {"a", "..", "b", "c"} and resolves to "b/c".
    i = static_cast<size_t>(-1);
  }
  std::string resolved = joinPath(done);
  // Reaching here means each part looked up was a directory, or the path climbed above the top; ""
  // gives the top itself as a directory.
  bool outside = !done.empty() && done.front() == "..";
  return TreeResolved{resolved, std::nullopt, !outside};
}

support::Result<std::vector<TreeEntry>> Tree::Files(std::string_view dir) const {
  std::vector<TreeEntry> out;
  const git_tree* top = state_->root.get();
  TreePtr sub;
  // Normalized as in Resolve, so "", "." and "/" all mean the top.
  std::string base = joinPath(splitPath(dir));
  if (!base.empty()) {
    git_tree_entry* raw = nullptr;
    if (int rc = git_tree_entry_bypath(&raw, top, base.c_str()); rc < 0) return support::Fail(lastError(rc));
    TreeEntryPtr entry(raw);
    if (git_tree_entry_type(raw) != GIT_OBJECT_TREE) return support::Fail(Errorf("%s is no directory", base));
    git_tree* t = nullptr;
    if (int rc = git_tree_lookup(&t, state_->repo.get(), git_tree_entry_id(raw)); rc < 0) {
      return support::Fail(lastError(rc));
    }
    // sub keeps the subtree alive until the walk is done.
    sub.reset(t);
    top = t;
  }
  struct Walk {
    std::vector<TreeEntry>* out;
    std::string base;
  } walk{&out, base.empty() ? "" : base + "/"};
  int rc = git_tree_walk(
      top, GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto* w = static_cast<Walk*>(payload);
        git_filemode_t mode = git_tree_entry_filemode(entry);
        // Directories and submodules are not listed; returning 0 still lets the walk go on into
        // directories.
        if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE && mode != GIT_FILEMODE_LINK) return 0;
        w->out->push_back({w->base + root + git_tree_entry_name(entry), static_cast<uint32_t>(mode),
                           std::string(reinterpret_cast<const char*>(git_tree_entry_id(entry)->id), GIT_OID_RAWSZ)});
        return 0;
      },
      &walk);
  if (rc < 0) return support::Fail(lastError(rc));
  return out;
}

support::Result<std::string> Tree::Read(const TreeEntry& entry) const {
  git_oid id;
  // An entry whose Blob is not a full raw id, such as a default TreeEntry, fails before any
  // lookup.
  if (entry.Blob.size() != GIT_OID_RAWSZ) return support::Fail(Errorf("%s: no object id", entry.Path));
  git_oid_fromraw(&id, reinterpret_cast<const unsigned char*>(entry.Blob.data()));
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, state_->repo.get(), &id); rc < 0) return support::Fail(lastError(rc));
  BlobPtr blob(raw);
  // The content is copied out before the blob is freed on return.
  return std::string(static_cast<const char*>(git_blob_rawcontent(raw)), static_cast<size_t>(git_blob_rawsize(raw)));
}

}  // namespace vellicor::git
