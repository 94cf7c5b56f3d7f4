// The clone executor: clone or update a remote repository into a directory
// and set its working tree to a branch, a tag or a commit.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/common/git/libgit2.h"
#include "engine/pkg/common/line_writer.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::git {

namespace fs = std::filesystem;
using namespace detail;
using support::gofmt::Sprintf;

namespace {

// Serialises every clone and update of the process, network transfers
// included. Waiting for it ends when the waiter's context ends.
class CloneLock {
 public:
  support::Error Lock(const Context& ctx) {
    // Registered before taking mu_: the callback takes mu_ itself, and it
    // runs at once when the context has already ended.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard guard(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (held_ && ctx.Done()) return ctx.Err();
    held_ = true;
    return {};
  }
  void Unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

CloneLock cloneLock;

// What the libgit2 callbacks of one network operation see.
struct Transfer {
  Context ctx;
  std::string token;
  bool insecureSkipTLS = false;
  support::Writer* progress = nullptr;
  int credentialRequests = 0;
  // The only host (and port) the token is given to: that of the clone's
  // address.
  std::string tokenHost;

  // The error of a failed libgit2 call of this operation (made within
  // `scope`, when it was a network one).
  support::Error failure(int rc, const TransferScope* scope = nullptr) const {
    if (support::Error ended = ctx.Err()) return support::Error::Wrap(ended, "git transfer stopped");
    if (std::string why = scope ? scope->StreamFailure() : ""; !why.empty()) return support::Error::New(why);
    return lastError(rc);
  }
};

int onCredentials(git_credential** out, const char* url, const char*, unsigned int allowed, void* payload) {
  auto* t = static_cast<Transfer*>(payload);
  if (t->ctx.Done()) return GIT_EUSER;
  if (t->token.empty() || !(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
  // A redirect may lead elsewhere; the token stays with the host it was
  // meant for.
  auto asked = ParseURLAuthority(url ? std::string_view(url) : std::string_view());
  if (!asked || t->tokenHost.empty() || asked->host != t->tokenHost) return GIT_PASSTHROUGH;
  // The library asks again after every rejection; one answer is enough.
  if (t->credentialRequests++ > 0) {
    git_error_set_str(GIT_ERROR_NET, "authentication failed");
    return GIT_EAUTH;
  }
  return git_credential_userpass_plaintext_new(out, "token", t->token.c_str());
}

std::string tokenHostOf(const std::string& url) {
  auto authority = ParseURLAuthority(url);
  return authority ? authority->host : std::string();
}

int onCertificate(git_cert*, int, const char*, void* payload) {
  auto* t = static_cast<Transfer*>(payload);
  if (t->ctx.Done()) return GIT_EUSER;
  return t->insecureSkipTLS ? 0 : GIT_PASSTHROUGH;
}

int onSideband(const char* text, int len, void* payload) {
  auto* t = static_cast<Transfer*>(payload);
  if (t->ctx.Done()) return -1;
  if (t->progress && len > 0) (void)t->progress->Write(std::string_view(text, static_cast<size_t>(len)));
  return 0;
}

int onTransfer(const git_indexer_progress*, void* payload) {
  return static_cast<Transfer*>(payload)->ctx.Done() ? -1 : 0;
}

void setCallbacks(git_remote_callbacks& cb, Transfer& t) {
  cb.credentials = onCredentials;
  cb.certificate_check = onCertificate;
  cb.sideband_progress = onSideband;
  cb.transfer_progress = onTransfer;
  cb.payload = &t;
}

// The options of the executor's fetch and pull.
struct Options {
  std::vector<std::string> fetchRefSpecs;
  std::string token;
  bool insecureSkipTLS = false;
};

Options gitOptions(const std::string& token) {
  // Branches and tags only: a busy repository's other refs (pull requests,
  // notes) are fetched only for a ref that needs them (fetchUnlisted). The remote-tracking branches and the tags are
  // forced (v4 is re-pointed at every release); the local branches are not,
  // so a rewritten branch shows as NonFastForwardUpdate.
  return Options{
      {"+refs/heads/*:refs/remotes/origin/*", "refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"}, token, false};
}

struct Refspec {
  git_refspec* spec = nullptr;
  explicit Refspec(const std::string& text) { git_refspec_parse(&spec, text.c_str(), 1); }
  ~Refspec() { git_refspec_free(spec); }
  Refspec(const Refspec&) = delete;
  Refspec& operator=(const Refspec&) = delete;
};

// Fails when a non-forced refspec would move a local reference to a commit
// that does not descend from its current one.
support::Error checkFastForward(git_repository* repo, git_remote* remote, const std::vector<std::string>& specTexts) {
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote); rc < 0) return lastError(rc);
  std::vector<std::unique_ptr<Refspec>> specs;
  for (const auto& s : specTexts) {
    specs.push_back(std::make_unique<Refspec>(s));
    if (!specs.back()->spec) return lastError(-1);
  }
  for (size_t i = 0; i < count; ++i) {
    const git_remote_head* head = heads[i];
    for (const auto& s : specs) {
      if (git_refspec_force(s->spec) || !git_refspec_src_matches(s->spec, head->name)) continue;
      git_buf dst = GIT_BUF_INIT;
      if (git_refspec_transform(&dst, s->spec, head->name) < 0) continue;
      std::string dstName(dst.ptr, dst.size);
      git_buf_dispose(&dst);
      bool forcedElsewhere = false;
      for (const auto& f : specs) {
        if (!git_refspec_force(f->spec) || !git_refspec_src_matches(f->spec, head->name)) continue;
        git_buf fdst = GIT_BUF_INIT;
        if (git_refspec_transform(&fdst, f->spec, head->name) == 0)
          forcedElsewhere |= dstName == std::string(fdst.ptr, fdst.size);
        git_buf_dispose(&fdst);
      }
      if (forcedElsewhere) continue;
      git_oid local;
      if (git_reference_name_to_id(&local, repo, dstName.c_str()) < 0 || git_oid_equal(&local, &head->oid)) continue;
      // Only commits have a history to compare; anything else is let through.
      int descends = git_graph_descendant_of(repo, &head->oid, &local);
      if (descends == 0) {
        return support::Error::New(NonFastForwardUpdate, Sprintf("non-fast-forward update: %s", dstName));
      }
    }
  }
  return {};
}

// One forced refspec per namespace of refs that the remote advertises
// outside its branches and tags ("+refs/pull/*:refs/pull/*"), for a remote
// that is connected.
Result<std::vector<std::string>> otherNamespaces(git_remote* remote) {
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote); rc < 0) return support::Fail(lastError(rc));
  std::set<std::string> specs;
  for (size_t i = 0; i < count; ++i) {
    std::string_view name = heads[i]->name;
    if (!name.starts_with("refs/") || name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) continue;
    size_t slash = name.find('/', 5);
    // A ref right below refs/ ("refs/stash") stands for itself.
    std::string ns = slash == std::string_view::npos ? std::string(name) : std::string(name.substr(0, slash)) + "/*";
    specs.insert("+" + ns + ":" + ns);
  }
  return std::vector<std::string>(specs.begin(), specs.end());
}

enum class Wants { Given, AlsoOtherNamespaces };

// Fetches from "origin" with the given refspecs (none: the remote's own),
// through an anonymous remote for its address; AlsoOtherNamespaces adds
// every ref the remote has outside its branches and tags.
support::Error fetchOrigin(Transfer& t, git_repository* repo, const std::vector<std::string>& refspecs,
                           Wants wants = Wants::Given) {
  TransferScope scope(t.ctx);
  t.credentialRequests = 0;
  auto origin = readRemote(repo, "origin");
  if (!origin) return origin.error();
  auto created = newRemote(repo, nullptr, origin->url);
  if (!created) return created.error();
  RemotePtr remote = std::move(*created);
  std::vector<std::string> specsUsed = refspecs.empty() ? origin->fetch : refspecs;

  git_remote_callbacks callbacks;
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  setCallbacks(callbacks, t);
  ensureCertificates();
  git_proxy_options proxy;
  git_proxy_options_init(&proxy, GIT_PROXY_OPTIONS_VERSION);
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, &proxy, nullptr); rc < 0) {
    return t.failure(rc, &scope);
  }
  if (wants == Wants::AlsoOtherNamespaces) {
    auto more = otherNamespaces(remote.get());
    if (!more) return more.error();
    specsUsed.insert(specsUsed.end(), more->begin(), more->end());
  }

  std::vector<char*> specPtrs;
  for (const auto& s : specsUsed) specPtrs.push_back(const_cast<char*>(s.c_str()));
  git_strarray specs{specPtrs.data(), specPtrs.size()};
  git_fetch_options opts;
  git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
  opts.callbacks = callbacks;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  int rc;
  {
    // The transport checks this flag between its reads.
    auto stop = t.ctx.OnCancel([r = remote.get()] { git_remote_stop(r); });
    rc = git_remote_download(remote.get(), &specs, &opts);
  }
  if (rc < 0) return t.failure(rc, &scope);
  if (!refspecs.empty()) {
    if (support::Error err = checkFastForward(repo, remote.get(), refspecs)) return err;
  }
  rc = git_remote_update_tips(remote.get(), &callbacks, 1, GIT_REMOTE_DOWNLOAD_TAGS_ALL, nullptr);
  git_remote_disconnect(remote.get());
  if (rc < 0) return t.failure(rc);
  return {};
}

// A ref that the fetch of branches and tags may not bring: a full commit
// id (a fork's pull request pins one), or a ref outside the branches and
// tags (refs/pull/1/head).
enum class Unlisted { No, Commit, Ref };

Unlisted unlistedKind(const std::string& ref) {
  if (ref.size() == GIT_OID_HEXSZ && std::all_of(ref.begin(), ref.end(), [](char c) { return std::isxdigit(c); })) {
    return Unlisted::Commit;
  }
  if (ref.starts_with("refs/") && !ref.starts_with("refs/heads/") && !ref.starts_with("refs/tags/")) {
    return Unlisted::Ref;
  }
  return Unlisted::No;
}

bool holds(git_repository* repo, Unlisted kind, const std::string& ref) {
  git_oid oid;
  if (kind == Unlisted::Ref) return git_reference_name_to_id(&oid, repo, ref.c_str()) == 0;
  // A branch or tag may have a name that reads as a commit id.
  for (const std::string& name : {"refs/tags/" + ref, "refs/remotes/origin/" + ref}) {
    if (git_reference_name_to_id(&oid, repo, name.c_str()) == 0) return true;
  }
  git_object* object = nullptr;
  if (git_oid_fromstr(&oid, ref.c_str()) < 0 || git_object_lookup(&object, repo, &oid, GIT_OBJECT_ANY) < 0) {
    return false;
  }
  git_object_free(object);
  return true;
}

// Brings a commit or ref that the fetch of branches and tags left out:
// fetched by itself first (a named ref always, so a moved pull request head
// is seen; a commit when the clone lacks it), then, when that does not bring
// it (a server that refuses unadvertised commits), every ref of the remote.
support::Error fetchUnlisted(Transfer& t, git_repository* repo, const std::string& ref,
                             const support::log::Entry& logger) {
  Unlisted kind = unlistedKind(ref);
  if (kind == Unlisted::No || (kind == Unlisted::Commit && holds(repo, kind, ref))) return {};
  std::string spec = kind == Unlisted::Commit ? ref : "+" + ref + ":" + ref;
  support::Error direct = fetchOrigin(t, repo, {spec});
  if (!direct && holds(repo, kind, ref)) return {};
  if (support::Error ended = t.ctx.Err()) return support::Error::Wrap(ended, "git transfer stopped");
  if (direct) {
    logger.Debugf("Unable to fetch %s by itself: %v; fetching every ref", ref, direct);
  } else {
    logger.Debugf("The remote does not list %s; fetching every ref", ref);
  }
  return fetchOrigin(t, repo, gitOptions(t.token).fetchRefSpecs, Wants::AlsoOtherNamespaces);
}

Result<git_oid> resolveRevision(git_repository* repo, const std::string& revision) {
  git_object* raw = nullptr;
  if (int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0) return support::Fail(lastError(rc));
  ObjectPtr object(raw);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT); rc < 0) return support::Fail(lastError(rc));
  ObjectPtr commit(peeled);
  return *git_object_id(commit.get());
}

enum class Update { Checkout, HardReset };

// Sets index and files to the commit, discarding local changes. A checkout
// then points HEAD at `headRef` (null: detached at the commit); a hard
// reset moves what HEAD points at.
support::Error forceTo(git_repository* repo, const git_oid& oid, Update how, const char* headRef = nullptr) {
  git_object* raw = nullptr;
  if (int rc = git_object_lookup(&raw, repo, &oid, GIT_OBJECT_COMMIT); rc < 0) return lastError(rc);
  ObjectPtr commit(raw);
  git_checkout_options co;
  git_checkout_options_init(&co, GIT_CHECKOUT_OPTIONS_VERSION);
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (how == Update::HardReset) {
    int rc = git_reset(repo, commit.get(), GIT_RESET_HARD, &co);
    return rc < 0 ? lastError(rc) : support::Error{};
  }
  if (int rc = git_checkout_tree(repo, commit.get(), &co); rc < 0) return lastError(rc);
  int rc = headRef ? git_repository_set_head(repo, headRef) : git_repository_set_head_detached(repo, &oid);
  return rc < 0 ? lastError(rc) : support::Error{};
}

// path.Join of Go: parts joined by "/", empty parts, "." and ".." resolved.
std::string joinClean(std::initializer_list<std::string_view> parts) {
  std::vector<std::string_view> out;
  for (std::string_view part : parts) {
    while (!part.empty()) {
      size_t slash = part.find('/');
      std::string_view seg = part.substr(0, slash);
      part = slash == std::string_view::npos ? std::string_view{} : part.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == ".." && !out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(seg);
      }
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "." : joined;
}

bool lookupFails(git_repository* repo, const std::string& name, int code) {
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, repo, name.c_str());
  git_reference_free(ref);
  return rc == code;
}

support::Error runClone(const Context& ctx, const NewGitCloneExecutorInput& input) {
  auto logger = common::Logger(ctx);
  std::string refName = "refs/heads/" + input.Ref;
  bool fresh = false;
  auto cloned = CloneIfRequired(ctx, refName, input, logger, &fresh);
  if (!cloned) return cloned.error();
  git_repository* repo = cloned->get();

  Options opts = gitOptions(input.Token);
  opts.insecureSkipTLS = input.InsecureSkipTLS;
  Transfer transfer{ctx, opts.token, opts.insecureSkipTLS, nullptr, 0, tokenHostOf(input.URL)};

  // One transfer per call for a branch or tag: a fresh clone has just
  // fetched every branch and tag; an existing one fetches them once (its
  // remote-tracking branches included, so no pull follows). A commit or ref
  // outside them may need one or two more.
  if (!input.OfflineMode && !fresh) {
    if (support::Error err = fetchOrigin(transfer, repo, opts.fetchRefSpecs)) return err;
  }
  if (!input.OfflineMode) {
    if (support::Error err = fetchUnlisted(transfer, repo, input.Ref, logger)) return err;
  }

  if (auto hash = resolveRevision(repo, input.Ref)) {
    std::string text = oidText(*hash);
    if (text != input.Ref && text.starts_with(input.Ref)) return Error(ErrShortRef(), text).AsError();
  } else {
    logger.Errorf("Unable to resolve %s: %v", input.Ref, hash.error());
  }

  // A tag, else a remote-tracking branch, else a commit.
  std::string revision = input.Ref;
  if (!lookupFails(repo, "refs/tags/" + input.Ref, GIT_ENOTFOUND)) {
    revision = joinClean({"refs", "tags", input.Ref});
  } else if (std::string tracking = joinClean({"refs", "remotes", "origin", input.Ref});
             !lookupFails(repo, tracking, GIT_ENOTFOUND)) {
    revision = tracking;
  }

  auto hash = resolveRevision(repo, revision);
  if (!hash) {
    logger.Errorf("Unable to resolve %s: %v", input.Ref, hash.error());
    return hash.error();
  }
  logger.Debugf("Cloned %s to %s", RedactURL(input.URL), input.Dir);
  if (input.NoCheckout) {
    if (int rc = git_repository_set_head_detached(repo, &*hash); rc < 0) return lastError(rc);
    logger.Debugf("Checked out %s", input.Ref);
    return {};
  }
  if (git_repository_is_bare(repo)) return support::Error::New("worktree not available in a bare repository");
  std::string hashText = oidText(*hash);
  // An update that leaves the clone at its commit leaves its files alone.
  if (!fresh && git_repository_head_detached(repo) == 1) {
    git_oid current;
    if (git_reference_name_to_id(&current, repo, "HEAD") == 0 && git_oid_equal(&current, &*hash)) {
      logger.Debugf("Checked out %s", input.Ref);
      return {};
    }
  }
  if (support::Error err = forceTo(repo, *hash, Update::Checkout)) {
    logger.Errorf("Unable to checkout %s: %v", hashText, err);
    return err;
  }
  // A fresh clone had no files to reset; the checkout wrote them all.
  if (fresh) {
    logger.Debugf("Checked out %s", input.Ref);
    return {};
  }
  if (support::Error err = forceTo(repo, *hash, Update::HardReset)) {
    logger.Errorf("Unable to reset to %s: %v", hashText, err);
    return err;
  }
  logger.Debugf("Checked out %s", input.Ref);
  return {};
}

}  // namespace

Result<Repository> CloneIfRequired(const Context& ctx, std::string_view refName, const NewGitCloneExecutorInput& input,
                                   const support::log::Entry& logger, bool* cloned) {
  ensureLibgit2();
  if (cloned) *cloned = false;
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, input.Dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    return Repository(raw);
  }

  // Progress lines only when someone watches a terminal.
  std::shared_ptr<common::LineWriter> progress;
  if (isatty(STDOUT_FILENO)) {
    progress = common::NewLineWriter({[logger](const std::string& line) {
      logger.Debugf("%s", line.substr(0, line.find_last_not_of("\r\n") + 1));
      return true;
    }});
  }
  Transfer transfer{ctx, input.Token, input.InsecureSkipTLS, progress.get(), 0, tokenHostOf(input.URL)};
  git_clone_options opts;
  git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION);
  setCallbacks(opts.fetch_opts.callbacks, transfer);
  // Every tag at once, and no working tree yet: the caller checks out the
  // commit it wants.
  opts.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
  ensureCertificates();
  opts.remote_cb = [](git_remote** out, git_repository* repo, const char* name, const char* url, void*) -> int {
    auto remote = newRemote(repo, name, url);
    if (!remote) {
      git_error_set_str(GIT_ERROR_NET, remote.error().Message().c_str());
      return -1;
    }
    *out = remote->release();
    return 0;
  };
  TransferScope scope(ctx);
  int rc = git_clone(&raw, input.URL.c_str(), input.Dir.c_str(), &opts);
  if (progress) progress->Flush();
  if (rc < 0) {
    support::Error err = transfer.failure(rc, &scope);
    logger.Errorf("Unable to clone %v %s: %v", RedactURL(input.URL), refName, err);
    return support::Fail(err);
  }
  Repository repo(raw);
  std::error_code ec;
  fs::permissions(input.Dir, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return support::Fail(support::gofmt::Errorf("chmod %s: %s", input.Dir, ec.message()));
  if (cloned) *cloned = true;
  return repo;
}

common::Executor NewGitCloneExecutor(NewGitCloneExecutorInput input) {
  return common::Executor([input = std::move(input)](const Context& ctx) -> support::Error {
    auto logger = common::Logger(ctx);
    logger.Infof("  \u2601  git clone '%s' # ref=%s", RedactURL(input.URL), input.Ref);
    logger.Debugf("  cloning %s to %s", RedactURL(input.URL), input.Dir);
    if (support::Error err = cloneLock.Lock(ctx)) return err;
    struct Unlock {
      ~Unlock() { cloneLock.Unlock(); }
    } unlock;
    return runClone(ctx, input);
  });
}

}  // namespace vellicor::git
