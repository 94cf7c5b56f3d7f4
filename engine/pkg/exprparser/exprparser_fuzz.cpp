// libFuzzer target: any text must give a tree or an error, and any tree
// must evaluate to a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/exprparser/parser.h"

using namespace vellicor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)exprparser::Parse(text);
  static const exprparser::EvaluationEnvironment env = [] {
    exprparser::EvaluationEnvironment e;
    e.Github["event_name"] = "push";
    e.Github["event"]["commits"] = support::Value::Array{support::Value::Object{{"message", "m"}}};
    e.Matrix["os"] = "ubuntu-latest";
    e.Job["status"] = "success";
    return e;
  }();
  auto interp = exprparser::NewInterpeter(env, exprparser::Config{.Context = "step"});
  (void)interp->Evaluate(text, exprparser::DefaultStatusCheckSuccess);
  return 0;
}
