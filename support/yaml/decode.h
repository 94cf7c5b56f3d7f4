// Decoding nodes into program values the usual way: a mapping fills a
// record by key, a scalar fills a text with its text as written, a null
// leaves the target as it is. Every error names the file, line and column
// of the value that did not fit.
// A decoder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"
#include "support/value/value.h"
#include "support/yaml/yaml.h"

namespace vellicor::support::yaml {

class Decoder {
 public:
  explicit Decoder(std::string file = {}) : file_(std::move(file)) {}
  const std::string& file() const { return file_; }

  // An error at the node's position.
  Error Fail(const Node& at, std::string message) const;
  // "cannot unmarshal !!map into <target>".
  Error Mismatch(const Node& at, std::string_view target) const;

  // Any scalar, as written.
  Error Text(const Node& n, std::string& out) const;
  // true/false in their core spellings, also quoted; yes/no/on/off.
  Error Bool(const Node& n, bool& out) const;
  Error Int(const Node& n, int64_t& out) const;
  // A sequence of scalars.
  Error Texts(const Node& n, std::vector<std::string>& out) const;
  // A mapping of scalars to scalars (null values give empty texts).
  Error TextMap(const Node& n, std::map<std::string, std::string>& out) const;
  // Anything, as a dynamic value.
  Error Any(const Node& n, support::Value& out) const;

  using FieldFn = std::function<Error(std::string_view key, const Node& value)>;
  using ItemFn = std::function<Error(const Node& item)>;
  // Each pair of a mapping, with the key's text; a key written twice is an
  // error. A null gives no calls; another shape a Mismatch with `target`.
  Error Fields(const Node& n, std::string_view target, const FieldFn& field) const;
  // Each item of a sequence; null gives no calls.
  Error Items(const Node& n, std::string_view target, const ItemFn& item) const;

  // A mapping into a table whose entries `decode` fills.
  template <class T, class F>
  Error Map(const Node& n, std::string_view target, std::map<std::string, T>& out, F decode) const {
    return Fields(n, target, [&](std::string_view key, const Node& v) -> Error {
      T& slot = out[std::string(key)];
      return decode(v, slot);
    });
  }
  // A sequence into a list whose entries `decode` fills.
  template <class T, class F>
  Error List(const Node& n, std::string_view target, std::vector<T>& out, F decode) const {
    return Items(n, target, [&](const Node& v) -> Error {
      out.emplace_back();
      return decode(v, out.back());
    });
  }

 private:
  std::string file_;
};

}  // namespace vellicor::support::yaml
