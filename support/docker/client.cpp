/*
 * Sends requests to a Docker-style engine over a transport and turns the answers into plain
 * structs and errors. Each public call builds a Request through Impl::req or Impl::jsonReq, which
 * adds the API version prefix and a query string. The call then goes through Impl::send, which
 * turns status 304 and anything from 400 up into an Error via apiError. Impl::text, call and
 * noBody read that answer as a string, as parsed JSON, or only for its error. Streaming calls hand
 * the still-open response to detail::BodyStream or detail::Hijack instead. The API version lives
 * behind Impl::mu, because NegotiateAPIVersion can lower it while other threads are building
 * paths.
 */
#include "support/docker/client.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/docker/config.h"
#include "support/docker/reference.h"
#include "support/docker/transport.h"

namespace vellicor::support::docker {

// Error kinds that apiError attaches according to the HTTP status, so callers can test them with
// Is().
const ErrorKind NotFound("docker: not found");
const ErrorKind Conflict("docker: conflict");
const ErrorKind Unauthorized("docker: unauthorized");
const ErrorKind InvalidParameter("docker: invalid parameter");
const ErrorKind NotModified("docker: not modified");
const ErrorKind ConnectionFailed("docker: connection failed");

// Returns true only when the error carries the matching kind; a failure that apiError did not
// produce, such as a transport error, never matches.
bool IsErrNotFound(const Error& err) { return Is(err, NotFound); }
bool IsErrConnectionFailed(const Error& err) { return Is(err, ConnectionFailed); }

using nlohmann::json;
using detail::EscapePath;
using detail::EscapeQuery;
using detail::Request;
using detail::Response;

namespace {

// An unset variable and a variable set to an empty string both give "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reading answers: absent or mistyped keys give empty values.
std::string S(const json& j, const char* k) {
  if (!j.is_object()) return {};
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only JSON numbers count; a number sent as a string, like "4", gives 0.
int64_t I(const json& j, const char* k) {
  if (!j.is_object()) return 0;
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
bool B(const json& j, const char* k) {
  if (!j.is_object()) return false;
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference to a function-static null for a missing key or a non-object, so lookups can
// be chained (O(O(j,"a"),"b")) without checks; the later S/SV/SM on that null give empty values.
const json& O(const json& j, const char* k) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(k);
  return it != j.end() ? *it : null;
}
// Non-string elements are dropped, so ["a", 1, "b"] gives {"a","b"}.
std::vector<std::string> SV(const json& j, const char* k) {
  std::vector<std::string> out;
  const json& a = O(j, k);
  if (a.is_array())
    for (const auto& v : a)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}
// Entries whose value is not a string are skipped rather than converted.
std::map<std::string, std::string> SM(const json& j, const char* k) {
  std::map<std::string, std::string> out;
  const json& m = O(j, k);
  if (m.is_object())
    for (auto& [key, v] : m.items())
      if (v.is_string()) out[key] = v.get<std::string>();
  return out;
}

// Invalid UTF-8 in caller text is replaced rather than thrown on.
std::string dumps(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses without exceptions; malformed JSON comes back as a discarded value and becomes an error
// that names the operation in what.
Result<json> parse(const std::string& body, const char* what) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New(std::string("decode answer of ") + what + ": invalid JSON"));
  return j;
}

// Compares dotted version texts numerically.
bool versionLess(const std::string& a, const std::string& b) {
  // Compares the dot-separated parts one at a time. When one text runs out, its remaining parts
  // count as 0, so "1.24" equals "1.24.0". "1.9" vs "1.10" compares 9 with 10 and returns true,
  // which a plain string compare would get wrong.
  std::size_t i = 0, k = 0;
  while (i < a.size() || k < b.size()) {
    long x = 0, y = 0;
    // Characters other than digits count as 0 but still shift the value, so each part is read as a
    // base-10 number built from its digit positions.
    while (i < a.size() && a[i] != '.')
      x = x * 10 + (std::isdigit(static_cast<unsigned char>(a[i])) ? a[i] - '0' : 0), ++i;
    while (k < b.size() && b[k] != '.')
      y = y * 10 + (std::isdigit(static_cast<unsigned char>(b[k])) ? b[k] - '0' : 0), ++k;
    if (x != y) return x < y;
    // Steps past the dot. Going beyond the end is harmless, because the loops test against size().
    ++i, ++k;
  }
  return false;
}

// Builds the query string in the order of the calls: add("a","1").add("b","2") gives "?a=1&b=2".
// Keys and values are escaped, and repeated keys (such as several "t" tags) are kept.
class Query {
 public:
  Query& add(const std::string& k, const std::string& v) {
    q_ += (q_.empty() ? "?" : "&") + EscapeQuery(k) + "=" + EscapeQuery(v);
    return *this;
  }
  // A false flag adds nothing, so the engine's default applies; a true flag is sent as "1".
  Query& flag(const std::string& k, bool on) { return on ? add(k, "1") : *this; }
  // Encodes the filters as one JSON object in a single "filters" parameter; empty filters leave
  // the query unchanged.
  Query& filters(const Filters& f) {
    if (f.empty()) return *this;
    json j = json::object();
    for (const auto& [k, v] : f) j[k] = v;
    return add("filters", dumps(j));
  }
  const std::string& str() const { return q_; }

 private:
  std::string q_;
};

// Builds the message from the JSON "message" field when there is one, else from the raw body.
// Example: 404 with {"message":"No such container: x"} gives "Error response from daemon: No such
// container: x" with kind NotFound.
Error apiError(int status, const std::string& body) {
  std::string msg;
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) msg = S(j, "message");
  // Non-JSON bodies are used as they are, with only their trailing CR/LF removed.
  if (msg.empty()) {
    msg = body;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  }
  // An empty body still yields a readable message, e.g. "status code 500".
  if (msg.empty()) msg = "status code " + std::to_string(status);
  // Statuses not listed, such as 500, get no kind; the status itself is still kept in the APIError
  // payload.
  const ErrorKind* kind = nullptr;
  switch (status) {
    case 304: kind = &NotModified; break;
    case 400: kind = &InvalidParameter; break;
    case 401: kind = &Unauthorized; break;
    case 404: kind = &NotFound; break;
    case 409: kind = &Conflict; break;
    default: break;
  }
  return Error::WithPayload("Error response from daemon: " + msg, APIError{status, msg}, {}, kind);
}

}  // namespace

// Reads the standard DOCKER_* variables; unset variables leave empty fields, which Client::New
// fills with defaults.
ClientOptions OptionsFromEnv() {
  ClientOptions o;
  o.Host = env("DOCKER_HOST");
  o.APIVersion = env("DOCKER_API_VERSION");
  o.CertPath = env("DOCKER_CERT_PATH");
  // Any non-empty DOCKER_TLS_VERIFY, including "0", turns TLS on, and so does a certificate path
  // alone.
  o.TLS = !o.CertPath.empty() || !env("DOCKER_TLS_VERIFY").empty();
  return o;
}

// The state each Client shares. The transport and host are fixed at New; version, negotiated and
// serverAPI can change after that and are read and written only under mu.
struct Client::Impl {
  std::shared_ptr<detail::Transport> t;
  std::string host;
  mutable std::mutex mu;
  std::string version;
  // True when the caller fixed the API version; negotiation then leaves version alone.
  bool manual = false;
  // Set only after a successful ping, so a failed negotiation is tried again on the next call.
  bool negotiated = false;
  std::string serverAPI;  // the engine's API version, once known

  // Copies version under the lock, because NegotiateAPIVersion may change it on another thread.
  // With version "1.41", "/info" becomes "/v1.41/info".
  std::string path(const std::string& p) const {
    std::lock_guard lock(mu);
    return "/v" + version + p;
  }

  // Sends the request; an answer of 400 and up becomes the engine's error.
  Result<std::unique_ptr<Response>> send(const Context& ctx, Request req) {
    // Status 304 is treated as a failure here as well; callers that expect it, such as
    // ContainerStart, get NotModified and decide what it means.
    auto r = t->Do(ctx, req);
    if (!r) return Fail(r.error());
    int status = (*r)->Status();
    // The error body is read in full so that apiError can take the engine's message from it; if
    // that read fails, its error is returned in place of the API error.
    if (status >= 400 || status == 304) {
      auto body = (*r)->ReadAll();
      if (!body) return Fail(body.error());
      return Fail(apiError(status, *body));
    }
    return r;
  }

  // Reads the whole answer body into memory, so it suits small JSON answers and not streams.
  Result<std::string> text(const Context& ctx, Request req) {
    auto r = send(ctx, std::move(req));
    if (!r) return Fail(r.error());
    return (*r)->ReadAll();
  }

  // Failures at each step (transport, status, read, parse) pass through unchanged to the caller.
  Result<json> call(const Context& ctx, Request req, const char* what) {
    auto body = text(ctx, std::move(req));
    if (!body) return Fail(body.error());
    return parse(*body, what);
  }

  // The body is read and dropped; only success or the first error is returned.
  Error noBody(const Context& ctx, Request req) {
    auto body = text(ctx, std::move(req));
    return body ? Error() : body.error();
  }

  // The target is the versioned path followed by the query, e.g.
  // "/v1.41/containers/x/start?name=y".
  Request req(std::string method, const std::string& p, const Query& q = {}) const {
    Request r;
    r.method = std::move(method);
    r.target = path(p) + q.str();
    return r;
  }
  // dumps replaces invalid UTF-8 in caller strings, so a bad byte does not throw while the body is
  // built.
  Request jsonReq(std::string method, const std::string& p, const json& body, const Query& q = {}) const {
    Request r = req(std::move(method), p, q);
    r.contentType = "application/json";
    r.body = dumps(body);
    r.hasBody = true;
    return r;
  }

  // Asks the transport for a connection upgrade; send has already turned 304 and any status from
  // 400 up into errors.
  Result<std::unique_ptr<HijackedConn>> hijack(const Context& ctx, Request r) {
    r.upgrade = true;
    auto resp = send(ctx, std::move(r));
    if (!resp) return Fail(resp.error());
    int status = (*resp)->Status();
    // Only 101 (upgraded) and 200 are accepted as stream answers; any other success status fails
    // here before detail::Hijack is called.
    if (status != 101 && status != 200)
      return Fail(Error::New("unexpected answer to a stream request: status " + std::to_string(status)));
    return detail::Hijack(std::move(*resp));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// Fails only when the transport cannot be created; no request is sent here.
Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto t = detail::Transport::New(options);
  if (!t) return Fail(t.error());
  auto impl = std::make_unique<Impl>();
  impl->t = std::move(*t);
  impl->host = options.Host.empty() ? std::string(kDefaultHost) : options.Host;
  // A version given by the caller pins the client, so NegotiateAPIVersion never changes it.
  impl->manual = !options.APIVersion.empty();
  impl->version = impl->manual ? options.APIVersion : std::string(kDefaultAPIVersion);
  // Accepts "v1.41" as well as "1.41"; the stored version never has the "v", because path() adds
  // it.
  if (impl->version.starts_with("v")) impl->version.erase(0, 1);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Calls the transport's CloseIdle; the Client can still be used after it.
void Client::Close() { impl_->t->CloseIdle(); }

std::string Client::ClientVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

// Returns the host without locking, because host is set only in New.
const std::string& Client::DaemonHost() const { return impl_->host; }

// Lowers the client's version to the engine's when the engine is older. Example: client "1.43",
// engine "1.41" gives versionLess("1.41","1.43") true, so paths use "/v1.41". A newer engine
// leaves the client's version as it is.
void Client::NegotiateAPIVersion(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    // Checks under the lock, then releases it for the ping, so two threads can both ping; both
    // then take the same minimum.
    if (impl_->manual || impl_->negotiated) return;
  }
  auto ping = Ping(ctx);
  // Errors are dropped; negotiated stays false, so a later call tries again.
  if (!ping) return;
  std::lock_guard lock(impl_->mu);
  // An engine that sends no API-Version header is taken to be "1.24" for the comparison, but that
  // guess is not stored in serverAPI.
  std::string server = ping->APIVersion.empty() ? "1.24" : ping->APIVersion;
  if (versionLess(server, impl_->version)) impl_->version = server;
  if (!ping->APIVersion.empty()) impl_->serverAPI = ping->APIVersion;
  impl_->negotiated = true;
}

// Returns the cached version from a ping or an earlier call; otherwise it asks /version and caches
// a non-empty answer.
Result<std::string> Client::ServerAPIVersion(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->serverAPI.empty()) return impl_->serverAPI;
  }
  auto v = ServerVersion(ctx);
  if (!v) return Fail(v.error());
  std::lock_guard lock(impl_->mu);
  if (!v->APIVersion.empty()) impl_->serverAPI = v->APIVersion;
  return v->APIVersion;
}

// Targets "/_ping" directly, without the version prefix, and skips Impl::send, so it works before
// the version is known.
Result<PingResult> Client::Ping(const Context& ctx) {
  Request r;
  r.target = "/_ping";
  // The headers are read before the body, so a failed ping still has no effect until the status is
  // checked below.
  auto resp = impl_->t->Do(ctx, r);
  if (!resp) return Fail(resp.error());
  PingResult p;
  p.APIVersion = (*resp)->Header("API-Version");
  p.OSType = (*resp)->Header("OSType");
  p.Experimental = (*resp)->Header("Docker-Experimental") == "true";
  p.BuilderVersion = (*resp)->Header("Builder-Version");
  // Only statuses from 400 up fail here; unlike send, a 304 counts as success.
  int status = (*resp)->Status();
  auto body = (*resp)->ReadAll();
  if (!body) return Fail(body.error());
  if (status >= 400) return Fail(apiError(status, *body));
  return p;
}

Result<VersionInfo> Client::ServerVersion(const Context& ctx) {
  auto body = impl_->text(ctx, impl_->req("GET", "/version"));
  if (!body) return Fail(body.error());
  auto j = parse(*body, "version");
  if (!j) return Fail(j.error());
  // The last field keeps the raw answer body, so callers can read fields that are not parsed here.
  return VersionInfo{S(*j, "Version"),
                     S(*j, "ApiVersion"),
                     S(*j, "MinAPIVersion"),
                     S(*j, "Os"),
                     S(*j, "Arch"),
                     S(*j, "KernelVersion"),
                     *body};
}

Result<SystemInfo> Client::Info(const Context& ctx) {
  auto body = impl_->text(ctx, impl_->req("GET", "/info"));
  if (!body) return Fail(body.error());
  auto j = parse(*body, "info");
  if (!j) return Fail(j.error());
  SystemInfo i;
  i.ID = S(*j, "ID");
  i.Name = S(*j, "Name");
  i.ServerVersion = S(*j, "ServerVersion");
  i.OSType = S(*j, "OSType");
  i.OperatingSystem = S(*j, "OperatingSystem");
  i.Architecture = S(*j, "Architecture");
  i.KernelVersion = S(*j, "KernelVersion");
  i.NCPU = I(*j, "NCPU");
  i.MemTotal = I(*j, "MemTotal");
  i.JSON = std::move(*body);
  return i;
}

Result<ImageInspect> Client::ImageInspectWithRaw(const Context& ctx, const std::string& name) {
  // An empty name fails with NotFound without sending a request, since the path would otherwise
  // become "/images//json".
  if (name.empty()) return Fail(Error::New(NotFound, "Error: No such image: "));
  auto body = impl_->text(ctx, impl_->req("GET", "/images/" + EscapePath(name) + "/json"));
  if (!body) return Fail(body.error());
  auto j = parse(*body, "image inspect");
  if (!j) return Fail(j.error());
  ImageInspect im;
  im.ID = S(*j, "Id");
  im.RepoTags = SV(*j, "RepoTags");
  im.RepoDigests = SV(*j, "RepoDigests");
  im.Os = S(*j, "Os");
  im.Architecture = S(*j, "Architecture");
  im.Variant = S(*j, "Variant");
  const json& cfg = O(*j, "Config");
  im.Env = SV(cfg, "Env");
  im.Entrypoint = SV(cfg, "Entrypoint");
  im.Cmd = SV(cfg, "Cmd");
  im.WorkingDir = S(cfg, "WorkingDir");
  im.User = S(cfg, "User");
  im.JSON = std::move(*body);
  return im;
}

namespace {

// The name to send for a reference: the short form, unless the engine would
// read that as a name on another registry ("docker.io/evil.example/x" is
// "evil.example/x" for short, which names the registry evil.example); then
// the fully qualified name, so that the credentials sent along go to the
// registry they belong to.
std::string engineName(const Reference& named) {
  // Parses the short form again and keeps it only when it still names the same registry; otherwise
  // the full name is sent.
  std::string familiar = named.FamiliarName();
  auto again = ParseNormalizedNamed(familiar);
  if (again && again->Domain == named.Domain) return familiar;
  return named.Name();
}

}  // namespace

Result<std::unique_ptr<ReadCloser>> Client::ImagePull(const Context& ctx, const std::string& ref,
                                                      const ImagePullOptions& options) {
  auto named = ParseNormalizedNamed(ref);
  if (!named) return Fail(named.error());
  Query q;
  q.add("fromImage", engineName(*named));
  // A digest wins over a tag, and a name with neither pulls "latest". With All, no tag is sent,
  // which lets the engine fetch every tag.
  if (!options.All) q.add("tag", !named->Digest.empty() ? named->Digest : named->Tag.empty() ? "latest" : named->Tag);
  if (!options.Platform.empty()) q.add("platform", options.Platform);
  Request r = impl_->req("POST", "/images/create", q);
  // The auth header is added only when given.
  if (!options.RegistryAuth.empty()) r.headers.emplace_back("X-Registry-Auth", options.RegistryAuth);
  auto resp = impl_->send(ctx, std::move(r));
  if (!resp) return Fail(resp.error());
  return detail::BodyStream(std::move(*resp));
}

// Always sends X-Registry-Auth; with no auth given, the encoding of an empty AuthConfig is sent
// instead.
Result<std::unique_ptr<ReadCloser>> Client::ImagePush(const Context& ctx, const std::string& ref,
                                                      const std::string& registryAuth) {
  auto named = ParseNormalizedNamed(ref);
  if (!named) return Fail(named.error());
  Query q;
  if (!named->Tag.empty()) q.add("tag", named->Tag);
  Request r = impl_->req("POST", "/images/" + EscapePath(engineName(*named)) + "/push", q);
  // The tag travels in the query and not in the path; the path carries the escaped name only.
  r.headers.emplace_back("X-Registry-Auth", registryAuth.empty() ? EncodeAuthConfig({}) : registryAuth);
  auto resp = impl_->send(ctx, std::move(r));
  if (!resp) return Fail(resp.error());
  return detail::BodyStream(std::move(*resp));
}

// Parses the target reference; the source is passed through as given, only path-escaped.
Error Client::ImageTag(const Context& ctx, const std::string& source, const std::string& target) {
  auto named = ParseNormalizedNamed(target);
  if (!named) return named.error();
  // Digest references cannot name a tag, so they are rejected before any request is sent.
  if (!named->Digest.empty()) return Error::New("refusing to create a tag with a digest reference");
  Query q;
  // The repo uses the familiar form; a target without a tag gets "latest".
  q.add("repo", named->FamiliarName()).add("tag", named->Tag.empty() ? "latest" : named->Tag);
  return impl_->noBody(ctx, impl_->req("POST", "/images/" + EscapePath(source) + "/tag", q));
}

// Streams buildContext as the tar body and returns the engine's progress stream.
Result<std::unique_ptr<ReadCloser>> Client::ImageBuild(const Context& ctx, Reader& buildContext,
                                                       const ImageBuildOptions& o) {
  Query q;
  for (const auto& t : o.Tags) q.add("t", t);
  if (!o.Dockerfile.empty()) q.add("dockerfile", o.Dockerfile);
  if (!o.Platform.empty()) q.add("platform", o.Platform);
  if (!o.Target.empty()) q.add("target", o.Target);
  // rm is always sent, as "0" or "1", so that Remove=false actually turns off the engine's own
  // default; the other flags are sent only when true.
  q.add("rm", o.Remove ? "1" : "0");
  q.flag("forcerm", o.ForceRemove).flag("pull", o.PullParent).flag("nocache", o.NoCache);
  // Build args and labels are sent as JSON objects encoded into single query values.
  if (!o.BuildArgs.empty()) q.add("buildargs", dumps(json(o.BuildArgs)));
  if (!o.Labels.empty()) q.add("labels", dumps(json(o.Labels)));
  Request r = impl_->req("POST", "/build", q);
  r.contentType = "application/x-tar";
  // The request holds a pointer to the reader, so the reader must stay alive until send returns.
  r.bodyStream = &buildContext;
  if (!o.RegistryConfig.empty()) r.headers.emplace_back("X-Registry-Config", o.RegistryConfig);
  auto resp = impl_->send(ctx, std::move(r));
  if (!resp) return Fail(resp.error());
  return detail::BodyStream(std::move(*resp));
}

// A non-array answer yields an empty list rather than an error.
Result<std::vector<ImageDeleteItem>> Client::ImageRemove(const Context& ctx, const std::string& name, bool force,
                                                         bool pruneChildren) {
  Query q;
  q.flag("force", force);
  // The query says what not to do: noprune=1 is sent only when pruning is off.
  if (!pruneChildren) q.add("noprune", "1");
  auto j = impl_->call(ctx, impl_->req("DELETE", "/images/" + EscapePath(name), q), "image remove");
  if (!j) return Fail(j.error());
  std::vector<ImageDeleteItem> items;
  if (j->is_array())
    for (const auto& e : *j) items.push_back({S(e, "Untagged"), S(e, "Deleted")});
  return items;
}

// Summaries keep only id, tags, creation time and size; fields that are missing come back as empty
// or 0.
Result<std::vector<ImageSummary>> Client::ImageList(const Context& ctx, const Filters& filters, bool all) {
  Query q;
  q.filters(filters).flag("all", all);
  auto j = impl_->call(ctx, impl_->req("GET", "/images/json", q), "image list");
  if (!j) return Fail(j.error());
  std::vector<ImageSummary> out;
  if (j->is_array())
    for (const auto& e : *j) out.push_back({S(e, "Id"), SV(e, "RepoTags"), I(e, "Created"), I(e, "Size")});
  return out;
}

// configJSON is sent exactly as given; an empty one becomes "{}".
Result<ContainerCreateResult> Client::ContainerCreate(const Context& ctx, const std::string& configJSON,
                                                      const std::string& name, const std::string& platform) {
  Query q;
  if (!name.empty()) q.add("name", name);
  if (!platform.empty()) q.add("platform", platform);
  Request r = impl_->req("POST", "/containers/create", q);
  r.contentType = "application/json";
  r.body = configJSON.empty() ? "{}" : configJSON;
  r.hasBody = true;
  auto j = impl_->call(ctx, std::move(r), "container create");
  if (!j) return Fail(j.error());
  return ContainerCreateResult{S(*j, "Id"), SV(*j, "Warnings")};
}

// Starts the container and returns only its error.
Error Client::ContainerStart(const Context& ctx, const std::string& id) {
  Error err = impl_->noBody(ctx, impl_->req("POST", "/containers/" + EscapePath(id) + "/start"));
  // The engine's 304 means the container is running already, so it counts as success; any other
  // error is returned.
  if (Is(err, NotModified)) return {};  // started already
  return err;
}

// Each option becomes a query flag only when it is true.
Result<std::unique_ptr<HijackedConn>> Client::ContainerAttach(const Context& ctx, const std::string& id,
                                                              const AttachOptions& o) {
  Query q;
  q.flag("stream", o.Stream)
      .flag("stdin", o.Stdin)
      .flag("stdout", o.Stdout)
      .flag("stderr", o.Stderr)
      .flag("logs", o.Logs);
  return impl_->hijack(ctx, impl_->req("POST", "/containers/" + EscapePath(id) + "/attach", q));
}

// Blocks until the engine answers, which may be when the container stops. A missing "Error" object
// leaves the message empty through O's null.
Result<WaitResult> Client::ContainerWait(const Context& ctx, const std::string& id, const std::string& condition) {
  Query q;
  if (!condition.empty()) q.add("condition", condition);
  auto j = impl_->call(ctx, impl_->req("POST", "/containers/" + EscapePath(id) + "/wait", q), "container wait");
  if (!j) return Fail(j.error());
  return WaitResult{I(*j, "StatusCode"), S(O(*j, "Error"), "Message")};
}

// Returns once the engine has sent its status, leaving the body open. The caller can do other
// work, such as starting the container, and read the result later with ContainerWaitResult.
Result<std::unique_ptr<ReadCloser>> Client::ContainerWaitRegister(const Context& ctx, const std::string& id,
                                                                  const std::string& condition) {
  Query q;
  if (!condition.empty()) q.add("condition", condition);
  auto resp = impl_->send(ctx, impl_->req("POST", "/containers/" + EscapePath(id) + "/wait", q));
  if (!resp) return Fail(resp.error());
  return detail::BodyStream(std::move(*resp));
}

// Reads the whole answer in 4096-byte chunks, then parses it like ContainerWait does.
Result<WaitResult> Client::ContainerWaitResult(ReadCloser& answer) {
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = answer.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    // A zero-byte read marks the end of the answer; any read error ends the loop with that error.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto j = parse(body, "container wait");
  if (!j) return Fail(j.error());
  return WaitResult{I(*j, "StatusCode"), S(O(*j, "Error"), "Message")};
}

// State and Config come from nested objects; if either is missing, its fields stay empty or false,
// and the raw body is kept in JSON.
Result<ContainerInspect> Client::ContainerInspectWithRaw(const Context& ctx, const std::string& id) {
  auto body = impl_->text(ctx, impl_->req("GET", "/containers/" + EscapePath(id) + "/json"));
  if (!body) return Fail(body.error());
  auto j = parse(*body, "container inspect");
  if (!j) return Fail(j.error());
  ContainerInspect c;
  c.ID = S(*j, "Id");
  c.Name = S(*j, "Name");
  c.Image = S(*j, "Image");
  const json& st = O(*j, "State");
  c.State =
      ContainerState{S(st, "Status"), B(st, "Running"), B(st, "Paused"),   B(st, "Restarting"), B(st, "OOMKilled"),
                     B(st, "Dead"),   I(st, "Pid"),     I(st, "ExitCode"), S(st, "Error")};
  const json& cfg = O(*j, "Config");
  c.Env = SV(cfg, "Env");
  c.WorkingDir = S(cfg, "WorkingDir");
  c.User = S(cfg, "User");
  c.Tty = B(cfg, "Tty");
  c.JSON = std::move(*body);
  return c;
}

// The order of flag and filters only changes the order of query parameters.
Result<std::vector<ContainerSummary>> Client::ContainerList(const Context& ctx, const Filters& filters, bool all) {
  Query q;
  q.flag("all", all).filters(filters);
  auto j = impl_->call(ctx, impl_->req("GET", "/containers/json", q), "container list");
  if (!j) return Fail(j.error());
  std::vector<ContainerSummary> out;
  if (j->is_array())
    for (const auto& e : *j)
      out.push_back({S(e, "Id"), SV(e, "Names"), S(e, "Image"), S(e, "State"), S(e, "Status"), SM(e, "Labels")});
  return out;
}

Error Client::ContainerRemove(const Context& ctx, const std::string& id, bool force, bool removeVolumes) {
  Query q;
  q.flag("force", force).flag("v", removeVolumes);
  return impl_->noBody(ctx, impl_->req("DELETE", "/containers/" + EscapePath(id), q));
}

// Every field is sent, including empty strings and false values.
Result<std::string> Client::ContainerExecCreate(const Context& ctx, const std::string& container, const ExecConfig& c) {
  json body = {{"User", c.User},
               {"Privileged", c.Privileged},
               {"Tty", c.Tty},
               {"AttachStdin", c.AttachStdin},
               {"AttachStdout", c.AttachStdout},
               {"AttachStderr", c.AttachStderr},
               {"Env", c.Env},
               {"WorkingDir", c.WorkingDir},
               {"Cmd", c.Cmd}};
  auto j =
      impl_->call(ctx, impl_->jsonReq("POST", "/containers/" + EscapePath(container) + "/exec", body), "exec create");
  if (!j) return Fail(j.error());
  std::string id = S(*j, "Id");
  // A success answer without an id is treated as an error, so callers never get an empty exec id.
  if (id.empty()) return Fail(Error::New("exec create: the engine gave no id"));
  return id;
}

// Starts the exec attached (Detach false) and returns the raw connection; Tty should match the
// setting used at create.
Result<std::unique_ptr<HijackedConn>> Client::ContainerExecAttach(const Context& ctx, const std::string& execID,
                                                                  bool tty) {
  json body = {{"Detach", false}, {"Tty", tty}};
  return impl_->hijack(ctx, impl_->jsonReq("POST", "/exec/" + EscapePath(execID) + "/start", body));
}

// Exit code and pid are 0 when absent, e.g. while the exec is still running.
Result<ExecInspect> Client::ContainerExecInspect(const Context& ctx, const std::string& execID) {
  auto j = impl_->call(ctx, impl_->req("GET", "/exec/" + EscapePath(execID) + "/json"), "exec inspect");
  if (!j) return Fail(j.error());
  return ExecInspect{S(*j, "ID"), S(*j, "ContainerID"), B(*j, "Running"), I(*j, "ExitCode"), I(*j, "Pid")};
}

// Streams tar into dstPath inside the container.
Error Client::CopyToContainer(const Context& ctx, const std::string& id, const std::string& dstPath, Reader& tar,
                              const CopyToContainerOptions& o) {
  Query q;
  q.add("path", dstPath);
  // Replacing a directory with a non-directory is refused unless the caller allows it.
  if (!o.AllowOverwriteDirWithFile) q.add("noOverwriteDirNonDir", "true");
  if (o.CopyUIDGID) q.add("copyUIDGID", "true");
  Request r = impl_->req("PUT", "/containers/" + EscapePath(id) + "/archive", q);
  r.contentType = "application/x-tar";
  r.bodyStream = &tar;
  return impl_->noBody(ctx, std::move(r));
}

// Returns the archive stream along with the path's stat, taken from a response header.
Result<std::pair<std::unique_ptr<ReadCloser>, PathStat>> Client::CopyFromContainer(const Context& ctx,
                                                                                   const std::string& id,
                                                                                   const std::string& srcPath) {
  Query q;
  q.add("path", srcPath);
  auto resp = impl_->send(ctx, impl_->req("GET", "/containers/" + EscapePath(id) + "/archive", q));
  if (!resp) return Fail(resp.error());
  PathStat st;
  // The stat header holds base64-encoded JSON; when it is missing, fails to decode or is not valid
  // JSON, st stays default and the call still succeeds.
  if (std::string h = (*resp)->Header("X-Docker-Container-Path-Stat"); !h.empty()) {
    if (auto dec = Base64Decode(h)) {
      json j = json::parse(*dec, nullptr, false);
      st.Name = S(j, "name");
      st.Size = I(j, "size");
      st.Mode = static_cast<uint32_t>(I(j, "mode"));
      st.Mtime = S(j, "mtime");
      st.LinkTarget = S(j, "linkTarget");
    }
  }
  return std::pair{detail::BodyStream(std::move(*resp)), st};
}

namespace {

// raw is stored as given; the Containers map goes from container id to endpoint name.
NetworkSummary network(const json& e, std::string raw) {
  NetworkSummary n{S(e, "Id"), S(e, "Name"), S(e, "Driver"), S(e, "Scope"), B(e, "Internal"), {}, std::move(raw)};
  const json& cs = O(e, "Containers");
  if (cs.is_object())
    for (auto& [id, ep] : cs.items()) n.Containers[id] = S(ep, "Name");
  return n;
}

}  // namespace

Result<std::vector<NetworkSummary>> Client::NetworkList(const Context& ctx, const Filters& filters) {
  Query q;
  q.filters(filters);
  auto j = impl_->call(ctx, impl_->req("GET", "/networks", q), "network list");
  if (!j) return Fail(j.error());
  std::vector<NetworkSummary> out;
  // The raw text of each entry is re-encoded from its parsed element, so spacing and key order may
  // differ from what the engine sent.
  if (j->is_array())
    for (const auto& e : *j) out.push_back(network(e, dumps(e)));
  return out;
}

// Boolean options are always sent; driver, scope, labels and options only when non-empty.
Result<NetworkCreateResult> Client::NetworkCreate(const Context& ctx, const std::string& name,
                                                  const NetworkCreateOptions& o) {
  json body = {{"Name", name},
               {"CheckDuplicate", o.CheckDuplicate},
               {"Internal", o.Internal},
               {"Attachable", o.Attachable},
               {"EnableIPv6", o.EnableIPv6}};
  if (!o.Driver.empty()) body["Driver"] = o.Driver;
  if (!o.Scope.empty()) body["Scope"] = o.Scope;
  if (!o.Labels.empty()) body["Labels"] = o.Labels;
  if (!o.Options.empty()) body["Options"] = o.Options;
  auto j = impl_->call(ctx, impl_->jsonReq("POST", "/networks/create", body), "network create");
  if (!j) return Fail(j.error());
  return NetworkCreateResult{S(*j, "Id"), S(*j, "Warning")};
}

Result<NetworkSummary> Client::NetworkInspect(const Context& ctx, const std::string& id) {
  auto body = impl_->text(ctx, impl_->req("GET", "/networks/" + EscapePath(id)));
  if (!body) return Fail(body.error());
  auto j = parse(*body, "network inspect");
  if (!j) return Fail(j.error());
  // Here raw is the engine's original body, not a re-encoding.
  return network(*j, std::move(*body));
}

// Only the aliases of settings are sent in EndpointConfig.
Error Client::NetworkConnect(const Context& ctx, const std::string& net, const std::string& container,
                             const EndpointSettings& settings) {
  json body = {{"Container", container}, {"EndpointConfig", {{"Aliases", settings.Aliases}}}};
  return impl_->noBody(ctx, impl_->jsonReq("POST", "/networks/" + EscapePath(net) + "/connect", body));
}

Error Client::NetworkRemove(const Context& ctx, const std::string& id) {
  return impl_->noBody(ctx, impl_->req("DELETE", "/networks/" + EscapePath(id)));
}

// The engine answers with an object that holds a "Volumes" array; a null or missing array gives an
// empty list.
Result<std::vector<VolumeSummary>> Client::VolumeList(const Context& ctx, const Filters& filters) {
  Query q;
  q.filters(filters);
  auto j = impl_->call(ctx, impl_->req("GET", "/volumes", q), "volume list");
  if (!j) return Fail(j.error());
  std::vector<VolumeSummary> out;
  const json& vs = O(*j, "Volumes");
  if (vs.is_array())
    for (const auto& v : vs)
      out.push_back({S(v, "Name"), S(v, "Driver"), S(v, "Mountpoint"), S(v, "Scope"), SM(v, "Labels")});
  return out;
}

// force is sent as "1" only when set.
Error Client::VolumeRemove(const Context& ctx, const std::string& name, bool force) {
  Query q;
  q.flag("force", force);
  return impl_->noBody(ctx, impl_->req("DELETE", "/volumes/" + EscapePath(name), q));
}

}  // namespace vellicor::support::docker
