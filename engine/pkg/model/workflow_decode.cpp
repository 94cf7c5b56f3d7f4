// Reading workflow files into records.
#include "engine/pkg/model/records_decode.h"

namespace vellicor::model {

namespace detail {

namespace {

// Only the run section is read, and other keys under defaults are ignored. Inside run, only shell
// and working-directory are taken, both as text.
Error decodeDefaults(const Decoder& d, const Node& n, Defaults& out) {
  return d.Fields(n, "model.Defaults", [&](std::string_view k, const Node& v) -> Error {
    if (k != "run") return {};
    return d.Fields(v, "model.RunDefaults", [&](std::string_view rk, const Node& rv) -> Error {
      if (rk == "shell") return d.Text(rv, out.Run.Shell);
      if (rk == "working-directory") return d.Text(rv, out.Run.WorkingDirectory);
      return {};
    });
  });
}

// The hyphenated keys are kept as text for later parsing, while failfast and maxparallel are
// decoded as typed values into separate fields. A non-integer maxparallel therefore fails the
// whole read. The matrix stays a node.
Error decodeStrategy(const Decoder& d, const Node& n, Strategy& out) {
  return d.Fields(n, "model.Strategy", [&](std::string_view k, const Node& v) -> Error {
    if (k == "fail-fast") return d.Text(v, out.FailFastString);
    if (k == "max-parallel") return d.Text(v, out.MaxParallelString);
    if (k == "matrix") return out.RawMatrix = v.Resolve(), Error();
    if (k == "failfast") return d.Bool(v, out.FailFast);
    if (k == "maxparallel") return d.Int(v, out.MaxParallel);
    return {};
  });
}

// The kind is checked on the resolved node. A scalar becomes RawExpression, and anything else must
// be a mapping of group and cancel-in-progress. For any other shape, the type name passed to
// Fields appears in the error.
Error decodeConcurrency(const Decoder& d, const Node& in, RawConcurrency& out) {
  const Node& n = in.Resolve();
  if (n.kind() == support::yaml::Kind::Scalar) return d.Text(n, out.RawExpression);
  return d.Fields(n, "model.RawConcurrency", [&](std::string_view k, const Node& v) -> Error {
    if (k == "group") return d.Text(v, out.Group);
    if (k == "cancel-in-progress") return d.Text(v, out.CancelInProgress);
    return {};
  });
}

// Fields calls the callback once per key, and keys that match no branch are ignored. Keys whose
// meaning depends on their shape, such as needs, runs-on, env, if, container, secrets and
// permissions, are stored as nodes for accessors to interpret later.
Error decodeJob(const Decoder& d, const Node& n, Job& j) {
  return d.Fields(n, "model.Job", [&](std::string_view k, const Node& v) -> Error {
    if (k == "name") return d.Text(v, j.Name);
    if (k == "needs") return j.RawNeeds = v.Resolve(), Error();
    if (k == "runs-on") return j.RawRunsOn = v.Resolve(), Error();
    if (k == "env") return j.Env = v.Resolve(), Error();
    if (k == "if") return j.If = v.Resolve(), Error();
    if (k == "steps") {
      return d.Items(v, "[]*model.Step", [&](const Node& item) -> Error {
        // A null item still takes a slot as a null pointer, so step indexes match the positions in
        // the file.
        if (item.IsNull()) return j.Steps.push_back(nullptr), Error();
        auto s = std::make_shared<Step>();
        if (Error e = decodeStep(d, item, *s)) return e;
        j.Steps.push_back(std::move(s));
        return {};
      });
    }
    if (k == "timeout-minutes") return d.Text(v, j.TimeoutMinutes);
    if (k == "services") {
      return d.Fields(v, "map[string]*model.ContainerSpec", [&](std::string_view name, const Node& sv) -> Error {
        // The entry is created before decoding, so a service with no value is listed under its
        // name with a null pointer.
        auto& slot = j.Services[std::string(name)];
        slot = nullptr;
        if (sv.IsNull()) return {};
        auto spec = std::make_shared<ContainerSpec>();
        if (Error e = decodeContainerSpec(d, sv, *spec)) return e;
        slot = std::move(spec);
        return {};
      });
    }
    if (k == "strategy") {
      // A null strategy leaves the pointer unset, the same as an absent key.
      if (v.IsNull()) return {};
      auto s = std::make_shared<Strategy>();
      if (Error e = decodeStrategy(d, v, *s)) return e;
      j.Strategy = std::move(s);
      return {};
    }
    if (k == "container") return j.RawContainer = v.Resolve(), Error();
    if (k == "defaults") return decodeDefaults(d, v, j.Defaults);
    if (k == "outputs") return d.TextMap(v, j.Outputs);
    if (k == "uses") return d.Text(v, j.Uses);
    // Each with value goes through Any, which keeps plain scalars typed and turns quoted ones into
    // text. Step with uses TextMap instead, which flattens every value to text.
    if (k == "with") {
      return d.Map(v, "map[string]interface {}", j.With,
                   [&](const Node& wv, support::Value& slot) { return d.Any(wv, slot); });
    }
    if (k == "secrets") return j.RawSecrets = v.Resolve(), Error();
    if (k == "permissions") return j.RawPermissions = v.Resolve(), Error();
    if (k == "result") return d.Text(v, j.Result);
    return {};
  });
}

}  // namespace

// Declared outside the unnamed namespace, so code beyond this file can decode a single step. Every
// field read here is taken as text except if and env, which stay nodes.
Error decodeStep(const Decoder& d, const Node& n, Step& s) {
  return d.Fields(n, "model.Step", [&](std::string_view k, const Node& v) -> Error {
    if (k == "id") return d.Text(v, s.ID);
    if (k == "if") return s.If = v.Resolve(), Error();
    if (k == "name") return d.Text(v, s.Name);
    if (k == "uses") return d.Text(v, s.Uses);
    if (k == "run") return d.Text(v, s.Run);
    if (k == "working-directory") return d.Text(v, s.WorkingDirectory);
    if (k == "shell") return d.Text(v, s.Shell);
    if (k == "env") return s.Env = v.Resolve(), Error();
    if (k == "with") return d.TextMap(v, s.With);
    if (k == "continue-on-error") return d.Text(v, s.RawContinueOnError);
    if (k == "timeout-minutes") return d.Text(v, s.TimeoutMinutes);
    return {};
  });
}

// Every field is text, or a list or map of text, except reuse, which must parse as a boolean.
Error decodeContainerSpec(const Decoder& d, const Node& n, ContainerSpec& c) {
  return d.Fields(n, "model.ContainerSpec", [&](std::string_view k, const Node& v) -> Error {
    if (k == "image") return d.Text(v, c.Image);
    if (k == "env") return d.TextMap(v, c.Env);
    if (k == "ports") return d.Texts(v, c.Ports);
    if (k == "volumes") return d.Texts(v, c.Volumes);
    if (k == "options") return d.Text(v, c.Options);
    if (k == "credentials") return d.TextMap(v, c.Credentials);
    if (k == "entrypoint") return d.Text(v, c.Entrypoint);
    if (k == "args") return d.Text(v, c.Args);
    if (k == "name") return d.Text(v, c.Name);
    if (k == "reuse") return d.Bool(v, c.Reuse);
    if (k == "cmd") return d.Texts(v, c.Cmd);
    return {};
  });
}

// Only inputs is read. Map decodes each named input into a WorkflowDispatchInput through its own
// Fields pass, with required as a boolean and options as a list of text.
Error decodeWorkflowDispatch(const Decoder& d, const Node& n, WorkflowDispatch& out) {
  return d.Fields(n, "model.WorkflowDispatch", [&](std::string_view k, const Node& v) -> Error {
    if (k != "inputs") return {};
    return d.Map(v, "map[string]model.WorkflowDispatchInput", out.Inputs,
                 [&](const Node& iv, WorkflowDispatchInput& in) -> Error {
                   return d.Fields(iv, "model.WorkflowDispatchInput", [&](std::string_view ik, const Node& x) -> Error {
                     if (ik == "description") return d.Text(x, in.Description);
                     if (ik == "required") return d.Bool(x, in.Required);
                     if (ik == "default") return d.Text(x, in.Default);
                     if (ik == "type") return d.Text(x, in.Type);
                     if (ik == "options") return d.Texts(x, in.Options);
                     return {};
                   });
                 });
  });
}

// Reads inputs and outputs into their maps and ignores every other key under the trigger. A scalar
// or sequence where a mapping is expected returns an error from Fields.
Error decodeWorkflowCall(const Decoder& d, const Node& n, WorkflowCall& out) {
  return d.Fields(n, "model.WorkflowCall", [&](std::string_view k, const Node& v) -> Error {
    if (k == "inputs") {
      return d.Map(v, "map[string]model.WorkflowCallInput", out.Inputs, [&](const Node& iv, WorkflowCallInput& in) {
        return d.Fields(iv, "model.WorkflowCallInput", [&](std::string_view ik, const Node& x) -> Error {
          if (ik == "description") return d.Text(x, in.Description);
          if (ik == "required") return d.Bool(x, in.Required);
          if (ik == "default") return d.Text(x, in.Default);
          if (ik == "type") return d.Text(x, in.Type);
          return {};
        });
      });
    }
    if (k == "outputs") {
      return d.Map(v, "map[string]model.WorkflowCallOutput", out.Outputs, [&](const Node& ov, WorkflowCallOutput& o) {
        return d.Fields(ov, "model.WorkflowCallOutput", [&](std::string_view ok, const Node& x) -> Error {
          if (ok == "description") return d.Text(x, o.Description);
          if (ok == "value") return d.Text(x, o.Value);
          return {};
        });
      });
    }
    return {};
  });
}

// The on value is kept as a node for the trigger accessors, while env is flattened to text at
// once.
Error decodeWorkflow(const Decoder& d, const Node& n, Workflow& w) {
  return d.Fields(n, "model.Workflow", [&](std::string_view k, const Node& v) -> Error {
    if (k == "name") return d.Text(v, w.Name);
    if (k == "on") return w.RawOn = v.Resolve(), Error();
    if (k == "env") return d.TextMap(v, w.Env);
    if (k == "jobs") {
      return d.Fields(v, "map[string]*model.Job", [&](std::string_view id, const Node& jv) -> Error {
        // As with services, a job given no value is kept under its id with a null pointer, so the
        // id still counts among the jobs.
        auto& slot = w.Jobs[std::string(id)];
        slot = nullptr;
        if (jv.IsNull()) return {};
        auto job = std::make_shared<Job>();
        if (Error e = decodeJob(d, jv, *job)) return e;
        slot = std::move(job);
        return {};
      });
    }
    if (k == "defaults") return decodeDefaults(d, v, w.Defaults);
    if (k == "concurrency") {
      // Null concurrency leaves the pointer null. Otherwise the record is filled before it is
      // attached, so a decode error leaves no partial record on the workflow.
      if (v.IsNull()) return {};
      auto c = std::make_shared<RawConcurrency>();
      if (Error e = decodeConcurrency(d, v, *c)) return e;
      w.RawConcurrency = std::move(c);
      return {};
    }
    if (k == "permissions") return w.RawPermissions = v.Resolve(), Error();
    if (k == "file") return d.Text(v, w.File);
    return {};
  });
}

// Parses with the file name in the options and returns the first child of the document node, or an
// empty Node when the document has no children. Parse errors are passed through unchanged.
support::Result<Node> parseDocument(std::string_view text, std::string_view file) {
  support::yaml::ParseOptions opts;
  opts.file = std::string(file);
  auto doc = support::yaml::Parse(text, opts);
  if (!doc) return support::Fail(doc.error());
  return doc->Children().empty() ? Node() : doc->Children()[0];
}

}  // namespace detail

support::Result<std::shared_ptr<Workflow>> ReadWorkflow(std::string_view text, std::string_view file) {
  // Exceptions thrown while parsing or decoding are turned into an error prefixed with "read
  // workflow: ", so callers see failures only through the result.
  try {
    auto root = detail::parseDocument(text, file);
    if (!root) return support::Fail(root.error());
    auto w = std::make_shared<Workflow>();
    // The Decoder carries the file name, which begins its error messages.
    if (support::Error e = detail::decodeWorkflow(detail::Decoder(std::string(file)), *root, *w))
      return support::Fail(e);
    return w;
  } catch (const std::exception& e) {
    return support::Fail(support::Error::New(std::string("read workflow: ") + e.what()));
  }
}

// Reads the whole input before parsing. A read error is returned as it is, without the file name.
support::Result<std::shared_ptr<Workflow>> ReadWorkflow(support::Reader& in, std::string_view file) {
  auto text = support::ReadAll(in);
  if (!text) return support::Fail(text.error());
  return ReadWorkflow(std::string_view(*text), file);
}

}  // namespace vellicor::model
