#include "engine/pkg/runner/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/pkg/runner/job_parts.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

namespace {

// "<op> <path>: <reason>", the reason in lower case as the system reports
// file errors.
Error pathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(std::string(op) + " " + path + ": " + reason);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return support::Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string secret(const StringMap& secrets, const std::string& name) {
  auto it = secrets.find(name);
  return it == secrets.end() ? std::string() : it->second;
}

// Compact JSON with sorted keys, <, > and & written as \u003c, \u003e and
// \u0026 (they can only stand inside strings, so replacing them in the
// whole text is exact).
Result<std::string> encodeInputs(const StringMap& inputs) {
  try {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : inputs) obj[k] = v;
    std::string text = nlohmann::json{{"inputs", obj}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
    }
    return out;
  } catch (const std::exception& e) {
    return support::Fail(Error::New(e.what()));
  }
}

}  // namespace

std::string Config::GetToken() const {
  std::string token = secret(Secrets, "GITHUB_TOKEN");
  if (std::string t = secret(Secrets, "TUVEL_TOKEN"); !t.empty()) token = t;
  return token;
}

void caller::setReusedWorkflowJobResult(const std::string& jobName, const std::string& result) {
  std::lock_guard lock(updateResultLock);
  reusedWorkflowJobResults[jobName] = result;
}

Result<std::shared_ptr<Runner>> runnerImpl::configure() {
  eventJSON = "{}";
  if (!config) return std::static_pointer_cast<Runner>(shared_from_this());
  if (!config->EventJSON.empty()) {
    eventJSON = config->EventJSON;
  } else if (!config->EventPath.empty()) {
    support::log::Std().Debugf("Reading event.json from %s", config->EventPath);
    auto text = readFile(config->EventPath);
    if (!text) return support::Fail(text.error());
    eventJSON = std::move(*text);
  } else if (!config->Inputs.empty()) {
    auto text = encodeInputs(config->Inputs);
    if (!text) return support::Fail(text.error());
    eventJSON = std::move(*text);
  }
  return std::static_pointer_cast<Runner>(shared_from_this());
}

Result<std::shared_ptr<Runner>> New(std::shared_ptr<const Config> config) {
  return newRunnerWithParts(std::move(config), defaultJobParts());
}

}  // namespace vellicor::runner
