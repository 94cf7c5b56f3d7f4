/*
 * Wraps libgit2 for the rest of the package: it redacts and parses URLs, starts the library, reads
 * remote settings, creates anonymous remotes, and answers questions about the repository that
 * holds a file. ensureLibgit2 must run before any libgit2 call and ensureCertificates before any
 * connection to a remote. ensureCertificates works with the two exported mbedTLS loaders at the
 * end of the file: until a remote is reached they only record where the library wanted to load
 * certificates from. The public lookups can keep their answers in a RepositoryFacts carried by the
 * context, so each question is answered once per set of facts.
 */
#include "engine/pkg/common/git/git.h"

#include <re2/re2.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <system_error>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/libgit2.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::git {

namespace fs = std::filesystem;
using support::gofmt::Errorf;

const support::ErrorKind NonFastForwardUpdate{"non-fast-forward update"};

// Built once, on first use; every call returns the same object.
const support::Error& ErrShortRef() {
  static const support::Error err = support::Error::New("short SHA references are not supported");
  return err;
}

support::Error Error::AsError() const { return support::Error::WithPayload(err_.Message(), *this, err_); }

// Takes ownership of repo; repo_ frees it with git_repository_free.
Repository::Repository(git_repository* repo) : repo_(repo, [](git_repository* r) { git_repository_free(r); }) {}

std::string RedactURL(std::string_view url) {
  static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]*@)");
  std::string out(url);
  RE2::GlobalReplace(&out, userinfo, R"(\1)");
  return out;
}

std::optional<URLAuthority> ParseURLAuthority(std::string_view url) {
  static const RE2 withScheme(R"(^[A-Za-z][A-Za-z0-9+.\-]*://([^/?#]*))");
  std::string authority;
  if (!RE2::PartialMatch(url, withScheme, &authority)) return std::nullopt;
  URLAuthority out;
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    out.userInfo = true;
    authority.erase(0, at + 1);
  }
  out.host = std::move(authority);
  return out;
}

namespace detail {

namespace {

// libgit2 as Debian builds it (mbedTLS) parses the whole system CA bundle
// inside git_libgit2_init, which every local repository read pays for.
// The executable's definitions below come first in the symbol look-up, so
// the library's load at start-up lands here: it is remembered and replayed
// once a connection to a remote wants certificates (ensureCertificates).
// Builds of libgit2 on other TLS backends never call these.
struct DeferredCertificates {
  // Guards the three fields below.
  std::mutex mu;
  // Set once, by ensureCertificates; from then on the loaders forward to the library.
  bool wanted = false;
  // At most one of file and dir is recorded: the first location any loader saw.
  std::string file;
  std::string dir;
};

DeferredCertificates& deferred() {
  static DeferredCertificates d;
  return d;
}

// The value mbedTLS returns when a certificate file cannot be read.
constexpr int kCertificateFileError = -0x2900;

using LoadFn = int(void* chain, const char* path);

// A loader that records `path` (a file, or a directory when `isDir`) while
// certificates are not yet wanted, and calls the library's own `name` after.
std::function<int(void*, const char*)> deferOrForward(const char* name, bool isDir) {
  // RTLD_NEXT skips this executable's own definition and finds the library's. When the library has
  // none, loads made after certificates are wanted report kCertificateFileError.
  auto* next = reinterpret_cast<LoadFn*>(dlsym(RTLD_NEXT, name));
  return [next, isDir](void* chain, const char* path) {
    auto& d = deferred();
    {
      std::lock_guard lock(d.mu);
      if (!d.wanted) {
        // Later locations are not recorded. Returning 0 reports success while leaving the chain
        // empty.
        if (d.file.empty() && d.dir.empty() && path) (isDir ? d.dir : d.file) = path;
        return 0;
      }
    }
    // Called outside the lock, so a slow parse does not block other loaders.
    return next ? next(chain, path) : kCertificateFileError;
  };
}

}  // namespace

void ensureLibgit2() {
  static std::once_flag once;
  // Runs once per process. Owner validation is turned off, so repositories owned by another user
  // open too.
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

void ensureCertificates() {
  ensureLibgit2();
  static std::once_flag once;
  // wanted is set before the recorded locations are read, so every later load goes to the real
  // parser.
  std::call_once(once, [] {
    std::string file0, dir0;
    {
      auto& d = deferred();
      std::lock_guard lock(d.mu);
      d.wanted = true;
      file0 = d.file;
      dir0 = d.dir;
    }
    // The library's TLS backend does not find the system's certificates
    // by itself; honour the usual OpenSSL variables first. Parsing the
    // system's bundle is costly, so only a run that reaches a remote pays.
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::error_code ec;
    // Precedence: SSL_CERT_FILE, else the Debian bundle when it exists. A filesystem error counts
    // as absent.
    if (!file && fs::exists("/etc/ssl/certs/ca-certificates.crt", ec)) file = "/etc/ssl/certs/ca-certificates.crt";
    // The directory is the fallback only when there is no file at all. With SSL_CERT_DIR set and
    // SSL_CERT_FILE unset, the bundle file is still added next to it.
    if (!dir && !file && fs::is_directory("/etc/ssl/certs", ec)) dir = "/etc/ssl/certs";
    if (file || dir) {
      git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, dir);
    } else if (!file0.empty() || !dir0.empty()) {
      // None of ours: the library's own default, as it would have loaded it.
      git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file0.empty() ? nullptr : file0.c_str(),
                       dir0.empty() ? nullptr : dir0.c_str());
    }
  });
}

support::Error lastError(int code) {
  const git_error* e = git_error_last();
  // Without a libgit2 message the text is "git error <code>". It is redacted because library
  // messages can contain URLs with credentials.
  std::string text = e && e->message ? e->message : support::gofmt::Sprintf("git error %d", code);
  return support::Error::New(RedactURL(text));
}

std::string oidText(const git_oid& oid) {
  // 40 hex digits plus the terminating NUL.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

Result<RemoteConfig> readRemote(git_repository* repo, const std::string& name) {
  int valid = 0;
  if (git_remote_name_is_valid(&valid, name.c_str()) < 0 || !valid) {
    return support::Fail(Errorf("'%s' is not a valid remote name.", name));
  }
  git_config* raw = nullptr;
  // A snapshot gives the iteration one fixed view of the configuration.
  if (int rc = git_repository_config_snapshot(&raw, repo); rc < 0) return support::Fail(lastError(rc));
  std::unique_ptr<git_config, Deleter<git_config, git_config_free>> config(raw);

  RemoteConfig remote;
  bool exists = false;
  std::string prefix = "remote." + name + ".";
  git_config_iterator* it = nullptr;
  if (int rc = git_config_iterator_new(&it, config.get()); rc < 0) return support::Fail(lastError(rc));
  std::unique_ptr<git_config_iterator, Deleter<git_config_iterator, git_config_iterator_free>> iter(it);
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iter.get()) == 0) {
    std::string_view key = entry->name;
    // Keys are lower case apart from the subsection, the remote's name.
    if (key.size() <= prefix.size() || !std::string_view(key).starts_with(prefix)) continue;
    exists = true;
    std::string_view var = key.substr(prefix.size());
    if (var == "url") remote.url = entry->value ? entry->value : "";
    if (var == "fetch" && entry->value) remote.fetch.emplace_back(entry->value);
  }
  if (!exists) {
    // Setting the library's error text lets lastError report this message.
    git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' does not exist").c_str());
    return support::Fail(lastError(GIT_ENOTFOUND));
  }
  if (remote.url.empty()) return support::Fail(Errorf("remote '%s' exists but has no URL", name));
  return remote;
}

Result<RemotePtr> newRemote(git_repository* repo, const char* name, const std::string& url) {
  git_remote_create_options opts;
  git_remote_create_options_init(&opts, GIT_REMOTE_CREATE_OPTIONS_VERSION);
  opts.repository = repo;
  opts.name = name;
  // SKIP_INSTEADOF uses the URL exactly as given, with no url.*.insteadOf rewriting. An anonymous
  // remote (null name) gets no default fetch refspec, so a fetch uses only the refspecs it is
  // handed.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | (name ? 0 : GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC);
  git_remote* remote = nullptr;
  if (int rc = git_remote_create_with_opts(&remote, url.c_str(), &opts); rc < 0) return support::Fail(lastError(rc));
  return RemotePtr(remote);
}

}  // namespace detail

using namespace detail;

namespace {

// Opens the repository containing `file`, searching upwards from it.
Result<RepoPtr> openContaining(const std::string& file) {
  ensureLibgit2();
  std::error_code ec;
  // An empty path stands for the current directory.
  fs::path start = fs::absolute(file.empty() ? fs::path(".") : fs::path(file), ec);
  if (ec) return support::Fail(Errorf("%s: %s", file, ec.message()));
  // Walks up to the nearest existing directory, for example "/repo/src/gone.c" to "/repo/src",
  // stopping at the root. An is_directory error counts as not a directory.
  while (start.has_parent_path() && start != start.root_path() && !fs::is_directory(start, ec))
    start = start.parent_path();
  git_repository* repo = nullptr;
  // Flags 0: the library searches parent directories for the repository.
  if (int rc = git_repository_open_ext(&repo, start.c_str(), 0, nullptr); rc < 0) return support::Fail(lastError(rc));
  return RepoPtr(repo);
}

Result<git_oid> headTarget(git_repository* repo) {
  git_oid oid;
  // Resolves HEAD through any symbolic refs; an unborn branch fails here.
  if (int rc = git_reference_name_to_id(&oid, repo, "HEAD"); rc < 0) return support::Fail(lastError(rc));
  return oid;
}

}  // namespace

// Keeps failures as well as successes, so a question that failed is not asked again.
class RepositoryFacts {
 public:
  // The kept answer to the question, else ask's, then kept. Two threads
  // asking the same question at once may both ask; the first answer stays.
  template <class Ask>
  Result<std::string> answer(std::string question, Ask&& ask) {
    {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(question); it != answers_.end()) return it->second;
    }
    Result<std::string> got = ask();
    std::lock_guard lock(mu_);
    // emplace keeps an answer already stored, so both racing callers return the first one.
    return answers_.emplace(std::move(question), std::move(got)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<std::string>, std::less<>> answers_;  // guarded by mu_
};

namespace {

const support::ContextKey<std::shared_ptr<RepositoryFacts>> factsKey("git.facts");

// Answers the question with ask, or from the context's facts when it
// carries them.
template <class Ask>
Result<std::string> lookUp(const Context& ctx, std::initializer_list<std::string_view> question, Ask&& ask) {
  const auto* facts = ctx.Value(factsKey);
  // With no facts, or a null pointer stored, ask runs on every call.
  if (!facts || !*facts) return ask();
  // Each part ends in a NUL, so {"a","bc"} and {"ab","c"} make different keys. The first part
  // ("revision", "ref", "remote") separates the kinds of question.
  std::string key;
  for (std::string_view part : question) {
    key += part;
    key += '\0';
  }
  return (*facts)->answer(std::move(key), std::forward<Ask>(ask));
}

Result<std::string> findGitRevision(const Context& ctx, const std::string& file);
Result<std::string> findGitRef(const Context& ctx, const std::string& file);
Result<std::string> readGitRemoteURL(const std::string& file, const std::string& remoteName);

}  // namespace

std::shared_ptr<RepositoryFacts> NewRepositoryFacts() { return std::make_shared<RepositoryFacts>(); }

Context WithRepositoryFacts(const Context& ctx, std::shared_ptr<RepositoryFacts> facts) {
  return support::WithValue(ctx, factsKey, std::move(facts));
}

Result<std::string> FindGitRevision(const Context& ctx, const std::string& file) {
  // The lambda captures by reference; it runs before lookUp returns.
  return lookUp(ctx, {"revision", file}, [&] { return findGitRevision(ctx, file); });
}

Result<std::string> FindGitRef(const Context& ctx, const std::string& file) {
  return lookUp(ctx, {"ref", file}, [&] { return findGitRef(ctx, file); });
}

Result<std::string> findGitRemoteURL(const Context& ctx, const std::string& file, const std::string& remoteName) {
  return lookUp(ctx, {"remote", file, remoteName}, [&] { return readGitRemoteURL(file, remoteName); });
}

namespace {

Result<std::string> findGitRevision(const Context& ctx, const std::string& file) {
  auto logger = common::Logger(ctx);
  auto repo = openContaining(file);
  if (!repo) {
    logger.WithError(repo.error()).Errorf("path %s not located inside a git repository", file);
    return support::Fail(repo.error());
  }
  auto oid = headTarget(repo->get());
  if (!oid) return support::Fail(oid.error());
  // A zero id is treated as an unresolved HEAD.
  if (git_oid_is_zero(&*oid)) return support::Fail(support::Error::New("HEAD sha1 could not be resolved"));
  std::string hash = oidText(*oid);
  logger.Debugf("Found revision: %s", hash);
  return hash;
}

Result<std::string> findGitRef(const Context& ctx, const std::string& file) {
  auto logger = common::Logger(ctx);
  logger.Debugf("Loading revision from git directory");
  // Goes through the public lookup, so the revision is taken from the facts when they hold it.
  auto revision = FindGitRevision(ctx, file);
  if (!revision) return revision;
  logger.Debugf("HEAD points to '%s'", *revision);

  auto repo = openContaining(file);
  if (!repo) return support::Fail(repo.error());
  git_reference_iterator* it = nullptr;
  if (int rc = git_reference_iterator_new(&it, repo->get()); rc < 0) return support::Fail(lastError(rc));
  RefIterPtr iter(it);

  std::string tag, branch;
  git_reference* raw = nullptr;
  int rc;
  while ((rc = git_reference_next(&raw, iter.get())) == 0) {
    ReferencePtr ref(raw);
    // Symbolic references such as HEAD have no direct target and are skipped.
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
    std::string_view name = git_reference_name(ref.get());
    bool isTag = name.starts_with("refs/tags/");
    if (!isTag && !name.starts_with("refs/heads/")) continue;
    git_oid target = *git_reference_target(ref.get());
    if (isTag) {
      // An annotated tag names the commit it points to, not its tag object.
      git_object* peeled = nullptr;
      // When peeling fails, the tag object's own id stays as the target.
      if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) == 0) {
        target = *git_object_id(peeled);
        git_object_free(peeled);
      }
    }
    if (oidText(target) != *revision) continue;
    (isTag ? tag : branch) = std::string(name);
    if (!tag.empty() && !branch.empty()) break;
  }
  // GIT_ITEROVER is the normal end of the iteration.
  if (rc < 0 && rc != GIT_ITEROVER) return support::Fail(lastError(rc));
  // A tag is preferred to a branch naming the same commit.
  if (!tag.empty()) return tag;
  if (!branch.empty()) return branch;
  return support::Fail(
      Errorf("failed to identify reference (tag/branch) for the checked-out revision '%s'", *revision));
}

Result<std::string> readGitRemoteURL(const std::string& file, const std::string& remoteName) {
  auto repo = openContaining(file);
  if (!repo) return support::Fail(repo.error());
  auto remote = readRemote(repo->get(), remoteName);
  if (!remote) return support::Fail(remote.error());
  return remote->url;
}

}  // namespace

Result<std::string> FindGithubRepo(const Context& ctx, const std::string& file, const std::string& githubInstance,
                                   const std::string& remoteName) {
  // An empty remote name means "origin".
  auto url = findGitRemoteURL(ctx, file, remoteName.empty() ? "origin" : remoteName);
  if (!url) return url;
  return findGitSlug(*url, githubInstance);
}

std::string findGitSlug(std::string_view url, std::string_view githubInstance) {
  static const RE2 codeCommitHTTPRegex(R"(^https?://git-codecommit\.(.+)\.amazonaws\.com/v1/repos/(.+)$)");
  static const RE2 codeCommitSSHRegex(R"(ssh://git-codecommit\.(.+)\.amazonaws\.com/v1/repos/(.+)$)");
  static const RE2 githubHTTPRegex(R"(^https?://.*github\.com.*/(.+)/(.+?)(?:\.git)?$)");
  static const RE2 githubSSHRegex(R"(github\.com[:/](.+)/(.+?)(?:\.git)?$)");

  std::string region, owner, name;
  if (RE2::PartialMatch(url, codeCommitHTTPRegex, &region, &name)) return name;
  if (RE2::PartialMatch(url, codeCommitSSHRegex, &region, &name)) return name;
  if (RE2::PartialMatch(url, githubHTTPRegex, &owner, &name)) return owner + "/" + name;
  if (RE2::PartialMatch(url, githubSSHRegex, &owner, &name)) return owner + "/" + name;
  // For github.com itself, a URL no pattern matched is returned unchanged.
  if (githubInstance == "github.com") return std::string(url);

  // The instance is quoted so dots in it match only dots. A pattern that fails to compile is
  // skipped, and a URL nothing matches is returned as it came.
  std::string host = RE2::QuoteMeta(githubInstance);
  RE2 instanceHTTP("^https?://" + host + R"(/(.+)/(.+?)(?:\.git)?$)");
  RE2 instanceSSH(host + R"([:/](.+)/(.+?)(?:\.git)?$)");
  if (instanceHTTP.ok() && RE2::PartialMatch(url, instanceHTTP, &owner, &name)) return owner + "/" + name;
  if (instanceSSH.ok() && RE2::PartialMatch(url, instanceSSH, &owner, &name)) return owner + "/" + name;
  return std::string(url);
}

}  // namespace vellicor::git

// See DeferredCertificates: until certificates are wanted, a load only
// records its location and leaves the chain empty.
extern "C" int mbedtls_x509_crt_parse_file(void* chain, const char* path) {
  // The static is built on the first call, so the library's symbol is looked up only once.
  static const auto next = vellicor::git::detail::deferOrForward("mbedtls_x509_crt_parse_file", false);
  return next(chain, path);
}

extern "C" int mbedtls_x509_crt_parse_path(void* chain, const char* path) {
  static const auto next = vellicor::git::detail::deferOrForward("mbedtls_x509_crt_parse_path", true);
  return next(chain, path);
}
