// toJSON's writer and fromJSON's reader.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/pkg/exprparser/interpreter_impl.h"
#include "support/gofmt/gofmt.h"
#include "support/text/json.h"

namespace vellicor::exprparser {

namespace gofmt = support::gofmt;

namespace {

// Deeper JSON is refused on reading and on writing, so that converting,
// writing and freeing values stays far from the stack's end.
constexpr int maxJSONDepth = 512;

// toJSON keeps the older "\u0008" and "\u000c" forms it has always written.
void writeString(std::string& out, std::string_view s) {
  support::text::AppendJSONString(out, s, support::text::JSONControl::Unicode);
}

// Shortest text that reads back to the same double: plain decimals from
// 1e-6 up to 1e21, exponent form ("1e+21", "1e-7") beyond.
void writeNumber(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

Error writeValue(std::string& out, const Value& v, int indent);

// A line break and the indentation of a level.
void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// A JSON object of the members of a map or a record, in their order;
// member(item) gives an item's key and value.
template <class Items, class Member>
Error writeMembers(std::string& out, const Items& items, int indent, Member member) {
  if (items.empty()) {
    out += "{}";
    return {};
  }
  out += '{';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    auto [key, value] = member(item);
    newline(out, indent + 1);
    writeString(out, key);
    out += ": ";
    if (Error e = writeValue(out, value, indent + 1)) return e;
  }
  newline(out, indent);
  out += '}';
  return {};
}

Error writeValue(std::string& out, const Value& v, int indent) {
  if (indent > maxJSONDepth) {
    return Error::New(gofmt::Sprintf("Cannot convert value to JSON. Cause: %v",
                                     gofmt::Sprintf("json: value nested deeper than %d levels", maxJSONDepth)));
  }
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); break;
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) {
        std::string_view what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        return Error::New(
            gofmt::Sprintf("Cannot convert value to JSON. Cause: %v", "json: unsupported value: " + std::string(what)));
      }
      writeNumber(out, d);
      break;
    }
    case Value::Kind::String: writeString(out, v.AsString()); break;
    case Value::Kind::Array: {
      const auto& items = v.AsArray();
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(out, indent + 1);
        if (Error e = writeValue(out, items[i], indent + 1)) return e;
      }
      newline(out, indent);
      out += ']';
      break;
    }
    case Value::Kind::Object:
      return writeMembers(out, v.AsObject(), indent, [](const auto& kv) {
        return std::pair<std::string_view, const Value&>(kv.first, kv.second);
      });
    // Fields in declaration order, under their JSON keys.
    case Value::Kind::Record:
      return writeMembers(out, v.AsRecord().Fields, indent, [](const Value::Field& f) {
        return std::pair<std::string_view, const Value&>(f.Key(), f.Val);
      });
  }
  return {};
}

// The deepest nesting of arrays and objects in a JSON text.
int jsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Value fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Value::Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(fromNlohmann(e));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Object members;
      for (auto it = j.begin(); it != j.end(); ++it) members.insert_or_assign(it.key(), fromNlohmann(*it));
      return Value(std::move(members));
    }
    default: return Value();
  }
}

// nlohmann's messages begin with "[json.exception.<kind>] "; the rest is
// what a user needs, but for the piece of the input it quotes ("; last
// read: '...'"): the input may be a secret, and a piece of one is more than
// the masker can recognise. What the reader expected stays.
std::string readerMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string out(what);
  static constexpr std::string_view quoted = "; last read: '";
  size_t at = out.find(quoted);
  if (at == std::string::npos) return out;
  // The quoted piece may itself hold "'; expected": the reader's own words
  // are the last such text.
  static constexpr std::string_view expected = "'; expected ";
  size_t tail = out.rfind(expected);
  if (tail == std::string::npos || tail < at + quoted.size()) return out.substr(0, at);
  return out.substr(0, at) + out.substr(tail + 1);
}

}  // namespace

Result<std::string> writeJSON(const Value& v) {
  std::string out;
  if (Error e = writeValue(out, v, 0)) return std::unexpected(e);
  return out;
}

Result<Value> readJSON(std::string_view text) {
  auto invalid = [](std::string cause) {
    return std::unexpected(Error::New(gofmt::Sprintf("Invalid JSON: %v", cause)));
  };
  if (jsonDepth(text) > maxJSONDepth) {
    return invalid(gofmt::Sprintf("nested deeper than %d levels", maxJSONDepth));
  }
  try {
    return fromNlohmann(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return invalid(readerMessage(e.what()));
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

}  // namespace vellicor::exprparser
