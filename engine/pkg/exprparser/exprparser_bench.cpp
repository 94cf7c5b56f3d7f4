// Parsing and evaluating typical conditions; items per second is
// evaluations per second.
#include <benchmark/benchmark.h>

#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/exprparser/parser.h"

namespace {

using vellicor::support::Value;
using namespace vellicor::exprparser;

// A github context shaped like that of a push event.
EvaluationEnvironment pushEnv() {
  EvaluationEnvironment env;
  Value::Array commits;
  for (int i = 0; i < 5; ++i) {
    commits.push_back(Value::Object{
        {"id", "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c"},
        {"message", "Fix the build <again> & again\n\nLonger description of commit " + std::to_string(i)},
        {"timestamp", "2024-05-01T12:00:00Z"},
        {"author", Value::Object{{"name", "Octo Cat"}, {"email", "octo@example.com"}, {"username", "octo"}}},
        {"added", Value::Array{"src/new.cpp"}},
        {"modified", Value::Array{"src/main.cpp", "CMakeLists.txt"}},
        {"removed", Value::Array{}},
    });
  }
  Value repo = Value::Object{
      {"id", 42},
      {"name", "runner"},
      {"full_name", "octo/runner"},
      {"private", false},
      {"fork", false},
      {"size", 1234},
      {"stargazers_count", 17},
      {"default_branch", "main"},
      {"html_url", "https://git.example.com/octo/runner"},
      {"owner", Value::Object{{"login", "octo"}, {"id", 1}, {"type", "User"}}},
  };
  Value event = Value::Object{
      {"ref", "refs/heads/main"},
      {"before", "0000000000000000000000000000000000000000"},
      {"after", "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c"},
      {"commits", std::move(commits)},
      {"head_commit", Value::Object{{"id", "1f2e3d4c"}, {"message", "Fix the build"}}},
      {"repository", repo},
      {"pusher", Value::Object{{"name", "octo"}, {"email", "octo@example.com"}}},
      {"sender", Value::Object{{"login", "octo"}, {"id", 1}}},
  };
  env.Github = Value::Object{
      {"event", std::move(event)},
      {"event_name", "push"},
      {"ref", "refs/heads/main"},
      {"ref_name", "main"},
      {"sha", "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c"},
      {"repository", "octo/runner"},
      {"repository_owner", "octo"},
      {"actor", "octo"},
      {"workflow", "CI"},
      {"run_id", "1234"},
      {"run_number", "56"},
      {"job", "build"},
      {"server_url", "https://git.example.com"},
      {"api_url", "https://git.example.com/api/v1"},
      {"workspace", "/workspace/octo/runner"},
  };
  env.Matrix = Value::Object{{"os", "ubuntu-22.04"}, {"node", 20}};
  env.Job = Value::Object{{"status", "success"}};
  return env;
}

void evaluate(benchmark::State& state, const char* expr, DefaultStatusCheck check) {
  EvaluationEnvironment env = pushEnv();
  auto interp = NewInterpeter(env, Config{.Context = "step"});
  for (auto _ : state) {
    auto v = interp->Evaluate(expr, check);
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Condition(benchmark::State& state) {
  evaluate(state, "github.event_name == 'push' && contains(matrix.os, 'ubuntu')", DefaultStatusCheckSuccess);
}
BENCHMARK(BM_Condition);

void BM_Format(benchmark::State& state) {
  evaluate(state, "${{ format('{0}-{1}-node{2}', github.repository, matrix.os, matrix.node) }}",
           DefaultStatusCheckNone);
}
BENCHMARK(BM_Format);

void BM_ToJSONGithub(benchmark::State& state) { evaluate(state, "toJSON(github)", DefaultStatusCheckNone); }
BENCHMARK(BM_ToJSONGithub);

void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = Parse("github.event_name == 'push' && contains(matrix.os, 'ubuntu')}}");
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly);

}  // namespace

BENCHMARK_MAIN();
