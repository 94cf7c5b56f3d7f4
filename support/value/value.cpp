/*
 * A Value holds one of null, bool, int, float, string, array, object or record in a variant; the
 * three containers sit behind shared pointers to const, so copies of a Value share them. The As
 * accessors never fail: for another kind they yield false, 0, or an empty string or container from
 * function-local statics. Writes go through MutArray, MutObject, MutRecord or operator[], which
 * first replace another kind with an empty container and then copy a shared one, giving
 * copy-on-write.
 */
#include "support/value/value.h"

namespace vellicor::support {

namespace {
const std::string& emptyString() {
  static const std::string s;
  return s;
}
const Value::Array& emptyArray() {
  static const Value::Array a;
  return a;
}
const Value::Object& emptyObject() {
  static const Value::Object o;
  return o;
}
const Value::Record& emptyRecord() {
  static const Value::Record r;
  return r;
}
}  // namespace

bool Value::AsBool() const { return IsBool() ? std::get<bool>(v_) : false; }
int64_t Value::AsInt() const { return IsInt() ? std::get<int64_t>(v_) : 0; }
double Value::AsFloat() const { return IsFloat() ? std::get<double>(v_) : 0.0; }
// An int is converted to double, so both number kinds read here; ints beyond 2^53 may round.
double Value::AsNumber() const {
  if (IsInt()) return static_cast<double>(std::get<int64_t>(v_));
  return AsFloat();
}
// The reference stays valid until this Value changes; for another kind it points at a static that
// lives until exit.
const std::string& Value::AsString() const { return IsString() ? std::get<std::string>(v_) : emptyString(); }
const Value::Array& Value::AsArray() const { return IsArray() ? *std::get<5>(v_) : emptyArray(); }
const Value::Object& Value::AsObject() const { return IsObject() ? *std::get<6>(v_) : emptyObject(); }
const Value::Record& Value::AsRecord() const { return IsRecord() ? *std::get<7>(v_) : emptyRecord(); }

Value::Array& Value::MutArray() {
  // A value of another kind is discarded, not converted.
  if (!IsArray()) v_ = std::make_shared<const Array>();
  auto& p = std::get<5>(v_);
  // When another Value shares the container it is copied first, so the const_cast writes into
  // storage no other Value refers to.
  if (p.use_count() > 1) p = std::make_shared<const Array>(*p);
  return const_cast<Array&>(*p);
}

Value::Object& Value::MutObject() {
  if (!IsObject()) v_ = std::make_shared<const Object>();
  auto& p = std::get<6>(v_);
  if (p.use_count() > 1) p = std::make_shared<const Object>(*p);
  return const_cast<Object&>(*p);
}

Value::Record& Value::MutRecord() {
  if (!IsRecord()) v_ = std::make_shared<const Record>();
  auto& p = std::get<7>(v_);
  if (p.use_count() > 1) p = std::make_shared<const Record>(*p);
  return const_cast<Record&>(*p);
}

// A linear scan in field order; with duplicate keys the first one wins.
const Value::Field* Value::Record::Find(std::string_view key) const {
  for (const Field& f : Fields) {
    if (f.Key() == key) return &f;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  // Records are searched before objects; any other kind has no fields and yields nullptr.
  if (IsRecord()) {
    const Field* f = AsRecord().Find(key);
    return f ? &f->Val : nullptr;
  }
  if (!IsObject()) return nullptr;
  const auto& o = *std::get<6>(v_);
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Turns a non-object into an empty object and inserts a null Value for a missing key, so even a
// lookup through [] writes; it also unshares the object as MutObject does.
Value& Value::operator[](std::string_view key) {
  auto& o = MutObject();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so Int 1 and Float 1.0 are unequal; floats compare with ==, so NaN equals
  // nothing.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::Int: return a.AsInt() == b.AsInt();
    case Value::Kind::Float: return a.AsFloat() == b.AsFloat();
    case Value::Kind::String: return a.AsString() == b.AsString();
    case Value::Kind::Array: return a.AsArray() == b.AsArray();
    case Value::Kind::Object: return a.AsObject() == b.AsObject();
    case Value::Kind::Record: return a.AsRecord() == b.AsRecord();
  }
  // Reached only for a kind outside the enumerators.
  return false;
}

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Record: return "record";
  }
  return "unknown";
}

}  // namespace vellicor::support
