/*
 * Pulls a container image through the Docker engine and writes the engine's newline-delimited JSON
 * progress reply to the log. NewDockerPullExecutor builds an Executor that does nothing in dry-run
 * mode, or when the image is already present locally and ForcePull is off. Otherwise it normalizes
 * the reference with cleanImage and gathers registry credentials with getImagePullOptions. It then
 * calls ImagePull and hands the stream to logDockerResponse, which splits it into lines for
 * handleLine and decodeLine. The first error message found in the stream stops the reading and
 * becomes the pull's result, and a pull that sent credentials and failed with "unauthorized" is
 * retried once without them.
 */
#include "engine/pkg/container/docker_pull.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_auth.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "support/docker/config.h"
#include "support/docker/reference.h"
#include "support/text/ascii.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Error;
using support::Fail;
using support::gofmt::Errorf;

namespace {

// Limit is 64 KiB; a longer line is dropped whole rather than decoded.
constexpr std::size_t kMaxLine = 64 * 1024;

// Every field is text; a key that is missing or null leaves its field empty.
struct dockerMessage {
  std::string ID, Stream, Error, ErrorDetail, Status, Progress;
};

using support::text::ToLowerASCII;

// Decodes one line; keys are matched without regard to case.
support::Result<dockerMessage> decodeLine(const std::string& line) {
  using nlohmann::json;
  // Passing allow_exceptions=false makes malformed input yield a discarded value instead of
  // throwing.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("invalid character in JSON"));
  if (!j.is_object())
    return Fail(Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a progress message"));
  dockerMessage m;
  // A null value is accepted and leaves the field unchanged; any other non-string, such as
  // {"id":5}, fails the whole line.
  auto text = [](const json& v, std::string& out) -> bool {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  for (auto& [key, v] : j.items()) {
    std::string k = ToLowerASCII(key);
    bool ok = true;
    if (k == "id") ok = text(v, m.ID);
    else if (k == "stream") ok = text(v, m.Stream);
    else if (k == "error") ok = text(v, m.Error);
    else if (k == "status") ok = text(v, m.Status);
    else if (k == "progress") ok = text(v, m.Progress);
    else if (k == "errordetail" && v.is_object()) {
      for (auto& [dk, dv] : v.items())
        if (ToLowerASCII(dk) == "message" && !text(dv, m.ErrorDetail)) ok = false;
    }
    if (!ok) return Fail(Error::New("json: cannot unmarshal a non-text value into the field " + key));
  }
  return m;
}

// Handles one complete line; an error the engine reports ends the reading.
Error handleLine(const support::log::Entry& logger, std::string line, bool isError) {
  // Drops the carriage return from CRLF-terminated lines before decoding.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto msg = decodeLine(line);
  // A line that cannot be decoded is logged and skipped; it does not end the reading.
  if (!msg) {
    writeLog(logger, false, "Unable to unmarshal line [%s] ==> %v", line, msg.error());
    return {};
  }
  // error takes precedence over errorDetail, and either one ends the stream with that message.
  if (!msg->Error.empty()) {
    writeLog(logger, isError, "%s", msg->Error);
    return Error::New(msg->Error);
  }
  if (!msg->ErrorDetail.empty()) {
    writeLog(logger, isError, "%s", msg->ErrorDetail);
    return Error::New(msg->ErrorDetail);
  }
  if (!msg->Status.empty()) {
    // With progress the line looks like "Downloading :: <id> :: <progress>"; without it, the
    // progress part is left out.
    if (!msg->Progress.empty()) writeLog(logger, isError, "%s :: %s :: %s\n", msg->Status, msg->ID, msg->Progress);
    else writeLog(logger, isError, "%s :: %s\n", msg->Status, msg->ID);
  } else if (!msg->Stream.empty()) {
    writeLog(logger, isError, "%s", msg->Stream);
  } else {
    // A line with no error, status or stream is logged as unhandled but does not fail.
    writeLog(logger, false, "Unable to handle line: %s", line);
  }
  return {};
}

}  // namespace

Error logDockerResponse(const support::log::Entry& logger, docker::ReadCloser* dockerResponse, bool isError) {
  // A null stream gives no error; pull relies on this when the request itself failed.
  if (!dockerResponse) return {};
  // Closes the stream on every return path, including the early error returns inside the loop.
  struct Closer {
    docker::ReadCloser* r;
    ~Closer() { r->Close(); }
  } closer{dockerResponse};

  std::string line;
  bool skipping = false;  // inside a line over the limit
  char buf[16384];
  for (;;) {
    auto n = dockerResponse->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    // A line can span several reads, so each piece is appended to line until its newline arrives.
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!skipping) {
        line.append(piece);
        // Once a line passes the limit it is cleared and the flag is set, so the rest of that line
        // is discarded up to its newline. A 70000-byte line is therefore logged once as skipped
        // and never decoded.
        if (line.size() > kMaxLine) {
          writeLog(logger, false, "Skipping a progress line longer than %d bytes", static_cast<int>(kMaxLine));
          skipping = true;
          line.clear();
        }
      }
      // No newline is left in this chunk, so the partial line is kept for the next read.
      if (nl == std::string_view::npos) break;
      if (!skipping) {
        if (Error err = handleLine(logger, std::move(line), isError)) return err;
      }
      line.clear();
      // A newline ends any skipped line, so normal collection resumes with the next line.
      skipping = false;
    }
  }
  // The last line may arrive without a trailing newline; it is still handled unless it was being
  // skipped.
  if (!skipping && !line.empty()) return handleLine(logger, std::move(line), isError);
  return {};
}

std::string cleanImage(const support::Context& ctx, const std::string& image) {
  auto ref = docker::ParseAnyReference(image);
  // On a parse failure the error is logged and an empty string is returned.
  if (!ref) {
    common::Logger(ctx).Error(ref.error().Message());
    return "";
  }
  return ref->String();
}

support::Result<docker::ImagePullOptions> getImagePullOptions(const support::Context& ctx,
                                                              const NewDockerPullExecutorInput& input) {
  docker::ImagePullOptions options;
  options.Platform = input.Platform;
  docker::AuthConfig auth;
  // Explicit credentials are used only when both username and password are set; otherwise the
  // stored Docker auth config for the image is loaded.
  if (!input.Username.empty() && !input.Password.empty()) {
    common::Logger(ctx).Debugf("using authentication for docker pull");
    auth.Username = input.Username;
    auth.Password = input.Password;
  } else {
    auto loaded = LoadDockerAuthConfig(ctx, input.Image);
    if (!loaded) return Fail(loaded.error());
    // An empty stored config leaves RegistryAuth unset, so the pull is anonymous.
    if (loaded->Username.empty() && loaded->Password.empty()) return options;
    common::Logger(ctx).Infof("using DockerAuthConfig authentication for docker pull");
    auth = *loaded;
  }
  options.RegistryAuth = docker::EncodeAuthConfig(auth);
  return options;
}

common::Executor NewDockerPullExecutor(NewDockerPullExecutorInput input) {
  return common::Executor([input = std::move(input)](const support::Context& ctx) -> Error {
    auto logger = common::Logger(ctx);
    logger.Debugf("%sdocker pull %v", DockerLogPrefix, input.Image);
    if (common::Dryrun(ctx)) return {};

    // The local lookup runs only without ForcePull; if the lookup itself fails, the pull fails
    // rather than guessing.
    if (!input.ForcePull) {
      auto exists = ImageExistsLocally(ctx, input.Image, input.Platform);
      logger.Debugf("Image exists? %v", exists.value_or(false));
      if (!exists)
        return Errorf("unable to determine if image already exists for image '%s' (%s): %w", input.Image,
                      input.Platform, exists.error());
      if (*exists) return {};
    }

    std::string imageRef = cleanImage(ctx, input.Image);
    logger.Debugf("pulling image '%v' (%s)", imageRef, input.Platform);

    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    auto options = getImagePullOptions(ctx, input);
    if (!options) return options.error();

    // The request's own failure, else the first error inside its stream.
    auto pull = [&](const docker::ImagePullOptions& o) -> Error {
      auto reader = (*cli)->ImagePull(ctx, imageRef, o);
      if (!reader) {
        // Without a stream it only logs the failure; nothing in it can fail.
        (void)logDockerResponse(logger, nullptr, true);
        return reader.error();
      }
      return logDockerResponse(logger, reader->get(), false);
    };
    Error err = pull(*options);
    // Retries at most once, and only when credentials were sent and the message contains
    // "unauthorized".
    if (err && !options->RegistryAuth.empty() && err.Message().find("unauthorized") != std::string::npos) {
      logger.Errorf("pulling image '%v' (%s) failed with credentials %s retrying without them, please check for stale "
                    "docker config files",
                    imageRef, input.Platform, err.Message());
      // The copy keeps Platform and every other option; only the credentials are cleared.
      docker::ImagePullOptions anonymous = *options;
      anonymous.RegistryAuth.clear();
      err = pull(anonymous);
    }
    (*cli)->Close();
    return err;
  });
}

}  // namespace vellicor::container
