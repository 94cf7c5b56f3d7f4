/*
 * Implements Go-style printf. vformat walks the format string, parses the flags, width, precision
 * and verb of each directive into a Spec, and hands each argument to Printer::format. format
 * dispatches on the Arg's variant alternative and returns nullopt when the verb does not fit;
 * vformat then writes Printer::bad's "%!verb(type=value)" text in its place. Containers (lists,
 * maps, records, and Value arrays, objects and records) recurse with the same Spec, so one verb
 * applies to every element. VErrorf shares vformat and also captures the first non-nil %w error as
 * the cause.
 */
#include "support/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/text/ascii.h"
#include "support/text/hex.h"
#include "support/text/quote.h"
#include "support/text/utf8.h"

namespace vellicor::support::gofmt {

namespace text = support::text;

namespace {

// The rune at s[i] and its length; -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  text::Rune r = text::DecodeRune(s, i);
  return {r.valid ? static_cast<int32_t>(r.value) : -1, r.size};
}

std::string quoteWith(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      text::AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    text::AppendEscapedRune(out, static_cast<char32_t>(r), '"', asciiOnly);
    i += n;
  }
  out += '"';
  return out;
}

// Digits and decimal exponent of the shortest round-trip form of d > 0.
void shortestDigits(double d, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  exp10 = 0;
  // from_chars rejects a leading '+', so that sign is skipped; a '-' is parsed with the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
}

// Rebuilds d.ddde±XX from the digit string: digits "1234567" with exp10 6 give "1.234567e+06".
std::string formatExp(const std::string& digits, int exp10, char e = 'e') {
  std::string out;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += e;
  out += exp10 < 0 ? '-' : '+';
  int a = std::abs(exp10);
  // Pads the exponent to at least two digits, as %e does: 5 becomes "05".
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Only a non-empty text without a leading '-' gets a sign; plus wins over space.
std::string withSign(std::string s, bool plus, bool space) {
  if (!s.empty() && s[0] != '-') {
    if (plus) return "+" + s;
    if (space) return " " + s;
  }
  return s;
}

// width and prec of -1 mean "not given"; the default verb 'v' makes a default Spec mean %v.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false;  // %+v: field names of records
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string floatText(double d, const Spec& sp, char verb) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::to_chars_result res{};
  switch (verb) {
    case 'f':
    case 'F':
      // When no precision is given, six decimals are used, as with printf: 3.14159 with %.2f gives
      // "3.14".
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
      return withSign(std::string(buf, res.ptr), sp.plus, sp.space);
    case 'e':
    case 'E': {
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
      std::string s(buf, res.ptr);
      // two-digit exponent like C's printf
      size_t e = s.find('e');
      // When a single exponent digit follows the sign, a '0' is inserted after the sign, so
      // "1.5e+5" becomes "1.5e+05".
      if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
      if (verb == 'E') s = text::ToUpperASCII(s);
      return withSign(s, sp.plus, sp.space);
    }
    default: {
      if (sp.prec >= 0) {
        // %g-style output with prec significant digits; a precision of 0 is treated as 1.
        res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
        std::string s(buf, res.ptr);
        size_t e = s.find('e');
        if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
        return withSign(s, sp.plus, sp.space);
      }
      // %v, %g, %G and the rest with no precision use FormatFloat's shortest form.
      return withSign(FormatFloat(d), sp.plus, sp.space);
    }
  }
}

// Applies width after formatting. numeric enables the 0 flag, which is ignored for non-numeric
// text.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // width counts runes
  size_t runes = 0;
  // Width is counted in runes, with each invalid byte counting as one, so "é" has width 1.
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).second) runes++;
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = sp.width - runes;
  // The - flag (left-align with spaces) takes precedence over the 0 flag.
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after a leading sign or blank: "-3" at width 5 becomes "-0003".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, std::string(n, '0'));
    return s;
  }
  return std::string(n, ' ') + s;
}

}  // namespace

std::string Quote(std::string_view s) { return quoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return quoteWith(s, true); }

// Picks %e or plain notation from the decimal exponent of the shortest digits. Plain notation
// places the point at dp = exp10+1. For example, 0.0001 has digits "1" and exp10 -4, so dp is -3
// and the result is "0.0001". 0.00001 has exp10 -5 and takes the exponent form "1e-05".
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled before shortestDigits, which needs d > 0. A negative zero keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  bool neg = d < 0;
  shortestDigits(std::fabs(d), digits, exp10);
  std::string out = neg ? "-" : "";
  // Like %g with the shortest digits: the exponent form below 1e-04 and
  // from 1e+06 up.
  if (exp10 < -4 || exp10 >= 6) return out + formatExp(digits, exp10);
  int dp = exp10 + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
  } else {
    // The point falls inside the digits: 2.5 has digits "25", dp 1, giving "2.5".
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp);
  }
  return out;
}

// These pointers point into the shared box held by v_. They stay valid while this Arg, or a copy
// sharing the box, lives.
const Record* Arg::AsRecord() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? p->get() : nullptr;
}
const Arg::List* Arg::AsList() const {
  auto* p = std::get_if<std::shared_ptr<const ListBox>>(&v_);
  return p ? &(*p)->items : nullptr;
}
const Arg::Map* Arg::AsMap() const {
  auto* p = std::get_if<std::shared_ptr<const MapBox>>(&v_);
  return p ? &(*p)->entries : nullptr;
}

class Printer {
 public:
  // The text of a for verb (one of s v d q x X t c f e g T w), with the
  // plus and sharp flags; nullopt when the verb does not fit the value.
  static std::optional<std::string> format(const Arg& a, const Spec& sp);
  static std::string valueText(const Value& v, const Spec& sp);
  static std::optional<std::string> valueFormat(const Value& v, const Spec& sp);
  static std::string typeName(const Arg& a);
  static std::string valueTypeName(const Value& v);
  // Builds Go's wrong-verb text. The value is printed with a default Spec, i.e. %v, so "%d" of "x"
  // gives "%!d(string=x)".
  static std::string bad(const Arg& a, char verb) {
    // A nil argument or a nil error has no type to show, so %s of Error() gives "%!s(<nil>)".
    if (a.IsNil() || (a.AsError() && !*a.AsError())) return std::string("%!") + verb + "(<nil>)";
    Spec v;
    return std::string("%!") + verb + "(" + typeName(a) + "=" + *format(a, v) + ")";
  }
};

std::string Printer::valueTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "[]interface {}";
    case Value::Kind::Object: return "map[string]interface {}";
    case Value::Kind::Record: return v.AsRecord().TypeName;
  }
  return "?";
}

// Go type names by alternative: every signed integer is "int" and every unsigned one is "uint",
// whatever its C++ width. List and map names are the ones stored when the Arg was built.
std::string Printer::typeName(const Arg& a) {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(uint64_t) const { return "uint"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Error& e) const { return e ? "*errors.errorString" : "<nil>"; }
    std::string operator()(const Value& v) const { return valueTypeName(v); }
    std::string operator()(const std::shared_ptr<const Record>& r) const { return r->typeName; }
    std::string operator()(const std::shared_ptr<const Custom>& c) const { return c->typeName; }
    std::string operator()(const std::shared_ptr<const Arg::ListBox>& l) const { return l->typeName; }
    std::string operator()(const std::shared_ptr<const Arg::MapBox>& m) const { return m->typeName; }
  };
  return std::visit(V{}, a.v_);
}

// Scalar kinds are rewrapped as Args and sent through format, so they follow the same verb rules
// as plain arguments.
std::optional<std::string> Printer::valueFormat(const Value& v, const Spec& sp) {
  switch (v.kind()) {
    case Value::Kind::Null: return format(Arg(), sp);
    case Value::Kind::Bool: return format(Arg(v.AsBool()), sp);
    case Value::Kind::Int: return format(Arg(v.AsInt()), sp);
    case Value::Kind::Float: return format(Arg(v.AsFloat()), sp);
    case Value::Kind::String: return format(Arg(v.AsString()), sp);
    case Value::Kind::Array: {
      if (sp.verb == 'T') return valueTypeName(v);
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        auto t = valueFormat(e, sp);
        out += t ? *t : bad(Arg(e), sp.verb);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      if (sp.verb == 'T') return valueTypeName(v);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        // Keys use the same Spec, so %q quotes them too. When the verb does not fit a key, the raw
        // key is shown.
        auto kt = format(Arg(k), sp);
        auto t = valueFormat(e, sp);
        out += (kt ? *kt : k) + ":" + (t ? *t : bad(Arg(e), sp.verb));
      }
      return out + "]";
    }
    case Value::Kind::Record: {
      // As Go prints a struct: "{v1 v2}", with %+v "{Name:v1 Other:v2}".
      if (sp.verb == 'T') return valueTypeName(v);
      std::string out = "{";
      bool first = true;
      for (const auto& f : v.AsRecord().Fields) {
        if (!first) out += ' ';
        first = false;
        // %+v prefixes each field with its name, recursively: {ID:c1 N:2}.
        if (sp.plusV) out += f.Name + ":";
        auto t = valueFormat(f.Val, sp);
        out += t ? *t : bad(Arg(f.Val), sp.verb);
      }
      return out + "}";
    }
  }
  return std::nullopt;
}

std::optional<std::string> Printer::format(const Arg& a, const Spec& sp) {
  char verb = sp.verb;
  // %T is checked first, so it works for every kind, including nil.
  if (verb == 'T') return typeName(a);
  if (verb == 'w') {
    // %w prints as %v. Capturing the error as a cause is done by vformat.
    Spec v = sp;
    v.verb = 'v';
    return format(a, v);
  }
  if (a.IsNil()) {
    // Nil prints only under %v; %s of nil falls through to "%!s(<nil>)".
    if (verb == 'v' || verb == 's') return verb == 'v' ? std::optional<std::string>("<nil>") : std::nullopt;
    return std::nullopt;
  }
  if (auto* b = a.AsBool()) {
    if (verb == 'v' || verb == 't') return std::string(*b ? "true" : "false");
    return std::nullopt;
  }
  if (a.AsInt() || a.AsUint()) {
    bool neg = a.AsInt() && *a.AsInt() < 0;
    // Negating in unsigned arithmetic also covers the smallest int64: 0 - 2^63 wraps to 2^63, its
    // true magnitude.
    uint64_t mag =
        a.AsInt() ? (neg ? 0 - static_cast<uint64_t>(*a.AsInt()) : static_cast<uint64_t>(*a.AsInt())) : *a.AsUint();
    auto digits = [&](int base, bool upper) {
      char buf[80];
      auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
      std::string s(buf, r.ptr);
      if (upper) s = text::ToUpperASCII(s);
      return s;
    };
    switch (verb) {
      case 'v':
      // Only %v and %d honour + and blank; only %x and %X honour #.
      case 'd': return withSign((neg ? "-" : "") + digits(10, false), sp.plus, sp.space);
      case 'x': return (neg ? "-" : "") + std::string(sp.sharp ? "0x" : "") + digits(16, false);
      case 'X': return (neg ? "-" : "") + std::string(sp.sharp ? "0X" : "") + digits(16, true);
      case 'o': return (neg ? "-" : "") + digits(8, false);
      case 'b': return (neg ? "-" : "") + digits(2, false);
      case 'c':
      case 'q': {
        std::string r;
        // The value is cut to 32 bits and encoded as UTF-8 by hand. For example, 0xE9 gives the
        // bytes 0xC3 0xA9.
        uint32_t c = static_cast<uint32_t>(mag);
        if (c < 0x80) r = std::string(1, static_cast<char>(c));
        else if (c < 0x800) r = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
          r = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
        else
          r = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        if (verb == 'c') return r;
        // The + flag (%+q) selects ASCII-only escaping.
        std::string q = quoteWith(r, sp.plus);
        // The double-quoted text is reshaped into a rune literal. A single quote must then be
        // escaped, while a double quote no longer needs to be.
        if (q == "\"'\"") return std::string("'\\''");
        if (q == "\"\\\"\"") return std::string("'\"'");
        return "'" + q.substr(1, q.size() - 2) + "'";
      }
      case 'f':
      case 'e':
      // Integers reject float verbs, so the caller prints "%!f(int=…)".
      case 'g': return std::nullopt;
      default: return std::nullopt;
    }
  }
  if (auto* d = a.AsFloat()) {
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'f':
      case 'F':
      case 'e':
      case 'E': return floatText(*d, sp, verb);
      default: return std::nullopt;
    }
  }
  // Shared by strings, non-nil errors (their message) and Custom values (their String() text).
  auto stringVerb = [&](const std::string& s) -> std::optional<std::string> {
    switch (verb) {
      case 'v':
      // A precision truncates the text to that many bytes.
      case 's': return sp.prec >= 0 ? s.substr(0, static_cast<size_t>(sp.prec)) : s;
      case 'q': return sp.plus ? QuoteASCII(s) : Quote(s);
      case 'x':
      case 'X': {
        return text::HexEncode(s, verb == 'x' ? text::HexCase::Lower : text::HexCase::Upper);
      }
      default: return std::nullopt;
    }
  };
  if (auto* s = a.AsString()) return stringVerb(*s);
  if (auto* e = a.AsError()) {
    // A nil error prints as "<nil>" only under %v.
    if (!*e) return verb == 'v' ? std::optional<std::string>("<nil>") : std::nullopt;
    return stringVerb(e->Message());
  }
  if (auto* v = a.AsValue()) return valueFormat(*v, sp);
  if (auto* c = std::get_if<std::shared_ptr<const Custom>>(&a.v_)) return stringVerb((*c)->text);
  if (auto* r = a.AsRecord()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, f] : r->fields) {
      if (!first) out += ' ';
      first = false;
      if (sp.plusV) out += name + ":";
      // Each field is formatted with the enclosing Spec. When the verb does not fit a field, only
      // that field prints as a wrong-verb text.
      auto t = format(f, sp);
      out += t ? *t : bad(f, verb);
    }
    return out + "}";
  }
  if (auto* l = a.AsList()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : *l) {
      if (!first) out += ' ';
      first = false;
      auto t = format(e, sp);
      out += t ? *t : bad(e, verb);
    }
    return out + "]";
  }
  if (auto* m = a.AsMap()) {
    // Entries print in the order of their keys' plain text.
    std::vector<std::pair<std::string, const std::pair<Arg, Arg>*>> items;
    Spec plain;
    // Entries are ordered by the key's %v text; a key that %v cannot format sorts as "".
    for (const auto& kv : *m) items.emplace_back(format(kv.first, plain).value_or(""), &kv);
    // A stable sort keeps insertion order for keys with equal text.
    std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out = "map[";
    bool first = true;
    for (const auto& [keyText, kv] : items) {
      if (!first) out += ' ';
      first = false;
      auto kt = format(kv->first, sp);
      auto vt = format(kv->second, sp);
      out += (kt ? *kt : keyText) + ":" + (vt ? *vt : bad(kv->second, verb));
    }
    return out + "]";
  }
  return std::nullopt;
}

// Go's %v of this argument; an empty string when %v does not fit it.
std::string Arg::Text() const {
  Spec sp;
  auto t = Printer::format(*this, sp);
  return t ? *t : std::string();
}

std::string Arg::TypeName() const { return Printer::typeName(*this); }

namespace {

// Consumes args left to right, one per directive. A '*' width or precision also takes one
// argument.
std::string vformat(std::string_view f, const std::vector<Arg>& args, Error* cause) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      // Copies the literal run up to the next '%' in one append.
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    // A trailing '%' ends the output with "%!(NOVERB)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may appear in any order and may repeat.
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    auto readNum = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        // '*' always consumes an argument. If that argument is not a signed integer, the field
        // keeps its previous value.
        if (argi < args.size() && args[argi].AsInt()) dst = static_cast<int>(*args[argi].AsInt());
        argi++;
        return;
      }
      int n = 0;
      bool any = false;
      // Digits stop being read once the value reaches 100000, which keeps n within int.
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
        n = n * 10 + (f[i] - '0');
        i++;
        any = true;
      }
      if (any) dst = n;
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A '.' with no digits means precision 0, as in "%.f".
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // One verb, possibly a multi-byte rune.
    auto [r, n] = decodeRune(f, i);
    std::string verbText(f.substr(i, n));
    i += n;
    // "%%" consumes no argument.
    if (r == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verbText + "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // A multi-byte verb becomes '?', which none of the scalar cases accept.
    sp.verb = n == 1 ? static_cast<char>(r) : '?';
    // %+v sets plusV and clears plus, so nested numbers do not get a '+' sign.
    if (sp.verb == 'v' && sp.plus) {
      sp.plusV = true;
      sp.plus = false;
    }
    // Only VErrorf passes a cause, so Sprintf prints %w as %v. Here a nil or non-error argument
    // prints as "%!w(type=value)" and is not formatted further.
    if (sp.verb == 'w' && cause) {
      if (auto* e = a.AsError(); e && *e) {
        // The first non-nil %w error becomes the cause; later ones are only printed.
        if (!*cause) *cause = *e;
      } else {
        out += Printer::bad(a, 'w');
        continue;
      }
    }
    auto text = Printer::format(a, sp);
    if (!text) {
      // For a multi-byte verb, only the type is printed, without the value.
      out += n == 1 ? Printer::bad(a, sp.verb) : "%!" + verbText + "(" + Printer::typeName(a) + ")";
      continue;
    }
    // Only numbers may be zero-padded.
    bool numeric = a.AsInt() || a.AsUint() || a.AsFloat();
    out += pad(*text, sp, numeric);
  }
  // Leftover arguments are listed as type=%v pairs: "a" with 1 gives "a%!(EXTRA int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += Printer::typeName(args[k]) + "=" + args[k].Text();
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string VSprintf(std::string_view format, const std::vector<Arg>& args) { return vformat(format, args, nullptr); }

// cause stays empty when no %w matched a non-nil error.
Error VErrorf(std::string_view format, const std::vector<Arg>& args) {
  Error cause;
  std::string text = vformat(format, args, &cause);
  return Error::WithCause(std::move(text), cause);
}

}  // namespace vellicor::support::gofmt
