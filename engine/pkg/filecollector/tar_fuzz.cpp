// libFuzzer target for tar streams. The input is read as an archive, which
// must give entries or an error; then it is split at NUL bytes into names,
// which must be written as entries or refused with an error, and which,
// in the form of a file system's paths, must come out of an archive byte
// for byte as they went in, as the names of files, symbolic links and hard
// links and as link targets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/filecollector/tar.h"
#include "support/io/io.h"

using namespace vellicor;
using filecollector::TarHeader;
using filecollector::TarReader;
using filecollector::TarType;
using filecollector::TarWriter;

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& want, const std::string& got) {
  std::fprintf(stderr, "%s: wrote %zu bytes, read %zu bytes back\n", what, want.size(), got.size());
  std::abort();
}

void readAny(std::string_view data) {
  support::StringReader in{std::string(data)};
  TarReader tr(in);
  for (int i = 0; i < 10000; ++i) {
    auto h = tr.Next();
    if (!h || !*h) return;
    char buf[4096];
    while (true) {
      auto n = tr.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
}

std::vector<std::string> split(std::string_view data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= data.size() && parts.size() < 64) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    parts.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Every part as the name of a file, a link to the part before it, and a
// directory; what the writer refuses is skipped.
void writeAny(const std::vector<std::string>& parts) {
  support::StringWriter out;
  TarWriter tw(out);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& before = parts[i == 0 ? parts.size() - 1 : i - 1];
    for (TarType type : {TarType::Regular, TarType::Symlink, TarType::Hardlink, TarType::Directory}) {
      TarHeader h{.Name = parts[i],
                  .Linkname = type == TarType::Symlink || type == TarType::Hardlink ? before : "",
                  .Type = type,
                  .Size = type == TarType::Regular ? 1 : 0};
      if (!tw.WriteHeader(h) && type == TarType::Regular) (void)tw.Write("x");
    }
  }
  (void)tw.Close();
}

// Paths as a walk of a file system gives them: no NUL, not empty, single
// "/" between components and none at the end (a tar reader takes that for
// a directory).
std::vector<std::string> pathsOf(const std::vector<std::string>& parts) {
  std::vector<std::string> names;
  for (const std::string& part : parts) {
    std::string name;
    for (char c : part) {
      if (c != '/' || (!name.empty() && name.back() != '/')) name += c;
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

void roundTrip(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<TarHeader> written;
  support::StringWriter out;
  {
    TarWriter tw(out);
    for (std::size_t i = 0; i < names.size(); ++i) {
      TarHeader h;
      h.Name = names[i];
      h.Type = i % 3 == 0 ? TarType::Regular : i % 3 == 1 ? TarType::Symlink : TarType::Hardlink;
      if (h.Type == TarType::Regular) {
        h.Size = static_cast<int64_t>(names[i].size());
      } else {
        h.Linkname = names[i - 1];
      }
      if (auto err = tw.WriteHeader(h)) mismatch(("write header: " + err.Message()).c_str(), h.Name, "");
      if (h.Type == TarType::Regular) {
        if (auto err = tw.Write(names[i])) mismatch(("write: " + err.Message()).c_str(), h.Name, "");
      }
      written.push_back(std::move(h));
    }
    if (auto err = tw.Close()) mismatch(("close: " + err.Message()).c_str(), "", "");
  }
  support::StringReader in(out.str());
  TarReader tr(in);
  for (const TarHeader& want : written) {
    auto got = tr.Next();
    if (!got || !*got) mismatch("entry missing", want.Name, "");
    const TarHeader& h = **got;
    if (h.Name != want.Name) mismatch("name", want.Name, h.Name);
    if (h.Type != want.Type) mismatch("type", want.Name, h.Name);
    if (h.Linkname != want.Linkname) mismatch("link target", want.Linkname, h.Linkname);
    std::string body;
    char buf[4096];
    while (true) {
      auto n = tr.Read(buf, sizeof buf);
      if (!n) mismatch(("read: " + n.error().Message()).c_str(), want.Name, body);
      if (*n == 0) break;
      body.append(buf, *n);
    }
    if (want.Type == TarType::Regular && body != want.Name) mismatch("content", want.Name, body);
  }
  auto end = tr.Next();
  if (!end || *end) mismatch("end of the archive", "", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  readAny(text);
  std::vector<std::string> parts = split(text);
  writeAny(parts);
  roundTrip(pathsOf(parts));
  return 0;
}
