/*
 * Turns the container-create records into the engine's JSON and into a printed debug form. Both
 * walk each record through its Visit list: encodeRecord and printRecord recurse into encode and
 * print, which choose a shape at compile time from the field type (text or number, optional,
 * string set, nested record, map, or else list). ContainerCreateBody merges the three encoded
 * records into one request object, and every JSON text goes through dumpJSON.
 */
#include "engine/pkg/container/docker_types.h"

#include <concepts>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace vellicor::container {

namespace {

using nlohmann::json;

using detail::isOptional;
using detail::Visitable;

using detail::isZero;

// Each part is written only when it is non-empty, so an empty binding becomes {}.
json encode(const PortBinding& b) {
  json j = json::object();
  if (!b.HostIP.empty()) j["HostIp"] = b.HostIP;
  if (!b.HostPort.empty()) j["HostPort"] = b.HostPort;
  return j;
}

template <class T>
json encode(const T& v);

template <Visitable T>
json encodeRecord(const T& record) {
  json j = json::object();
  T::Visit(
      [&j](const char* name, const auto& field) {
        // Zero fields are skipped so the engine reads them as missing; a present optional is never
        // zero here, so it is still written.
        if (isZero(field)) return;
        json value = encode(field);
        using F = std::remove_cvref_t<decltype(field)>;
        // A nested record whose fields were all zero encodes as {} and is dropped as well.
        if constexpr (Visitable<F>) {
          if (value.empty()) return;
        }
        j[name] = std::move(value);
      },
      record);
  return j;
}

template <class T>
json encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, PortBinding>) {
    return encode(v);
  } else if constexpr (isOptional<T>::value) {
    // An absent optional that reaches this point becomes null; encodeRecord skips absent fields
    // first, so a present one writes its contents, for example an empty Dns as [].
    return v ? encode(*v) : json(nullptr);
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    // A string set becomes the engine's object-as-set form: ExposedPorts {"80/tcp"} gives
    // {"80/tcp": {}}.
    json j = json::object();
    for (const auto& k : v) j[k] = json::object();
    return j;
  } else if constexpr (Visitable<T>) {
    return encodeRecord(v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    json j = json::object();
    for (const auto& [k, val] : v) j[k] = encode(val);
    return j;
  } else {
    json j = json::array();
    for (const auto& item : v) j.push_back(encode(item));
    return j;
  }
}

// The printed form of a value: records as {Name:value ...} with their field
// names, lists as [a b], maps as map[k:v], absent values as <nil>.
template <class T>
void print(std::string& out, const T& v);

template <Visitable T>
void printRecord(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  T::Visit(
      [&](const char* name, const auto& field) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        print(out, field);
      },
      record);
  out += '}';
}

template <class T>
void print(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, PortBinding>) {
    out += "{HostIP:" + v.HostIP + " HostPort:" + v.HostPort + "}";
  } else if constexpr (isOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      // A present optional record is printed with a leading & before its braces, e.g. &{Test:[]
      // ...}.
      if constexpr (Visitable<typename T::value_type>) out += '&';
      print(out, *v);
    }
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    out += "map[";
    bool first = true;
    for (const auto& k : v) {
      if (!first) out += ' ';
      first = false;
      out += k + ":{}";
    }
    out += ']';
  } else if constexpr (Visitable<T>) {
    printRecord(out, v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += k + ":";
      print(out, val);
    }
    out += ']';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      print(out, item);
    }
    out += ']';
  }
}

template <class T>
std::string printed(const T& v) {
  std::string out;
  print(out, v);
  return out;
}

// Texts that are not UTF-8 are written with replacement characters rather
// than failing.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string ContainerConfig::ToJSON() const { return dumpJSON(encodeRecord(*this)); }
std::string ContainerConfig::String() const { return printed(*this); }
std::string HostConfig::ToJSON() const { return dumpJSON(encodeRecord(*this)); }
std::string HostConfig::String() const { return printed(*this); }
std::string NetworkingConfig::ToJSON() const { return dumpJSON(encodeRecord(*this)); }
std::string NetworkingConfig::String() const { return printed(*this); }

std::string ContainerCreateBody(const ContainerConfig& config, const HostConfig& hostConfig,
                                const NetworkingConfig& networkingConfig) {
  json body = encodeRecord(config);
  // The host and networking configs are nested as objects beside the container config's own
  // fields, and they are written even when empty ({}).
  body["HostConfig"] = encodeRecord(hostConfig);
  body["NetworkingConfig"] = encodeRecord(networkingConfig);
  return dumpJSON(body);
}

}  // namespace vellicor::container
