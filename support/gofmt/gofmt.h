// Printf-style formatting with the verbs the system's messages use:
// %s %d %v %+v %q %+q %T %w (also %x %X %f %g %c %t %%), with widths,
// precisions and the flags - + # 0 and blank. Lists print as
// "[a b c]", maps as "map[k:v ...]" in key order, nil as "<nil>".
// A wrong verb, a missing or an extra argument prints as Go prints it
// ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA string=x)").
// Plain functions: any thread may call them.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::support::gofmt {

class Arg;

// A record for %v / %+v: its type name and fields in declared order.
struct Record {
  std::string typeName;
  std::vector<std::pair<std::string, Arg>> fields;
};

// A value of a program type that prints through its own text (Go's
// Stringer) and can be read back by its type with Arg::Get<T>().
struct Custom {
  std::any value;
  std::string text;
  std::string typeName;
};

// One owning argument of a format.
class Arg {
 public:
  using List = std::vector<Arg>;
  using Map = std::vector<std::pair<Arg, Arg>>;  // sorted by key when printed

  Arg() : v_(std::monostate{}) {}
  Arg(std::nullptr_t) : v_(std::monostate{}) {}
  Arg(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T u) : v_(static_cast<uint64_t>(u)) {}
  Arg(char c) : v_(static_cast<int64_t>(c)) {}
  Arg(float f) : v_(static_cast<double>(f)) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(std::string&& s) : v_(std::move(s)) {}
  Arg(const Error& e) : v_(e) {}
  Arg(const Value& v) : v_(v) {}
  Arg(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}
  Arg(Custom c) : v_(std::make_shared<const Custom>(std::move(c))) {}
  Arg(List l, std::string typeName = "[]interface {}")
      : v_(std::make_shared<const ListBox>(ListBox{std::move(l), std::move(typeName)})) {}
  static Arg MapOf(Map m, std::string typeName = "map[string]interface {}") {
    Arg a;
    a.v_ = std::make_shared<const MapBox>(MapBox{std::move(m), std::move(typeName)});
    return a;
  }

  template <class T>
  Arg(const std::vector<T>& items) : Arg(toList(items), "[]" + typeNameOf<T>()) {}
  template <class K, class V, class C>
  Arg(const std::map<K, V, C>& m) : Arg(MapOf(toMap(m), "map[" + typeNameOf<K>() + "]" + typeNameOf<V>())) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}
  template <class T>
  Arg(T* p) = delete;  // print what a pointer points at, not the pointer

  // Program types with a String() member print as that text.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  } &&(!std::convertible_to<T, std::string_view>)&&(!std::same_as<T, Error>)Arg(const T& t)
      : Arg(Custom{std::any(t), std::string(t.String()), typeid(T).name()}) {
  }

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Error* AsError() const { return std::get_if<Error>(&v_); }
  const Value* AsValue() const { return std::get_if<Value>(&v_); }
  const Record* AsRecord() const;
  const List* AsList() const;
  const Map* AsMap() const;
  // The program value behind a Custom argument, by its type.
  template <class T>
  const T* Get() const {
    if (auto* c = std::get_if<std::shared_ptr<const Custom>>(&v_)) return std::any_cast<T>(&(*c)->value);
    return nullptr;
  }

  // Go's %v and %T of this argument.
  std::string Text() const;
  std::string TypeName() const;

 private:
  friend class Printer;
  struct ListBox {
    List items;
    std::string typeName;
  };
  struct MapBox {
    Map entries;
    std::string typeName;
  };
  template <class T>
  static List toList(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& i : items) l.emplace_back(i);
    return l;
  }
  template <class K, class V, class C>
  static Map toMap(const std::map<K, V, C>& m) {
    Map out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_back(Arg(k), Arg(v));
    return out;
  }
  template <class T>
  static std::string typeNameOf() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) return "int";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else return "interface {}";
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Error, Value,
               std::shared_ptr<const Record>, std::shared_ptr<const Custom>, std::shared_ptr<const ListBox>,
               std::shared_ptr<const MapBox>>
      v_;
};

std::string VSprintf(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::vector<Arg>{Arg(args)...});
}

// Like Sprintf; the first %w argument becomes the new error's cause.
Error VErrorf(std::string_view format, const std::vector<Arg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(format, std::vector<Arg>{Arg(args)...});
}

// Go's %q of a text, and %+q (everything outside ASCII escaped).
std::string Quote(std::string_view s);
std::string QuoteASCII(std::string_view s);
// Go's %v of a float64: shortest form, exponent form at 1e+06 and up
// or below 1e-04.
std::string FormatFloat(double d);

}  // namespace vellicor::support::gofmt
