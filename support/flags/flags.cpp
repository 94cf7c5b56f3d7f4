/*
 * Parses command-line flags. The file has number, bool, size and duration parsers whose error
 * texts start with "strconv." or "time:", and a FlagSet that binds flags to caller storage. Each
 * typed Var function writes the default into the caller's variable, wraps parse and format lambdas
 * in a FuncValue, and registers the result through Var. Var indexes the flag by long name and by
 * an optional one-letter shorthand. Parse walks the words once and hands long and short forms to
 * parseLong and parseShort, which both funnel into set. FlagUsages later renders the visible flags
 * in registration order.
 */
#include "support/flags/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "support/gofmt/gofmt.h"

namespace vellicor::support::flags {

// parseLong and parseShort return this for an unregistered --help or -h, so callers can use Is to
// tell a help request from a bad flag.
const ErrorKind HelpRequested{"help requested"};

namespace {

std::string quote(std::string_view s) { return gofmt::Quote(s); }

// Go's %q of a single byte: a character literal.
std::string quoteChar(char c) {
  // A single quote has to be escaped inside a character literal, so it is handled separately.
  if (c == '\'') return "'\\''";
  // Any other byte reuses the double-quoted form with its outer quotes swapped. A double quote
  // comes back escaped, so it is replaced by its plain literal, since it needs no escape between
  // single quotes.
  std::string q = quote(std::string_view(&c, 1));
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error numError(std::string_view fn, std::string_view text, std::string_view what) {
  // For example, numError("ParseInt", "x", "invalid syntax") gives strconv.ParseInt: parsing, then
  // the quoted text, then ": invalid syntax".
  return Error::New(std::string("strconv.") + std::string(fn) + ": parsing " + quote(text) + ": " + std::string(what));
}

// saw records the class of the previous character: '^' at the start, '0' after a digit or base
// prefix, '_' after an underscore. So "1_000" and "0x_1" pass, while "_1", "1__0" and "1_" fail.
bool underscoreOK(std::string_view s) {
  // Underscores may only stand between digits or between a base prefix and
  // a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    // Hex letters count as digits only after an 0x prefix, which keeps this check in line with the
    // base that parseUnsigned picked.
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c != '_') return false;  // an invalid character; the caller reports it
    if (saw != '0') return false;
    saw = '_';
  }
  return saw != '_';
}

// Digits of `s` in `base` (2..36) into an unsigned value; false on a bad digit.
Result<uint64_t> parseDigits(std::string_view fn, std::string_view orig, std::string_view s, int base,
                             bool allowUnderscore, uint64_t max) {
  if (s.empty()) return Fail(numError(fn, orig, "invalid syntax"));
  uint64_t n = 0;
  bool range = false;
  // Characters are still checked for validity after overflow is seen, so a bad digit later in the
  // text reports invalid syntax rather than out of range.
  for (char c : s) {
    // Underscores are skipped here, and their placement is checked afterwards against the whole
    // text.
    if (c == '_' && allowUnderscore) continue;
    int d;
    // Letters map to 10..35 in either case; the next check decides whether that value fits the
    // base.
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return Fail(numError(fn, orig, "invalid syntax"));
    if (d >= base) return Fail(numError(fn, orig, "invalid syntax"));
    if (range) continue;
    // This tests for overflow without wrapping: n*base+d <= max holds exactly when n <=
    // (max-d)/base. For max=65535 in base 10, n=6553 with d=6 gives 65529/10=6552, so 65536 is out
    // of range, while d=5 passes and gives 65535.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return Fail(numError(fn, orig, "value out of range"));
  return n;
}

Result<uint64_t> parseUnsigned(std::string_view fn, std::string_view orig, std::string_view s, int base, uint64_t max) {
  bool base0 = base == 0;
  // Base 0 takes the base from the prefix: 0x means hex, 0o octal, 0b binary, a bare leading 0
  // octal, and anything else decimal. So "0x1F" parses "1F" in base 16 and "017" parses "17" in
  // base 8.
  if (base0) {
    base = 10;
    if (s.size() > 1 && s[0] == '0') {
      char b = static_cast<char>(s[1] | 0x20);
      if (b == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (b == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (b == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
      // An 0x or 0b prefix with nothing after it is invalid syntax. An empty rest in base 8 yields
      // zero.
      if (s.empty() && base != 8) return Fail(numError(fn, orig, "invalid syntax"));
      if (s.empty()) return uint64_t{0};
    }
  }
  auto n = parseDigits(fn, orig, s, base, base0, max);
  if (!n) return n;
  // Underscores are allowed only in base-0 parsing. They are checked against the full original
  // text, sign included, once the digits have parsed.
  if (base0 && orig.find('_') != std::string_view::npos && !underscoreOK(orig)) {
    return Fail(numError(fn, orig, "invalid syntax"));
  }
  return n;
}

// Bit sizes of 64 or more take the full range, which avoids shifting a 64-bit value by 64; bits=16
// gives 65535.
uint64_t maxUnsigned(int bits) { return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1; }

// A value bound to caller storage through two functions.
class FuncValue final : public Value {
 public:
  FuncValue(std::string type, std::function<Error(const std::string&)> set, std::function<std::string()> get)
      : type_(std::move(type)), set_(std::move(set)), get_(std::move(get)) {}
  Error Set(const std::string& text) override { return set_(text); }
  std::string String() const override { return get_(); }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
  std::function<Error(const std::string&)> set_;
  std::function<std::string()> get_;
};

// Formats items as [a b c]. An empty list gives [], which FlagUsages treats as having no default.
std::string joinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// Empty text is rejected here so that the error names ParseUint instead of an inner helper.
Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(numError("ParseUint", text, "invalid syntax"));
  return parseUnsigned("ParseUint", text, text, base, maxUnsigned(bits));
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(numError("ParseInt", text, "invalid syntax"));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // For bits=8, cutoff is 128. Positive values must stay below it and negative magnitudes may
  // equal it, which gives the range -128..127.
  uint64_t cutoff = uint64_t{1} << (bits - 1);  // magnitude of the minimum
  // Digits are parsed against the full uint64 range, and the signed bound is applied afterwards so
  // that the sign decides the limit.
  auto n = parseUnsigned("ParseInt", text, s, base, std::numeric_limits<uint64_t>::max());
  if (!n) return Fail(n.error());
  if ((!neg && *n >= cutoff) || (neg && *n > cutoff)) return Fail(numError("ParseInt", text, "value out of range"));
  // The minimum's magnitude does not fit a positive value at bits=64, so it is built by shifting
  // INT64_MIN right. For bits=8 a shift of 56 gives -128.
  if (neg) return *n == cutoff ? std::numeric_limits<int64_t>::min() >> (64 - bits) : -static_cast<int64_t>(*n);
  return static_cast<int64_t>(*n);
}

Result<bool> ParseBool(std::string_view text) {
  // Only these exact spellings are accepted; "yes" or "tRUE" fail with invalid syntax.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Fail(numError("ParseBool", text, "invalid syntax"));
}

// Units are always powers of 1024, whatever the suffix. "1.5 GiB", "1.5g" and "1.5GB" all give
// 1.5*1024^3 = 1610612736.
Result<int64_t> RAMInBytes(std::string_view size) {
  auto invalid = [&] { return Fail(gofmt::Errorf("invalid size: '%s'", std::string(size))); };
  // Digits with dot-separated groups of digits after them (of which only
  // one reads as a number), an optional blank, then an optional unit
  // letter, "i" and "b", in either case.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < size.size() && size[i] >= '0' && size[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return invalid();
  while (i < size.size() && size[i] == '.') {
    ++i;
    if (!digits()) return invalid();
  }
  // number keeps every dot group. "1.2.3" passes this grammar, but strtod stops at the second dot,
  // so the end check below rejects it.
  const std::string number(size.substr(0, i));
  if (i < size.size() && size[i] == ' ') ++i;
  static constexpr std::string_view units = "kmgtp";
  int exponent = 0;
  if (i < size.size()) {
    const char c = static_cast<char>(size[i] | 0x20);
    // A unit letter's position in units gives its power: k is 1 and p is 5.
    if (const auto u = units.find(c); u != std::string_view::npos) {
      exponent = static_cast<int>(u) + 1;
      ++i;
    }
  }
  // The i and the b are each optional but must come in that order, so "1kb" and "1KiB" are
  // accepted and "1bi" is not.
  if (i < size.size() && (size[i] | 0x20) == 'i') ++i;
  if (i < size.size() && (size[i] | 0x20) == 'b') ++i;
  if (i != size.size()) return invalid();
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return invalid();
  for (int k = 0; k < exponent; ++k) v *= 1024;
  // Values at or above 2^63 are rejected before the cast, including infinity from a very long
  // digit string.
  if (!(v < 9.223372036854775807e18)) return invalid();
  // The cast truncates toward zero, so "1.5k" gives 1536 and "0.1k" gives 102.
  return static_cast<int64_t>(v);
}

// Parses a sequence of number-and-unit pairs and sums them in nanoseconds. For example, "1h30m"
// gives 5400000000000 and "1.5s" gives 1500000000.
Result<int64_t> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only input accepted without a unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  // Magnitudes are tracked unsigned up to 2^63 so that the most negative value can be represented.
  // The tighter positive limit is enforced at the end.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Overflow is recorded while the digits are read and reported once they end.
      if (v > (limit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    // The fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits that no longer fit are dropped rather than rejected, so a very long
        // fraction only loses precision.
        if (f <= (limit - 1) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
      }
      post = i > start;
    }
    // A lone "." with no digits on either side is invalid, while ".5s" and "5.s" are accepted.
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return Fail(Error::New("time: missing unit in duration " + quote(text)));
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail(Error::New("time: unknown unit " + quote(unitText) + " in duration " + quote(text)));
    // The check comes before the multiplication so that v*unit cannot wrap. For example,
    // "3000000h" exceeds 2^63 ns and fails.
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double. For "1.5s", f=5 and scale=10, which adds 5*(1e9/10) =
      // 500000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
    s.remove_prefix(u);
  }
  // A negative total of exactly 2^63 maps to INT64_MIN, which negating a positive int64 cannot
  // produce.
  if (neg) return total == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  // Positive totals must stay below 2^63.
  if (total > limit - 1) return invalid();
  return static_cast<int64_t>(total);
}

// Picks the form by size. Below a second it prints ns, the micro unit or ms, with a fraction; from
// a second up it prints h, m and fractional s. For example, 1500000 gives 1.5ms and 5400000000000
// gives 1h30m0s.
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude is taken by unsigned two's-complement negation, so INT64_MIN, whose magnitude
  // does not fit int64, still formats.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, int digits) {
    // v has `digits` digits of fraction; print it without trailing zeros.
    std::string whole = std::to_string(v);
    // Left-padding to digits+1 characters guarantees a whole part: frac(5, 3) pads to "0005" and
    // prints 0.005.
    if (static_cast<int>(whole.size()) <= digits) whole.insert(0, static_cast<size_t>(digits) + 1 - whole.size(), '0');
    std::string a = whole.substr(0, whole.size() - static_cast<size_t>(digits));
    std::string b = whole.substr(whole.size() - static_cast<size_t>(digits));
    while (!b.empty() && b.back() == '0') b.pop_back();
    return b.empty() ? a : a + "." + b;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    // Seconds and their fraction come from the remainder modulo one minute. Minutes are split into
    // hours only when there are at least 60.
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = frac(secsNs, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The first registration of a name wins: a repeated name returns the existing flag and drops the
// new value. A shorthand is kept only if it is one character and not already taken. DefValue is
// captured from String at this moment, which is why each typed Var function stores the default
// before calling Var.
Flag& FlagSet::Var(std::shared_ptr<flags::Value> value, std::string name, std::string shorthand, std::string usage) {
  if (auto it = byName_.find(name); it != byName_.end()) return *it->second;
  auto flag = std::make_shared<Flag>();
  flag->Name = std::move(name);
  flag->Usage = std::move(usage);
  flag->DefValue = value->String();
  flag->Value = std::move(value);
  if (shorthand.size() == 1 && !byShorthand_.contains(shorthand[0])) {
    flag->Shorthand = shorthand;
    byShorthand_[shorthand[0]] = flag;
  }
  byName_[flag->Name] = flag;
  flags_.push_back(flag);
  return *flag;
}

Flag& FlagSet::BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  auto v = std::make_shared<FuncValue>(
      "bool",
      [p](const std::string& t) -> Error {
        auto b = ParseBool(t);
        if (!b) return b.error();
        *p = *b;
        return {};
      },
      [p] { return std::string(*p ? "true" : "false"); });
  Flag& f = Var(v, std::move(name), std::move(shorthand), std::move(usage));
  // NoOptDefVal lets --name or -n set true without consuming the next word; --name=false still
  // sets false.
  f.NoOptDefVal = "true";
  return f;
}

Flag& FlagSet::StringVar(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  *p = std::move(def);
  auto v = std::make_shared<FuncValue>(
      "string",
      [p](const std::string& t) -> Error {
        *p = t;
        return {};
      },
      [p] { return *p; });
  return Var(v, std::move(name), std::move(shorthand), std::move(usage));
}

namespace {
// The integer Var functions share this helper. The bits passed to the parser set the accepted
// range before the result is cast to T, and String prints through std::to_string.
template <class T, class Parse>
std::shared_ptr<Value> numberValue(T* p, std::string type, Parse parse) {
  return std::make_shared<FuncValue>(
      std::move(type),
      [p, parse](const std::string& t) -> Error {
        auto n = parse(t);
        if (!n) return n.error();
        *p = static_cast<T>(*n);
        return {};
      },
      [p] { return std::to_string(*p); });
}
}  // namespace

Flag& FlagSet::IntVar(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  *p = def;
  // Base 0, so 0x, 0o and 0b prefixes and underscores between digits are accepted.
  return Var(numberValue(p, "int", [](const std::string& t) { return ParseInt(t, 0, 64); }), std::move(name),
             std::move(shorthand), std::move(usage));
}

Flag& FlagSet::Int64Var(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  *p = def;
  return Var(numberValue(p, "int64", [](const std::string& t) { return ParseInt(t, 0, 64); }), std::move(name),
             std::move(shorthand), std::move(usage));
}

Flag& FlagSet::Uint16Var(uint16_t* p, std::string name, std::string shorthand, uint16_t def, std::string usage) {
  *p = def;
  return Var(numberValue(p, "uint16", [](const std::string& t) { return ParseUint(t, 0, 16); }), std::move(name),
             std::move(shorthand), std::move(usage));
}

Flag& FlagSet::Uint64Var(uint64_t* p, std::string name, std::string shorthand, uint64_t def, std::string usage) {
  *p = def;
  return Var(numberValue(p, "uint64", [](const std::string& t) { return ParseUint(t, 0, 64); }), std::move(name),
             std::move(shorthand), std::move(usage));
}

Flag& FlagSet::DurationVar(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  *p = def;
  auto v = std::make_shared<FuncValue>(
      "duration",
      [p](const std::string& t) -> Error {
        auto d = ParseDuration(t);
        if (!d) return d.error();
        *p = *d;
        return {};
      },
      [p] { return FormatDuration(*p); });
  return Var(v, std::move(name), std::move(shorthand), std::move(usage));
}

// Each Set appends one item, so repeating the flag accumulates values. No default is written, so
// the caller's vector keeps its contents. A validator may reject the text or rewrite it before it
// is stored.
Flag& FlagSet::ListVar(std::vector<std::string>* p, std::string name, std::string shorthand, std::string usage,
                       Validator validator) {
  auto v = std::make_shared<FuncValue>(
      "list",
      [p, validator](const std::string& t) -> Error {
        if (validator) {
          auto checked = validator(t);
          if (!checked) return checked.error();
          p->push_back(std::move(*checked));
        } else {
          p->push_back(t);
        }
        return {};
      },
      [p] { return joinList(*p); });
  return Var(v, std::move(name), std::move(shorthand), std::move(usage));
}

// Each Set adds one entry, split at the first '=': "a=b=c" stores key a with value "b=c", and "a"
// stores key a with an empty value. A repeated key is overwritten. String prints entries in key
// order, for example map[a:b c:].
Flag& FlagSet::MapVar(std::map<std::string, std::string>* p, std::string name, std::string shorthand, std::string usage,
                      Validator validator) {
  auto v = std::make_shared<FuncValue>(
      "map",
      [p, validator](const std::string& t) -> Error {
        std::string text = t;
        if (validator) {
          auto checked = validator(t);
          if (!checked) return checked.error();
          text = std::move(*checked);
        }
        auto eq = text.find('=');
        if (eq == std::string::npos) (*p)[text] = "";
        else (*p)[text.substr(0, eq)] = text.substr(eq + 1);
        return {};
      },
      [p] {
        std::string out = "map[";
        bool first = true;
        for (const auto& [k, val] : *p) {
          if (!first) out += ' ';
          first = false;
          out += k + ":" + val;
        }
        return out + "]";
      });
  return Var(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

// Returns false both for unknown names and for flags never set through Parse or Set.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->Changed;
}

// Uses the same set path as parsing, so it also marks the flag Changed and wraps errors with the
// flag's name.
Error FlagSet::Set(std::string_view name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("no such flag -" + std::string(name));
  return set(*f, value);
}

Error FlagSet::SetAnnotation(std::string_view name, std::string key, std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("no such flag -" + std::string(name));
  f->Annotations[std::move(key)] = std::move(values);
  return {};
}

// Hidden flags still parse; only FlagUsages skips them.
Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Error::New("flag " + quote(name) + " does not exist");
  f->Hidden = true;
  return {};
}

// Exceptions thrown by Value::Set are caught so that they report like any other parse failure. The
// message quotes the value and both spellings of the flag and keeps the original error as its
// cause. Changed is set only on success.
Error FlagSet::set(Flag& flag, const std::string& value) {
  Error err;
  try {
    err = flag.Value->Set(value);
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  if (err) {
    std::string flagName = flag.Shorthand.empty() ? "--" + flag.Name : "-" + flag.Shorthand + ", --" + flag.Name;
    return Error::WithCause("invalid argument " + quote(value) + " for " + quote(flagName) + " flag: " + err.Message(),
                            err);
  }
  flag.Changed = true;
  return {};
}

// The word is split at the first '=', so --name=a=b gives the value a=b. Without '=', a flag with
// NoOptDefVal uses it; otherwise the next word is consumed whatever it looks like, so in --name -x
// the value is -x.
Error FlagSet::parseLong(const std::string& word, const std::vector<std::string>& arguments, std::size_t& next) {
  std::string name = word.substr(2);
  // Rejects words such as ---x and --=x.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + word);
  std::string value;
  bool hasValue = false;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  Flag* flag = Lookup(name);
  if (!flag) {
    // help is reported specially only when no flag of that name was registered.
    if (name == "help") return Error::New(HelpRequested, "help requested");
    return Error::New("unknown flag: --" + name);
  }
  if (!hasValue) {
    if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
    } else if (next < arguments.size()) {
      value = arguments[next++];
    } else {
      return Error::New("flag needs an argument: " + word);
    }
  }
  return set(*flag, value);
}

Error FlagSet::parseShort(const std::string& word, const std::vector<std::string>& arguments, std::size_t& next) {
  // The letters still to read are word[at...]; a group of booleans is read
  // letter by letter without copying what is left.
  std::string_view all(word);
  for (std::size_t at = 1; at < all.size();) {
    std::string_view shorthands = all.substr(at);
    char c = shorthands[0];
    auto it = byShorthand_.find(c);
    if (it == byShorthand_.end()) {
      if (c == 'h') return Error::New(HelpRequested, "help requested");
      return Error::New("unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(shorthands));
    }
    Flag& flag = *it->second;
    std::string value;
    std::size_t after = at + 1;
    // The cases are tried in order. -p=val takes the rest after '='. A flag with NoOptDefVal
    // consumes only its letter, so -abc sets a, b and c in turn. Otherwise the rest of the word is
    // the value, as in -p8080. With nothing left, the next word is taken.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      after = all.size();
    } else if (!flag.NoOptDefVal.empty()) {
      value = flag.NoOptDefVal;
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      after = all.size();
    } else if (next < arguments.size()) {
      value = arguments[next++];
    } else {
      return Error::New("flag needs an argument: " + quoteChar(c) + " in -" + std::string(shorthands));
    }
    if (Error err = set(flag, value)) return err;
    at = after;
  }
  return {};
}

// Words shorter than two characters or not starting with '-' are positional, which includes a lone
// '-'. With interspersed_ false, the first positional word ends flag parsing and everything after
// it is kept as arguments. A bare -- always ends flag parsing and is itself dropped.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // Each word is looked at once: `next` walks the words, flag values
  // included, so the cost grows with the number of words.
  std::size_t next = 0;
  // next already points past the current word here, so the word is not added twice.
  auto restToArgs = [&] { args_.insert(args_.end(), arguments.begin() + next, arguments.end()); };
  while (next < arguments.size()) {
    const std::string& word = arguments[next++];
    if (word.size() < 2 || word[0] != '-') {
      args_.push_back(word);
      if (!interspersed_) {
        restToArgs();
        return {};
      }
      continue;
    }
    Error err;
    if (word[1] == '-') {
      if (word.size() == 2) {
        restToArgs();
        return {};
      }
      err = parseLong(word, arguments, next);
    } else {
      err = parseShort(word, arguments, next);
    }
    // Parsing stops at the first error; positional words collected so far stay in args_.
    if (err) return err;
  }
  return {};
}

// Works in two passes: the first builds each left column and finds the widest, and the second pads
// every line to that width plus three spaces. Bool flags omit the type name. Defaults that read as
// zero values (empty, false, 0, [], map[], 0s) are not shown, and string defaults are quoted.
std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : flags_) {
    if (f->Hidden) continue;
    std::string left = f->Shorthand.empty() ? "      --" + f->Name : "  -" + f->Shorthand + ", --" + f->Name;
    if (f->Value->Type() != "bool") left += " " + f->Value->Type();
    width = std::max(width, left.size());
    std::string usage = f->Usage;
    if (!f->DefValue.empty() && f->DefValue != "false" && f->DefValue != "0" && f->DefValue != "[]" &&
        f->DefValue != "map[]" && f->DefValue != "0s") {
      usage += " (default " + (f->Value->Type() == "string" ? quote(f->DefValue) : f->DefValue) + ")";
    }
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace vellicor::support::flags
