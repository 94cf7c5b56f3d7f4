// Round trips against the real engine, next to the docker command line
// doing the same: a ping, and exec create + start of `true`.
#include <benchmark/benchmark.h>

#include "support/docker/client.h"
#include "support/process/process.h"

namespace vellicor::support::docker {
namespace {

// Skips the benchmark and returns null when no client can be built from the environment or the
// engine does not answer a ping; otherwise negotiates the API version once so every later call in
// the run uses a version the engine accepts.
std::shared_ptr<Client> client(benchmark::State& state) {
  auto cli = Client::FromEnv();
  if (!cli || !(*cli)->Ping(Context::Background())) {
    state.SkipWithError("no Docker engine answers");
    return nullptr;
  }
  (*cli)->NegotiateAPIVersion(Context::Background());
  return *cli;
}

// Prepends "docker" as the argument vector's first element and looks the program up on PATH; a
// failed or nonzero run comes back as the Error.
Error dockerCli(std::vector<std::string> args) {
  process::Command cmd;
  cmd.Path = "docker";
  cmd.SearchPath = true;
  args.insert(args.begin(), "docker");
  cmd.Args = std::move(args);
  return process::Run(Context::Background(), cmd);
}

// A running container to exec in, removed at the end.
struct Sleeper {
  std::shared_ptr<Client> cli;
  std::string id;
  // id stays empty unless both the create and the start succeed, and callers test that emptiness
  // to skip.
  explicit Sleeper(std::shared_ptr<Client> c) : cli(std::move(c)) {
    auto r = cli->ContainerCreate(Context::Background(),
                                  R"({"Image":"vellicor-test/busybox:latest","Cmd":["sleep","600"]})");
    if (r && !cli->ContainerStart(Context::Background(), r->ID)) id = r->ID;
  }
  // Forced removal also stops the sleeping container and drops its anonymous volumes; a failure
  // here is ignored.
  ~Sleeper() {
    if (!id.empty()) (void)cli->ContainerRemove(Context::Background(), id, true, true);
  }
};

void BM_PingClient(benchmark::State& state) {
  auto cli = client(state);
  if (!cli) return;
  for (auto _ : state) {
    auto p = cli->Ping(Context::Background());
    if (!p) state.SkipWithError(p.error().Message().c_str());
  }
}
BENCHMARK(BM_PingClient)->Unit(benchmark::kMicrosecond);

// The command line has no bare ping: `docker version` pings and asks /version.
void BM_PingCommandLine(benchmark::State& state) {
  // The client is asked only so that both ping benchmarks skip alike when no engine answers.
  if (!client(state)) return;
  for (auto _ : state) {
    if (auto err = dockerCli({"version", "--format", "{{.Server.APIVersion}}"}))
      state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PingCommandLine)->Unit(benchmark::kMillisecond);

void BM_ExecTrueClient(benchmark::State& state) {
  auto cli = client(state);
  if (!cli) return;
  Sleeper s(cli);
  if (s.id.empty()) return state.SkipWithError("could not start a container (run scripts/docker-test-kit)");
  // One background context serves every iteration, so no call is ever cut by a deadline.
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto id = cli->ContainerExecCreate(ctx, s.id, {.Cmd = {"true"}});
    if (!id) return state.SkipWithError(id.error().Message().c_str());
    auto conn = cli->ContainerExecAttach(ctx, *id, false);
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    (void)StdCopy(nullptr, nullptr, **conn);
    auto ins = cli->ContainerExecInspect(ctx, *id);
    if (!ins || ins->ExitCode != 0) return state.SkipWithError("exec of true failed");
  }
}
BENCHMARK(BM_ExecTrueClient)->Unit(benchmark::kMillisecond);

void BM_ExecTrueCommandLine(benchmark::State& state) {
  auto cli = client(state);
  if (!cli) return;
  Sleeper s(cli);
  if (s.id.empty()) return state.SkipWithError("could not start a container (run scripts/docker-test-kit)");
  for (auto _ : state) {
    if (auto err = dockerCli({"exec", s.id, "true"})) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ExecTrueCommandLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::support::docker

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
