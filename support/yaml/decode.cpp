/*
 * Converts parsed nodes into texts, booleans, integers, lists, tables and dynamic values. Each
 * entry point first follows aliases and documents with Resolve. A null node leaves the output
 * untouched, and any other wrong shape is reported through Mismatch, whose message names the
 * node's tag (or its kind when untagged) and, for a scalar, its text. Fields and Items walk
 * mappings and sequences for the Map and List templates and stop at the first error a callback
 * returns.
 */
#include "support/yaml/decode.h"

#include <unordered_map>

#include "support/yaml/internal.h"

namespace vellicor::support::yaml {

Error Decoder::Fail(const Node& at, std::string message) const { return ErrorAt(file_, at, std::move(message)); }

Error Decoder::Mismatch(const Node& at, std::string_view target) const {
  const Node& n = at.Resolve();
  std::string what = n.Tag().empty() ? std::string(KindName(n.kind())) : n.Tag();
  if (n.kind() == Kind::Scalar) what += " `" + n.Value() + "`";
  return Fail(n, "cannot unmarshal " + what + " into " + std::string(target));
}

Error Decoder::Text(const Node& in, std::string& out) const {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  if (n.kind() != Kind::Scalar) return Mismatch(n, "string");
  out = n.Value();
  return {};
}

Error Decoder::Bool(const Node& in, bool& out) const {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  if (n.kind() == Kind::Scalar) {
    const std::string& v = n.Value();
    if (detail::ParseBool(v, out)) return {};
    // Quoted scalars accept only the core true/false spellings. The yes/no/on/off words count only
    // when written plain, so 'yes' fails as a bool while yes succeeds.
    if (!(n.style() & (SingleQuotedStyle | DoubleQuotedStyle))) {
      for (const char* t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
        if (v == t) return out = true, Error();
      for (const char* f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
        if (v == f) return out = false, Error();
    }
  }
  return Mismatch(n, "bool");
}

Error Decoder::Int(const Node& in, int64_t& out) const {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  // Only a scalar whose tag is !!int passes, so a quoted '1' (tagged !!str) or 1.5 (tagged
  // !!float) is a mismatch even though its text is numeric.
  if (n.kind() == Kind::Scalar && n.Tag() == IntTag && detail::ParseInt(n.Value(), out)) return {};
  return Mismatch(n, "int");
}

Error Decoder::Texts(const Node& n, std::vector<std::string>& out) const {
  return List(n, "[]string", out, [this](const Node& v, std::string& s) { return Text(v, s); });
}

Error Decoder::TextMap(const Node& n, std::map<std::string, std::string>& out) const {
  return Map(n, "map[string]string", out, [this](const Node& v, std::string& s) { return Text(v, s); });
}

Error Decoder::Any(const Node& n, support::Value& out) const {
  auto v = ToValue(n, file_);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

Error Decoder::Fields(const Node& in, std::string_view target, const FieldFn& field) const {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  if (n.kind() != Kind::Mapping) return Mismatch(n, target);
  // Keys are views into the key nodes' own text, which outlives this map. Each entry keeps the
  // first node of that key, so a duplicate can report the line where the key first appeared.
  std::unordered_map<std::string_view, const Node*> seen;
  seen.reserve(n.PairCount());
  for (size_t i = 0; i < n.PairCount(); ++i) {
    const Node& k = n.KeyAt(i).Resolve();
    if (k.kind() != Kind::Scalar) return Fail(k, "invalid map key: a " + std::string(KindName(k.kind())));
    auto [it, added] = seen.emplace(k.Value(), &k);
    if (!added)
      return Fail(k, "mapping key \"" + k.Value() + "\" already defined at line " + std::to_string(it->second->Line()));
    if (Error e = field(k.Value(), n.ValueAt(i))) return e;
  }
  return {};
}

Error Decoder::Items(const Node& in, std::string_view target, const ItemFn& item) const {
  const Node& n = in.Resolve();
  if (n.IsNull()) return {};
  if (n.kind() != Kind::Sequence) return Mismatch(n, target);
  for (const Node& c : n.Children())
    if (Error e = item(c)) return e;
  return {};
}

}  // namespace vellicor::support::yaml
