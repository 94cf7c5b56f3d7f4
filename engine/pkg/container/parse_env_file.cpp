#include "engine/pkg/container/parse_env_file.h"

#include <optional>
#include <vector>

#include "engine/pkg/filecollector/tar.h"

namespace vellicor::container {

namespace {

using support::Error;

// Cuts a stream into lines without their line end.
class LineScanner {
 public:
  explicit LineScanner(support::Reader& in) : in_(in) {}

  // The next line, none at the end, or a read error or a line too long.
  support::Result<std::optional<std::string>> Next() {
    while (true) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxEnvFileLine) return tooLong();
        return std::optional<std::string>(std::move(line));
      }
      if (buf_.size() - pos_ > kMaxEnvFileLine + 1) return tooLong();
      if (eof_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxEnvFileLine) return tooLong();
        return std::optional<std::string>(std::move(line));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16384];
      auto n = in_.Read(chunk, sizeof chunk);
      if (!n) return support::Fail(n.error());
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  static support::Result<std::optional<std::string>> tooLong() {
    return support::Fail(Error::New("line longer than " + std::to_string(kMaxEnvFileLine) + " bytes"));
  }
  support::Reader& in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

support::Error parseEnvStream(support::Reader& in, const std::string& srcPath, EnvMap* env) {
  LineScanner lines(in);
  // A fault names the file and the line; never the line's text, which may
  // be a piece of a secret that the masker cannot recognise alone.
  std::size_t number = 0;
  auto fault = [&](std::size_t at, const std::string& what) {
    return Error::New("read env file " + srcPath + ": line " + std::to_string(at) + ": " + what);
  };
  auto readErr = [&](const Error& cause) {
    return Error::WithCause(fault(number + 1, cause.Message()).Message(), cause);
  };
  while (true) {
    auto next = lines.Next();
    if (!next) return readErr(next.error());
    if (!*next) return {};
    const std::string& line = **next;
    const std::size_t at = ++number;
    std::size_t eq = line.find('='), heredoc = line.find("<<");
    if (eq != std::string::npos && (heredoc == std::string::npos || eq < heredoc)) {
      (*env)[line.substr(0, eq)] = line.substr(eq + 1);
      continue;
    }
    if (heredoc == std::string::npos) return fault(at, "invalid format, expected a line with '=' or '<<'");
    std::string name = line.substr(0, heredoc), delimiter = line.substr(heredoc + 2), value;
    while (true) {
      auto body = lines.Next();
      if (!body) return readErr(body.error());
      if (!*body) return fault(at, "invalid format delimiter '" + delimiter + "' not found before end of file");
      ++number;
      if (**body == delimiter) break;
      if (!value.empty()) value += '\n';
      value += **body;
    }
    (*env)[name] = std::move(value);
  }
}

common::Executor parseEnvFile(Container* e, std::string srcPath, EnvMap* env) {
  return common::Executor([e, srcPath = std::move(srcPath), env](const support::Context& ctx) -> Error {
    auto archive = e->GetContainerArchive(ctx, srcPath);
    if (!archive) return {};
    std::unique_ptr<support::Reader> stream = std::move(*archive);
    filecollector::TarReader tr(*stream);
    auto header = tr.Next();
    if (!header) return header.error();
    if (!*header) return {};
    return parseEnvStream(tr, srcPath, env);
  });
}

}  // namespace vellicor::container
