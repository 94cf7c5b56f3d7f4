// The built-in functions of the expression language.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/pkg/model/planner.h"
#include "engine/pkg/model/workflow.h"
#include "support/glob/glob.h"

#include "engine/pkg/exprparser/interpreter_impl.h"
#include "support/gofmt/gofmt.h"
#include "support/text/hex.h"
#include "support/text/unicode.h"
#include "support/text/utf8.h"

namespace vellicor::exprparser {

namespace gofmt = support::gofmt;
using support::text::ToLower;

namespace {

// Wraps a message in an Error so the error returns below stay one call long.
Error fail(std::string message) { return Error::New(std::move(message)); }

// A format reference: a signed decimal 32-bit integer with an optional
// sign.
std::optional<int64_t> parseReference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // Only plain digits may reach from_chars, so text such as "1a" or "0x1" is refused outright
    // instead of being read as far as it goes.
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The bound is one larger for negatives: "-2147483648" passes, "2147483648" fails, and
  // "2147483647" is the largest positive reference.
  if (neg ? u > (uint64_t{1} << 31) : u >= (uint64_t{1} << 31)) return std::nullopt;
  return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
}

}  // namespace

// Evaluates every argument first, in order, and returns the first failure, so a function never
// runs with a partial argument list. It then chooses the built-in by name.
Result<Value> interperterImpl::evaluateFuncCall(const Node& node) {
  std::vector<Value> args;
  args.reserve(node.Args.size());
  for (const auto& a : node.Args) {
    auto v = evaluateNode(*a);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  // Lowercasing makes function names case-insensitive, so Contains() and CONTAINS() are the same
  // call. The unknown-function error still quotes the name as written.
  std::string name = ToLower(node.Name);
  // Checks only a minimum count. An empty Error means enough arguments; otherwise the message
  // reports both counts, for example "expected at least 2, got 1".
  auto need = [&](size_t n) -> Error {
    if (args.size() >= n) return {};
    return fail(
        gofmt::Sprintf("Invalid number of arguments for %s(): expected at least %d, got %d", name, n, args.size()));
  };
  auto call1 = [&](auto fn) -> Result<Value> {
    if (Error e = need(1)) return std::unexpected(e);
    return fn(args[0]);
  };
  auto call2 = [&](auto fn) -> Result<Value> {
    if (Error e = need(2)) return std::unexpected(e);
    return fn(args[0], args[1]);
  };
  // These three read only the first two arguments, so contains(a, b, c) silently ignores c.
  if (name == "contains") return call2([&](auto& a, auto& b) { return contains(a, b); });
  if (name == "startswith") return call2([&](auto& a, auto& b) { return startsWith(a, b); });
  if (name == "endswith") return call2([&](auto& a, auto& b) { return endsWith(a, b); });
  // format and join use call1 only for its count check; they receive the whole argument list
  // because they read any number of trailing arguments.
  if (name == "format") return call1([&](auto&) { return format(args); });
  if (name == "join") return call1([&](auto&) { return join(args); });
  if (name == "tojson") return call1([&](auto& a) { return toJSON(a); });
  if (name == "fromjson") return call1([&](auto& a) { return fromJSON(a); });
  // hashFiles, always and the status functions bypass the count check; hashFiles() with no
  // arguments adds no patterns to its matcher.
  if (name == "hashfiles") return hashFiles(args);
  if (name == "always") return Value(true);
  // Which status is read depends on where the expression runs: a step looks at the job's current
  // status, while a job looks at the results of the jobs it needs. Any other context is an error.
  if (name == "success" || name == "failure") {
    if (config_.Context == "step") return name == "success" ? stepSuccess() : stepFailure();
    if (config_.Context == "job") return name == "success" ? jobSuccess() : jobFailure();
    return std::unexpected(fail(gofmt::Sprintf("Context '%s' must be one of 'job' or 'step'", config_.Context)));
  }
  if (name == "cancelled") return cancelled();
  return std::unexpected(fail(gofmt::Sprintf("TODO: '%s' not implemented", node.Name)));
}

// Scalars are compared as lowercased text, so contains(123, 2) is true because "123" holds "2".
// Arrays are searched element by element with the language's loose equality.
Result<Value> interperterImpl::contains(const Value& search, const Value& item) {
  switch (search.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::String:
      return Value(ToLower(CoerceToString(search)).find(ToLower(CoerceToString(item))) != std::string::npos);
    case Value::Kind::Array:
      for (const Value& elem : search.AsArray()) {
        auto eq = compareValues(elem, item, CompareOp::Eq);
        // A comparison error, such as an array element tested against an array item, ends the
        // search instead of counting as a mismatch.
        if (!eq) return std::unexpected(eq.error());
        if (*eq) return Value(true);
      }
      return Value(false);
    // Objects and records never contain anything here and yield false.
    case Value::Kind::Object:
    case Value::Kind::Record: break;
  }
  return Value(false);
}

// Both sides are coerced to text and lowercased, so startsWith("Hello", "he") is true; a null
// prefix becomes "" and always matches.
Value interperterImpl::startsWith(const Value& text, const Value& prefix) {
  return Value(ToLower(CoerceToString(text)).starts_with(ToLower(CoerceToString(prefix))));
}

Value interperterImpl::endsWith(const Value& text, const Value& suffix) {
  return Value(ToLower(CoerceToString(text)).ends_with(ToLower(CoerceToString(suffix))));
}

// Replaces {n} with argument n+1 and turns {{ and }} into single braces. For example, "{0}-{{x}}"
// with "a" gives "a-{x}". An unclosed, stray or out-of-range brace fails with the whole template
// in the message.
Result<Value> interperterImpl::format(const std::vector<Value>& args) {
  std::string coerced;
  // coerced owns the text when the template is not a string, keeping the tmpl reference valid for
  // the whole loop.
  const std::string& tmpl = args[0].IsString() ? args[0].AsString() : (coerced = CoerceToString(args[0]));
  // The evaluateFuncCall count check guarantees args is non-empty, so this cannot wrap around;
  // with a lone template, any {n} is out of range.
  size_t replacements = args.size() - 1;
  auto invalid = [&](std::string_view what) { return std::unexpected(fail(gofmt::Sprintf("%s: '%s'", what, tmpl))); };
  std::string out;
  out.reserve(tmpl.size());
  std::string ref;
  formatState state = passThrough;
  for (size_t i = 0; i < tmpl.size();) {
    if (state == passThrough) {
      // Everything up to the next brace is copied as it stands (braces
      // never occur inside a multi-byte character).
      size_t end = i;
      while (end < tmpl.size() && tmpl[end] != '{' && tmpl[end] != '}') ++end;
      out.append(tmpl, i, end - i);
      i = end;
      if (i == tmpl.size()) break;
    }
    // Only brace handling reaches here: in bracketOpen each rune is appended whole to ref, so a
    // multi-byte character lands in the reference and makes it invalid.
    auto [r, len, valid] = support::text::DecodeRune(tmpl, i);
    std::string_view ch(tmpl.data() + i, len);
    i += len;
    switch (state) {
      case passThrough:
        if (r == '{') {
          state = bracketOpen;
        } else if (r == '}') {
          state = bracketClose;
        } else {
          out += ch;
        }
        break;
      case bracketOpen:
        if (r == '{') {
          out += '{';
          ref.clear();
          state = passThrough;
        } else if (r == '}') {
          // The reference text is exactly what lay between the braces: "{ 0}" has ref " 0" and
          // fails to parse, while "{-1}" parses but is rejected as out of range.
          auto n = parseReference(ref);
          if (!n) return invalid("The following format string is invalid");
          if (*n < 0 || static_cast<uint64_t>(*n) >= replacements)
            return invalid("The following format string references more arguments than were supplied");
          out += CoerceToString(args[static_cast<size_t>(*n) + 1]);
          ref.clear();
          state = passThrough;
        } else {
          ref += ch;
        }
        break;
      case bracketClose:
        // After a '}' only a second '}' is allowed, so "a}b" fails while "a}}b" yields "a}b".
        if (r != '}') return invalid("Closing bracket without opening one. The following format string is invalid");
        out += '}';
        state = passThrough;
        break;
    }
  }
  // The loop can end inside a brace pair, as with "x{0" or a trailing "}", so the final state must
  // be checked too.
  if (state == bracketOpen) return invalid("Unclosed brackets. The following format string is invalid");
  if (state == bracketClose)
    return invalid("Closing bracket without opening one. The following format string is invalid");
  return Value(std::move(out));
}

// A non-array first argument is just coerced to text, and any separator is ignored. An array joins
// with "," by default: ['a', 'b'] gives "a,b", and an empty array gives "".
Value interperterImpl::join(const std::vector<Value>& args) {
  if (!args[0].IsArray()) return Value(CoerceToString(args[0]));
  std::string sep = args.size() > 1 ? CoerceToString(args[1]) : ",";
  std::string out;
  bool first = true;
  for (const Value& elem : args[0].AsArray()) {
    if (!first) out += sep;
    first = false;
    out += CoerceToString(elem);
  }
  return Value(std::move(out));
}

// Serialization errors from writeJSON are passed on unchanged.
Result<Value> interperterImpl::toJSON(const Value& v) {
  auto text = writeJSON(v);
  if (!text) return std::unexpected(text.error());
  return Value(std::move(*text));
}

// Only strings are parsed; any other kind fails, with the kind's name in the message.
Result<Value> interperterImpl::fromJSON(const Value& v) {
  if (!v.IsString()) {
    return std::unexpected(fail(gofmt::Sprintf("Cannot parse non-string type %v as JSON", Value::KindName(v.kind()))));
  }
  return readJSON(v.AsString());
}

namespace {

namespace fs = std::filesystem;

// Collects, in lexical order, the files under dir that the matcher selects.
Error collectFiles(const fs::path& dir, std::vector<std::string>& components, const support::glob::IgnoreMatcher& m,
                   std::vector<fs::path>& out) {
  // Walks dir depth-first; components holds the path from the starting directory down to the
  // current entry, and the matcher judges each file by that path. Directories are always entered,
  // and only files are tested.
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is matched as a file and its
    // target tree is not walked.
    bool isDir = it->symlink_status(sec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) return Error::New(gofmt::Sprintf("Unable to walk %s: %s", dir.string(), ec.message()));
  // Sorting the names fixes the walk order, which also fixes the order of the per-file digests, so
  // the same files always give the same hash.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    components.push_back(name);
    Error err;
    if (isDir) {
      err = collectFiles(dir / name, components, m, out);
    } else if (m.Match(components, false)) {
      out.push_back(dir / name);
    }
    // The name is removed before any error is returned, so components is back to its state on
    // entry.
    components.pop_back();
    if (err) return err;
  }
  return {};
}

}  // namespace

// Hashes the files under the working directory that match the string arguments as ignore-style
// patterns. A leading "!" negates a pattern, as the "!./" case below shows.
Result<Value> interperterImpl::hashFiles(const std::vector<Value>& args) {
  // An environment-supplied hashFiles replaces this implementation entirely, including its
  // argument checks.
  if (env_.HashFiles) return env_.HashFiles(args);
  support::glob::IgnoreMatcher matcher;
  for (const Value& a : args) {
    if (!a.IsString()) return std::unexpected(fail("Non-string path passed to hashFiles"));
    std::string pattern = a.AsString();
    if (pattern.starts_with("./")) {
      pattern.erase(0, 2);
    } else if (pattern.starts_with("!./")) {
      pattern.erase(1, 2);
    }
    // A pattern that fails to parse is skipped without an error.
    if (auto p = support::glob::IgnorePattern::Parse(pattern)) matcher.Add(std::move(*p));
  }
  std::vector<fs::path> files;
  std::vector<std::string> components;
  if (Error e = collectFiles(config_.WorkingDir, components, matcher, files)) return std::unexpected(e);
  // When nothing matches, the result is the empty string, not the digest of empty input.
  if (files.empty()) return Value("");

  // Each file's SHA-256 digest, in walk order, goes into one overall
  // SHA-256: the value GitHub gives for the same files.
  using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  // Fails when the context could not be allocated as well as when initialization fails; each
  // context is re-initialized before reuse.
  auto start = [](Digest& d) { return d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) == 1; };
  Digest overall(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest each(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!start(overall)) return std::unexpected(fail("Unable to start the SHA-256 digest"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  std::vector<char> buf(64 * 1024);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return std::unexpected(fail(gofmt::Sprintf("Unable to open %s: %s", file.string(), support::ErrnoText(errno))));
    if (!start(each)) return std::unexpected(fail("Unable to start the SHA-256 digest"));
    // A read that reaches end of file sets failbit but not badbit, so its final partial block,
    // counted by gcount, is still hashed before the loop ends.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.bad()) {
        return std::unexpected(fail(gofmt::Sprintf("Unable to read %s: %s", file.string(), support::ErrnoText(errno))));
      }
      EVP_DigestUpdate(each.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    EVP_DigestFinal_ex(each.get(), digest, &len);
    // The overall hash covers only the 32-byte digests, concatenated: two files give SHA-256(d1 ||
    // d2).
    EVP_DigestUpdate(overall.get(), digest, len);
  }
  EVP_DigestFinal_ex(overall.get(), digest, &len);
  // The 32-byte SHA-256 result becomes 64 hex digits.
  return Value(support::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)));
}

// Gathers the Result of every job the current job needs, directly or transitively. For C needing B
// and B needing A, it returns B's result and then A's.
Result<std::vector<std::string>> interperterImpl::neededResults() const {
  if (!config_.Run || !config_.Run->Workflow)
    return std::unexpected(fail("The job status functions need the workflow of the run"));
  const auto& jobs = config_.Run->Workflow->Jobs;
  auto find = [&](const std::string& id) -> const model::Job* {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second.get();
  };
  std::vector<std::string> results;
  const model::Job* current = find(config_.Run->JobID);
  // An unknown current job yields no results, so jobSuccess is true and jobFailure false.
  if (!current) return results;
  // Each job once, however many paths lead to it; a cycle ends too.
  std::set<std::string> seen;
  std::vector<std::string> pending = current->Needs();
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // The seen set makes a job reached by two paths count once, and it stops a cycle of needs from
    // looping forever.
    if (!seen.insert(id).second) continue;
    const model::Job* job = find(id);
    // Needs naming jobs absent from the workflow are skipped.
    if (!job) continue;
    results.push_back(job->Result);
    for (auto& n : job->Needs()) pending.push_back(std::move(n));
  }
  return results;
}

// True only if every needed job succeeded; with no needs it is true.
Result<Value> interperterImpl::jobSuccess() {
  auto results = neededResults();
  if (!results) return std::unexpected(results.error());
  return Value(std::all_of(results->begin(), results->end(), [](const std::string& r) { return r == "success"; }));
}

// True if any needed job failed; skipped or cancelled results do not count.
Result<Value> interperterImpl::jobFailure() {
  auto results = neededResults();
  if (!results) return std::unexpected(results.error());
  return Value(std::any_of(results->begin(), results->end(), [](const std::string& r) { return r == "failure"; }));
}

// Reads "status" from the job context, made on demand through context(). A missing status gives an
// empty view, which makes success, failure and cancelled all false.
std::string_view interperterImpl::jobStatus() {
  const Value* status = context("job", env_.Job).Find("status");
  return status ? std::string_view(status->AsString()) : std::string_view();
}

Value interperterImpl::stepSuccess() { return Value(jobStatus() == "success"); }
Value interperterImpl::stepFailure() { return Value(jobStatus() == "failure"); }
Value interperterImpl::cancelled() { return Value(jobStatus() == "cancelled"); }

}  // namespace vellicor::exprparser
