// The dynamic value shared by event payloads, matrix values, expression
// values and JSON from the instance: null, bool, integer, float, string,
// array or object. Values compare by kind: the integer 1, the float 1 and
// the string "1" are three different values. Arrays and objects are shared
// between copies and cloned on the first write, so copying is cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellicor::support {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors of the matching kind; a mismatch gives the zero value.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  // Int or Float as a double.
  double AsNumber() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;
  // Writable access; turns the value into that kind when it is another.
  Array& MutArray();
  Object& MutObject();

  // Object member or null.
  const Value* Find(std::string_view key) const;
  // Object member, made when missing (turns a non-object into an object).
  Value& operator[](std::string_view key);

  // Deep, kind-strict equality.
  friend bool operator==(const Value& a, const Value& b);

  // The kind's name: "null", "bool", "int", "float64", "string", "array", "object".
  static std::string_view KindName(Kind k);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>>
      v_;
};

}  // namespace vellicor::support
