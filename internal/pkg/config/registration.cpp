#include "internal/pkg/config/registration.h"

#include "support/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/text/ascii.h"
#include "support/text/json.h"

namespace vellicor::config {

namespace {

using support::Error;
using Json = nlohmann::ordered_json;

// The file keeps the "\u0008" and "\u000c" forms it was always written with.
void writeString(std::string& out, std::string_view s) {
  support::text::AppendJSONString(out, s, support::text::JSONControl::Unicode);
}

std::string encode(const Registration& reg) {
  std::string out = "{\n";
  auto key = [&](std::string_view k) {
    out += "  ";
    writeString(out, k);
    out += ": ";
  };
  key("WARNING"), writeString(out, reg.Warning), out += ",\n";
  key("id"), out += std::to_string(reg.ID), out += ",\n";
  key("uuid"), writeString(out, reg.UUID), out += ",\n";
  key("name"), writeString(out, reg.Name), out += ",\n";
  key("token"), writeString(out, reg.Token), out += ",\n";
  key("address"), writeString(out, reg.Address), out += ",\n";
  key("labels");
  if (!reg.Labels) {
    out += "null";
  } else if (reg.Labels->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < reg.Labels->size(); i++) {
      out += "    ";
      writeString(out, (*reg.Labels)[i]);
      out += i + 1 < reg.Labels->size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n";
  key("ephemeral"), out += reg.Ephemeral ? "true" : "false", out += "\n";
  out += "}\n";
  return out;
}

std::string_view jsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

Error mismatch(const Json& v, std::string_view key, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(jsonKind(v)) + " into field \"" + std::string(key) +
                    "\" of type " + std::string(type));
}

// A null leaves the field as it is.
Error decodeText(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return mismatch(v, key, "string");
  out = v.get<std::string>();
  return {};
}

Error decodeRegistration(const Json& j, Registration& reg) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error::New("json: cannot unmarshal " + std::string(jsonKind(j)) + " into a registration");
  for (const auto& [rawKey, v] : j.items()) {
    std::string k = support::text::ToLowerASCII(rawKey);
    Error e;
    if (k == "warning") {
      e = decodeText(v, k, reg.Warning);
    } else if (k == "id") {
      if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
        reg.ID = v.get<int64_t>();
      else if (!v.is_null()) e = mismatch(v, k, "int64");
    } else if (k == "uuid") {
      e = decodeText(v, k, reg.UUID);
    } else if (k == "name") {
      e = decodeText(v, k, reg.Name);
    } else if (k == "token") {
      e = decodeText(v, k, reg.Token);
    } else if (k == "address") {
      e = decodeText(v, k, reg.Address);
    } else if (k == "labels") {
      if (v.is_null()) {
        reg.Labels.reset();
      } else if (!v.is_array()) {
        e = mismatch(v, k, "[]string");
      } else {
        std::vector<std::string> labels;
        for (const auto& item : v) {
          labels.emplace_back();
          if ((e = decodeText(item, k, labels.back()))) break;
        }
        reg.Labels = std::move(labels);
      }
    } else if (k == "ephemeral") {
      if (v.is_boolean()) reg.Ephemeral = v.get<bool>();
      else if (!v.is_null()) e = mismatch(v, k, "bool");
    }
    if (e) return e;
  }
  return {};
}

// The file's content when it is a regular file of at most
// MaxRegistrationFileBytes (through links, as any path is read). Opened
// without waiting, so that a FIFO is refused rather than waited on.
support::Result<std::string> readRegistrationFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return support::Fail(support::PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::Fail(support::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return support::Fail(Error::New("read " + path + ": not a regular file"));
  auto tooLarge = [&] {
    return Error::New(support::gofmt::Sprintf("read %s: larger than the limit of %d bytes", path,
                                              MaxRegistrationFileBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > MaxRegistrationFileBytes) return support::Fail(tooLarge());
  // The bound holds while reading too, should the file grow meanwhile. The
  // buffer is as large as the file (and one byte that shows it grew), not
  // as the bound: a daemon keeps the heap that its start-up touched.
  support::FdReader in(fd);
  std::string out;
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  while (true) {
    const std::size_t had = out.size();
    out.resize(std::min(want, MaxRegistrationFileBytes + 1));
    auto n = support::ReadFull(in, out.data() + had, out.size() - had);
    if (!n) return support::Fail(Error::WithCause("read " + path + ": " + n.error().Message(), n.error()));
    const bool ended = had + *n < out.size();
    out.resize(had + *n);
    if (out.size() > MaxRegistrationFileBytes) return support::Fail(tooLarge());
    if (ended) break;
    want = out.size() * 2;
  }
  out.shrink_to_fit();
  return out;
}

// nlohmann's message without its "[json.exception.*] " prefix and without
// the piece of the input it quotes ("; last read: '...'" and what
// follows): the file holds the runner's token.
std::string parseMessage(std::string msg) {
  if (msg.starts_with("[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  if (auto at = msg.find("; last read"); at != std::string::npos) msg.erase(at);
  return msg;
}

}  // namespace

support::Result<Registration> LoadRegistration(const std::string& path) {
  auto text = readRegistrationFile(path);
  if (!text) return support::Fail(text.error());
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return support::Fail(Error::New("EOF"));
  Registration reg;
  try {
    // Reads one value and leaves whatever follows it.
    std::istringstream in(*text);
    Json j;
    in >> j;
    if (Error e = decodeRegistration(j, reg)) return support::Fail(e);
  } catch (const Json::exception& ex) {
    return support::Fail(Error::New("invalid JSON: " + parseMessage(ex.what())));
  }
  reg.Warning.clear();
  // The file holds the runner's token: say so when others may read it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    support::log::Std().Warnf("registration file %q can be read by others (mode %04o); it holds the runner's token",
                              path, static_cast<unsigned>(st.st_mode & 07777));
  }
  return reg;
}

support::Error SaveRegistration(const std::string& path, Registration& reg) {
  reg.Warning = std::string(RegistrationWarning);
  try {
    // Through a link, what it points at is replaced, not the link.
    return support::ReplaceFile(path, encode(reg), {.sync = true, .followLink = true});
  } catch (const std::exception& ex) {
    return Error::New("save " + path + ": " + ex.what());
  }
}

}  // namespace vellicor::config
