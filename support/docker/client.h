// A client of the Docker Engine API: unix socket, TCP, TLS and SSH
// (`ssh ... docker system dial-stdio`) transports, API version negotiation,
// JSON answers, streamed answers and tar bodies, and hijacked attach and
// exec streams. Every call runs under a context; ending the context ends
// every step of the call, from connecting (name lookup, connect, TLS
// handshake) to reading the answer, and closes the connection it uses.
//
// Threads: one Client may be shared and called from any number of threads
// at once; each call uses a connection of its own. A HijackedConn belongs
// to one caller: one thread reads it while, when FullDuplex() says so,
// another writes to it; Close and the destructor come after both are done.
//
// Bodies the caller composes (container create settings) and answers this
// header has no record for travel as JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::support::docker {

// The API version this client speaks when nothing else is agreed.
inline constexpr std::string_view kDefaultAPIVersion = "1.41";
inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// Kinds of engine answers (by HTTP status) and of transport failures.
extern const ErrorKind NotFound;          // 404
extern const ErrorKind Conflict;          // 409
extern const ErrorKind Unauthorized;      // 401
extern const ErrorKind InvalidParameter;  // 400
extern const ErrorKind NotModified;       // 304
extern const ErrorKind ConnectionFailed;  // the engine could not be reached
bool IsErrNotFound(const Error& err);
bool IsErrConnectionFailed(const Error& err);

// The payload of an engine's error answer: "Error response from daemon: %s".
struct APIError {
  int StatusCode = 0;
  std::string Message{};
};

struct ClientOptions {
  // "unix:///path", "tcp://host:port", "http://...", "https://..." or
  // "ssh://[user@]host[:port]"; empty means kDefaultHost.
  std::string Host{};
  // A fixed API version; empty means kDefaultAPIVersion, open to
  // negotiation.
  std::string APIVersion{};
  // TLS for tcp hosts. The server's certificate is always verified: against
  // CertPath/ca.pem when it exists, else the system's roots.
  bool TLS = false;
  std::string CertPath{};  // holds ca.pem, cert.pem, key.pem
};

// DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY.
ClientOptions OptionsFromEnv();

// A byte stream from the engine that must be closed.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// A hijacked connection: the raw stream of an attach or exec start. Read
// gives the (framed, unless a TTY is used) output and 0 only when the
// engine ended the stream; a reset connection, or one cut because the
// call's context ended, is an error. Write feeds standard input;
// CloseWrite ends standard input. Read on one thread and Write on another
// only when FullDuplex() is true.
class HijackedConn : public ReadCloser, public Writer {
 public:
  virtual Error CloseWrite() = 0;
  // The Content-Type of the upgrade answer
  // ("application/vnd.docker.multiplexed-stream" when framed).
  virtual std::string MediaType() const = 0;
  // Whether a write may run while another thread reads: true for unix
  // sockets, plain TCP and SSH, false over TLS, whose one session state
  // serves both directions.
  virtual bool FullDuplex() const = 0;
};

// Copies a framed stream (8-byte headers: stream number, three zero bytes,
// big-endian length) to the writers of stream 1 and 2 until its end.
// Null writers discard. Returns the bytes written. A stream that ends
// inside a header or a frame is an error (the output was cut).
Result<int64_t> StdCopy(Writer* stdoutW, Writer* stderrW, Reader& src);

struct PingResult {
  std::string APIVersion{};  // header API-Version
  std::string OSType{};      // header OSType
  bool Experimental = false;
  std::string BuilderVersion{};
};

struct VersionInfo {
  std::string Version{}, APIVersion{}, MinAPIVersion{}, Os{}, Arch{}, KernelVersion{};
  std::string JSON{};  // the whole answer
};

struct SystemInfo {
  std::string ID{}, Name{}, ServerVersion{}, OSType{}, OperatingSystem{}, Architecture{}, KernelVersion{};
  int64_t NCPU = 0;
  int64_t MemTotal = 0;
  std::string JSON{};
};

struct ImageInspect {
  std::string ID{};
  std::vector<std::string> RepoTags{};
  std::vector<std::string> RepoDigests{};
  std::string Os{}, Architecture{}, Variant{};
  std::vector<std::string> Env{};         // Config.Env
  std::vector<std::string> Entrypoint{};  // Config.Entrypoint
  std::vector<std::string> Cmd{};         // Config.Cmd
  std::string WorkingDir{};               // Config.WorkingDir
  std::string User{};                     // Config.User
  std::string JSON{};
};

struct ImageSummary {
  std::string ID{};
  std::vector<std::string> RepoTags{};
  int64_t Created = 0;
  int64_t Size = 0;
};

// Name → values, as the engine's "filters" parameter takes them.
using Filters = std::map<std::string, std::vector<std::string>>;

struct ImagePullOptions {
  bool All = false;
  std::string RegistryAuth{};  // X-Registry-Auth: EncodeAuthConfig's result
  std::string Platform{};
};

struct ImageBuildOptions {
  std::vector<std::string> Tags{};
  std::string Dockerfile{};  // path inside the context
  std::string Platform{};
  bool Remove = true;
  bool ForceRemove = false;
  bool PullParent = false;
  bool NoCache = false;
  std::map<std::string, std::string> BuildArgs{};
  std::map<std::string, std::string> Labels{};
  std::string Target{};
  // X-Registry-Config: base64url of a JSON map registry -> credentials.
  std::string RegistryConfig{};
};

struct ImageDeleteItem {
  std::string Untagged{}, Deleted{};
};

struct ContainerCreateResult {
  std::string ID{};
  std::vector<std::string> Warnings{};
};

struct ContainerSummary {
  std::string ID{};
  std::vector<std::string> Names{};  // with the leading "/"
  std::string Image{}, State{}, Status{};
  std::map<std::string, std::string> Labels{};
};

struct ContainerState {
  std::string Status{};
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Error{};
};

struct ContainerInspect {
  std::string ID{}, Name{}, Image{};
  ContainerState State;
  std::vector<std::string> Env{};  // Config.Env
  std::string WorkingDir{};        // Config.WorkingDir
  std::string User{};              // Config.User
  bool Tty = false;                // Config.Tty
  std::string JSON{};
};

struct AttachOptions {
  bool Stream = true;
  bool Stdin = false;
  bool Stdout = true;
  bool Stderr = true;
  bool Logs = false;
};

struct WaitResult {
  int64_t StatusCode = 0;
  std::string Error{};
};

struct ExecConfig {
  std::string User{};
  bool Privileged = false;
  bool Tty = false;
  bool AttachStdin = false;
  bool AttachStdout = true;
  bool AttachStderr = true;
  std::vector<std::string> Env{};
  std::string WorkingDir{};
  std::vector<std::string> Cmd{};
};

struct ExecInspect {
  std::string ID{}, ContainerID{};
  bool Running = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;
  bool CopyUIDGID = false;
};

struct PathStat {
  std::string Name{};
  int64_t Size = 0;
  uint32_t Mode = 0;  // Go's os.FileMode bits
  std::string Mtime{};
  std::string LinkTarget{};
};

struct NetworkSummary {
  std::string ID{}, Name{}, Driver{}, Scope{};
  bool Internal = false;
  // Attached containers: container id -> endpoint name (only from inspect).
  std::map<std::string, std::string> Containers{};
  std::string JSON{};
};

struct NetworkCreateOptions {
  std::string Driver{};
  std::string Scope{};
  bool CheckDuplicate = false;
  bool Internal = false;
  bool Attachable = false;
  bool EnableIPv6 = false;
  std::map<std::string, std::string> Labels{};
  std::map<std::string, std::string> Options{};
};

struct NetworkCreateResult {
  std::string ID{};
  std::string Warning{};
};

struct EndpointSettings {
  std::vector<std::string> Aliases{};
};

struct VolumeSummary {
  std::string Name{}, Driver{}, Mountpoint{}, Scope{};
  std::map<std::string, std::string> Labels{};
};

class Client {
 public:
  // Builds a client; contacts nothing. Errors: an unusable host address,
  // unreadable TLS material.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  static Result<std::shared_ptr<Client>> FromEnv() { return New(OptionsFromEnv()); }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Drops idle connections; calls made after it open new ones.
  void Close();

  // The version in use (after negotiation) and the host address.
  std::string ClientVersion() const;
  const std::string& DaemonHost() const;

  // Asks /_ping once and lowers the version to the engine's when the
  // engine's is older (an engine that names none gets 1.24). Does nothing
  // with a fixed version or once negotiated; a failed ping changes nothing.
  void NegotiateAPIVersion(const Context& ctx);

  Result<PingResult> Ping(const Context& ctx);
  Result<VersionInfo> ServerVersion(const Context& ctx);
  // The engine's own API version, asked once per client: the version the
  // negotiation's ping named, else that of /version. A failed ask is not
  // kept; two callers asking at the same moment may both ask.
  Result<std::string> ServerAPIVersion(const Context& ctx);
  Result<SystemInfo> Info(const Context& ctx);

  // Images. A name may be a reference or an id.
  Result<ImageInspect> ImageInspectWithRaw(const Context& ctx, const std::string& name);
  // The JSON-lines progress stream of the pull.
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context& ctx, const std::string& ref,
                                                const ImagePullOptions& options);
  Result<std::unique_ptr<ReadCloser>> ImagePush(const Context& ctx, const std::string& ref,
                                                const std::string& registryAuth);
  Error ImageTag(const Context& ctx, const std::string& source, const std::string& target);
  // Sends the tar build context; gives the JSON-lines build stream.
  Result<std::unique_ptr<ReadCloser>> ImageBuild(const Context& ctx, Reader& buildContext,
                                                 const ImageBuildOptions& options);
  Result<std::vector<ImageDeleteItem>> ImageRemove(const Context& ctx, const std::string& name, bool force,
                                                   bool pruneChildren);
  Result<std::vector<ImageSummary>> ImageList(const Context& ctx, const Filters& filters = {}, bool all = false);

  // Containers. `configJSON` is the create body: the container settings
  // with "HostConfig" and "NetworkingConfig" inside.
  Result<ContainerCreateResult> ContainerCreate(const Context& ctx, const std::string& configJSON,
                                                const std::string& name = "", const std::string& platform = "");
  // A container that is running already is no error (the engine's 304).
  Error ContainerStart(const Context& ctx, const std::string& id);
  Result<std::unique_ptr<HijackedConn>> ContainerAttach(const Context& ctx, const std::string& id,
                                                        const AttachOptions& options);
  // Blocks until the condition ("not-running", "next-exit", "removed"; empty
  // is "not-running") holds.
  Result<WaitResult> ContainerWait(const Context& ctx, const std::string& id, const std::string& condition = "");
  // ContainerWait in two halves. The first returns once the engine has
  // registered the wait (engines of API 1.30 and later send the answer's
  // header at once), so that a container started afterwards cannot stop
  // unseen; ContainerWaitResult then reads the answer from its stream.
  Result<std::unique_ptr<ReadCloser>> ContainerWaitRegister(const Context& ctx, const std::string& id,
                                                            const std::string& condition = "");
  static Result<WaitResult> ContainerWaitResult(ReadCloser& answer);
  Result<ContainerInspect> ContainerInspectWithRaw(const Context& ctx, const std::string& id);
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx, const Filters& filters = {}, bool all = true);
  Error ContainerRemove(const Context& ctx, const std::string& id, bool force, bool removeVolumes);

  // Exec.
  Result<std::string> ContainerExecCreate(const Context& ctx, const std::string& container, const ExecConfig& config);
  Result<std::unique_ptr<HijackedConn>> ContainerExecAttach(const Context& ctx, const std::string& execID, bool tty);
  Result<ExecInspect> ContainerExecInspect(const Context& ctx, const std::string& execID);

  // Archives: a tar stream extracted into the directory dstPath, and a
  // path read out as a tar stream with its stat.
  Error CopyToContainer(const Context& ctx, const std::string& id, const std::string& dstPath, Reader& tar,
                        const CopyToContainerOptions& options = {});
  Result<std::pair<std::unique_ptr<ReadCloser>, PathStat>> CopyFromContainer(const Context& ctx, const std::string& id,
                                                                             const std::string& srcPath);

  // Networks.
  Result<std::vector<NetworkSummary>> NetworkList(const Context& ctx, const Filters& filters = {});
  Result<NetworkCreateResult> NetworkCreate(const Context& ctx, const std::string& name,
                                            const NetworkCreateOptions& options);
  Result<NetworkSummary> NetworkInspect(const Context& ctx, const std::string& id);
  Error NetworkConnect(const Context& ctx, const std::string& network, const std::string& container,
                       const EndpointSettings& settings = {});
  Error NetworkRemove(const Context& ctx, const std::string& id);

  // Volumes.
  Result<std::vector<VolumeSummary>> VolumeList(const Context& ctx, const Filters& filters = {});
  Error VolumeRemove(const Context& ctx, const std::string& name, bool force);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace vellicor::support::docker
