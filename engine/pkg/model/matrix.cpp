#include "engine/pkg/model/matrix.h"

#include "engine/pkg/common/utils.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"

namespace vellicor::model {

using support::Error;
using support::Value;
using support::gofmt::Errorf;

namespace {

support::gofmt::Arg comboArg(const Combination& c) {
  Value::Object o(c.begin(), c.end());
  return support::gofmt::Arg(Value(std::move(o)));
}

Combination toCombination(const Value& v) {
  const auto& o = v.AsObject();
  return Combination(o.begin(), o.end());
}

Error badEntry(std::string_view list, const Value& entry) {
  return Errorf("the workflow is not valid. Matrix %s entry %v must be a mapping", list, support::gofmt::Arg(entry));
}

}  // namespace

bool commonKeysMatch(const Combination& a, const Combination& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end() && !(it->second == v)) return false;
  }
  return true;
}

bool commonKeysMatch2(const Combination& a, const Combination& b, const MatrixDimensions& m) {
  for (const auto& [k, v] : a) {
    if (!m.contains(k)) continue;
    auto it = b.find(k);
    if (it != b.end() && !(it->second == v)) return false;
  }
  return true;
}

namespace {

Error tooManyCombinations() {
  return Error::New(BoundPassed,
                    support::gofmt::Sprintf("the workflow is not valid. Matrix expands to more than %d combinations",
                                            kMaxMatrixCombinations));
}

// Takes "include" out of the matrix: the entries that name a dimension go
// to `extend`, the others to `extra`. Lists inside the list count entry by
// entry.
Error takeIncludes(MatrixDimensions& m, std::vector<Combination>& extend, std::vector<Combination>& extra) {
  auto it = m.find("include");
  if (it == m.end()) return {};
  auto sortEntry = [&](const Value& v) -> Error {
    if (!v.IsObject()) return badEntry("include", v);
    Combination c = toCombination(v);
    bool namesKey = false;
    for (const auto& [k, _] : c) namesKey = namesKey || m.contains(k);
    (namesKey ? extend : extra).push_back(std::move(c));
    return {};
  };
  for (const Value& entry : it->second) {
    if (entry.IsNull()) continue;
    if (entry.IsArray()) {
      for (const Value& item : entry.AsArray())
        if (Error e = sortEntry(item)) return e;
      continue;
    }
    if (Error e = sortEntry(entry)) return e;
  }
  m.erase("include");
  return {};
}

// Takes "exclude" out of the matrix; each entry may name dimensions only.
support::Result<std::vector<Combination>> takeExcludes(MatrixDimensions& m) {
  std::vector<Combination> excludes;
  auto it = m.find("exclude");
  if (it == m.end()) return excludes;
  for (const Value& entry : it->second) {
    if (!entry.IsObject()) return support::Fail(badEntry("exclude", entry));
    Combination c = toCombination(entry);
    for (const auto& [k, _] : c) {
      if (!m.contains(k))
        return support::Fail(
            Errorf("the workflow is not valid. Matrix exclude key %q does not match any key within the matrix", k));
    }
    excludes.push_back(std::move(c));
  }
  m.erase("exclude");
  return excludes;
}

// Refuses a product too large to hold before it is made (a dimension
// without values makes it empty).
Error checkProductSize(const MatrixDimensions& m) {
  bool anyEmpty = false, tooMany = false;
  size_t total = 1;
  for (const auto& [name, values] : m) anyEmpty = anyEmpty || values.empty();
  for (const auto& [name, values] : m) {
    if (anyEmpty || tooMany) break;
    if (total > kMaxMatrixCombinations / values.size()) tooMany = true;
    else total *= values.size();
  }
  return tooMany ? tooManyCombinations() : Error();
}

// The product of the dimensions without the combinations an exclude
// matches; `logLines` says whether each one dropped is logged.
std::vector<Combination> productWithout(const MatrixDimensions& m, const std::vector<Combination>& excludes,
                                        bool logLines) {
  auto logger = support::log::Std();
  std::vector<Combination> kept;
  for (auto& combo : common::CartesianProduct(m)) {
    bool dropped = false;
    for (const auto& ex : excludes) {
      if (commonKeysMatch(combo, ex)) {
        if (logLines) logger.Debugf("Skipping matrix '%v' due to exclude '%v'", comboArg(combo), comboArg(ex));
        dropped = true;
        break;
      }
    }
    if (!dropped) kept.push_back(std::move(combo));
  }
  return kept;
}

// Merges each include that names a dimension into every combination it
// matches (one that matches none is appended), then appends the others.
void applyIncludes(std::vector<Combination>& kept, const std::vector<Combination>& extend,
                   std::vector<Combination> extra, const MatrixDimensions& m, bool logLines) {
  auto logger = support::log::Std();
  for (const auto& inc : extend) {
    bool matched = false;
    for (auto& combo : kept) {
      if (!commonKeysMatch2(combo, inc, m)) continue;
      matched = true;
      if (logLines) logger.Debugf("Adding include values '%v' to existing entry", comboArg(inc));
      for (const auto& [k, v] : inc) combo.insert_or_assign(k, v);
    }
    if (!matched) extra.push_back(inc);
  }
  for (auto& inc : extra) {
    if (logLines) logger.Debugf("Adding include '%v'", comboArg(inc));
    kept.push_back(std::move(inc));
  }
}

// The combinations of a job with a strategy.
support::Result<std::vector<Combination>> expand(const Job& job, bool logLines) {
  auto decoded = job.Matrix();
  if (!decoded) return std::vector<Combination>(1);
  MatrixDimensions m = std::move(*decoded);

  std::vector<Combination> extend, extra;
  if (Error e = takeIncludes(m, extend, extra)) return support::Fail(e);
  auto excludes = takeExcludes(m);
  if (!excludes) return support::Fail(excludes.error());
  if (Error e = checkProductSize(m)) return support::Fail(e);

  std::vector<Combination> kept = productWithout(m, *excludes, logLines);
  applyIncludes(kept, extend, std::move(extra), m, logLines);
  if (kept.size() > kMaxMatrixCombinations) return support::Fail(tooManyCombinations());
  if (kept.empty()) kept.emplace_back();
  return kept;
}

}  // namespace

support::Result<std::vector<Combination>> GetMatrixes(Job& job) {
  if (!job.Strategy) {
    std::vector<Combination> one(1);
    support::log::Std().Debugf("Empty Strategy, matrixes=%v",
                               support::gofmt::Arg(Value(Value::Array{Value(Value::Object{})})));
    return one;
  }
  job.Strategy->FailFast = job.Strategy->GetFailFast();
  job.Strategy->MaxParallel = job.Strategy->GetMaxParallel();
  return expand(job, true);
}

support::Result<std::vector<Combination>> LookAheadMatrixes(const Job& job) {
  if (!job.Strategy) return std::vector<Combination>(1);
  // A dimension that is not yet a list (an expression gives it when the
  // job's turn comes) would be reported by the decoding as an error: the
  // matrix counts as one combination until then.
  const support::yaml::Node& m = job.Strategy->RawMatrix.Resolve();
  for (size_t i = 0; m.kind() == support::yaml::Kind::Mapping && i < m.PairCount(); ++i) {
    const support::yaml::Node& values = m.ValueAt(i).Resolve();
    if (values.kind() != support::yaml::Kind::Sequence && !values.IsNull()) return std::vector<Combination>(1);
  }
  return expand(job, false);
}

}  // namespace vellicor::model
