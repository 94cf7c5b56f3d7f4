// The dynamic value shared by event payloads, matrix values, expression
// values and JSON from the instance: null, bool, integer, float, string,
// array, object or record. Values compare by kind: the integer 1, the float
// 1 and the string "1" are three different values. Arrays, objects and
// records are shared between copies and cloned on the first write, so
// copying is cheap.
//
// A record is a typed value with named fields in declaration order, each
// with the key it is written under in JSON (a program record such as a
// step result, as opposed to a map of arbitrary keys).
//
// Copies may be used on different threads, since shared parts are cloned
// before a write; one value itself is changed by one thread at a time.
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
  enum class Kind { Null, Bool, Int, Float, String, Array, Object, Record };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  struct Field;
  struct Record;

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
  Value(Record r);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsRecord() const { return kind() == Kind::Record; }

  // Accessors of the matching kind; a mismatch gives the zero value (an
  // empty record has no type name and no fields).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  // Int or Float as a double.
  double AsNumber() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;
  const Record& AsRecord() const;
  // Writable access; turns the value into that kind when it is another.
  Array& MutArray();
  Object& MutObject();
  Record& MutRecord();

  // Object member, or the record field written under this JSON key; null
  // otherwise.
  const Value* Find(std::string_view key) const;
  // Object member, made when missing (turns a non-object into an object).
  Value& operator[](std::string_view key);

  // Deep, kind-strict equality; records also by type name and fields.
  friend bool operator==(const Value& a, const Value& b);

  // The kind's name: "null", "bool", "int", "float64", "string", "array",
  // "object", "record".
  static std::string_view KindName(Kind k);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>, std::shared_ptr<const Record>>
      v_;
};

// One field of a record.
struct Value::Field {
  std::string Name;     // as declared, e.g. "Outputs"
  std::string JSONKey;  // e.g. "outputs"; empty when the field has none
  Value Val;
  // The key JSON writes the field under: its JSON key, else its name.
  std::string_view Key() const { return JSONKey.empty() ? std::string_view(Name) : std::string_view(JSONKey); }
  friend bool operator==(const Field&, const Field&) = default;
};

struct Value::Record {
  std::string TypeName;  // e.g. "StepResult"
  std::vector<Field> Fields;
  // The field written under this JSON key (Field::Key), or null.
  const Field* Find(std::string_view key) const;
  friend bool operator==(const Record&, const Record&) = default;
};

inline Value::Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

}  // namespace vellicor::support
