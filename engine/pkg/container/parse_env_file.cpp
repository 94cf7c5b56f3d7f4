/*
 * Reads step files through a bounded line scanner and parses the environment format from them.
 * StepFileLines keeps one buffer that it scans for line feeds, compacting away consumed lines and
 * reading more only when no line end is left, so memory stays near one line plus one read.
 * parseEnvStream pulls lines, counts each entry and stores assignments and blocks into the map;
 * parseEnvFile runs it as an executor on the first entry of the tar archive fetched from the
 * container.
 */
#include "engine/pkg/container/parse_env_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/pkg/filecollector/tar.h"

namespace vellicor::container {

namespace {

using support::Error;

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::string BoundText(std::size_t bytes) {
  std::string n = std::to_string(bytes) + " bytes";
  // MiB is tried first, so 2 MiB never shows as 2048 KiB; zero bytes gives "0 MiB (0 bytes)".
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB (" + n + ")";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB (" + n + ")";
  return n;
}

StepFileLines::StepFileLines(support::Reader& in, StepFileBounds bounds) : in_(in), bounds_(bounds) {}

support::Result<std::optional<std::string_view>> StepFileLines::Next() {
  auto take = [this](std::size_t end, std::size_t next) -> support::Result<std::optional<std::string_view>> {
    std::string_view line(buf_.get() + start_, end - start_);
    start_ = scanned_ = next;
    ++number_;
    // The CR goes before the bound check, so with a bound of 4 "abcd\r\n" passes as "abcd".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > bounds_.Line) return lineTooLong();
    return std::optional<std::string_view>(line);
  };
  while (true) {
    const char* base = buf_.get();
    if (const void* nl = size_ > scanned_ ? std::memchr(base + scanned_, '\n', size_ - scanned_) : nullptr) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      return take(end, end + 1);
    }
    scanned_ = size_;
    // The longest line may still be followed by a carriage return.
    if (scanned_ - start_ > bounds_.Line + 1) {
      // The overflowing line was never taken, so its number is counted here for the message.
      ++number_;
      return lineTooLong();
    }
    if (eof_) {
      // An unterminated last line is still given; take moves start_ to size_, so the next call
      // returns none.
      if (start_ >= size_) return std::optional<std::string_view>();
      return take(size_, size_);
    }
    // Reads never ask past Bytes + 1, so read_ exceeds Bytes only for a larger file; complete
    // lines already buffered come first, so with a 20-byte bound a 21-byte file ending "hhhh\nii"
    // yields its whole lines, then this error.
    if (read_ > bounds_.Bytes)
      return support::Fail(
          Error::New("the file is larger than " + BoundText(bounds_.Bytes) + ", the most a step may write to it"));
    if (start_ > 0) {
      // Moving the unfinished line to the front keeps the buffer at one partial line plus one
      // read.
      std::memmove(buf_.get(), buf_.get() + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    // One byte past the bound tells a file that is too large. The first
    // reads are small, as most step files are, and grow while they fill.
    const std::size_t want = std::min(chunk_, bounds_.Bytes + 1 - read_);
    // The room read into is not cleared first: only what the read filled
    // counts.
    if (size_ + want > capacity_) {
      const std::size_t capacity = std::max(size_ + want, capacity_ * 2);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
      buf_ = std::move(grown);
      capacity_ = capacity;
    }
    auto n = in_.Read(buf_.get() + size_, want);
    if (!n) return support::Fail(n.error());
    // size_ grows by at most want, so a reader returning more than asked cannot overrun the
    // buffer, while read_ counts all it returned.
    size_ += std::min(*n, want);
    read_ += *n;
    // Each full read doubles the next: 4, 8, 16, 32, then 64 KiB.
    if (*n == want) chunk_ = std::min(chunk_ * 2, kChunk);
    if (*n == 0) eof_ = true;
  }
}

support::Error StepFileLines::CountEntry() {
  // The count rises before the comparison: with a bound of 3 the fourth call fails, naming the
  // line Next gave last.
  if (++entries_ <= bounds_.Entries) return {};
  return Error::New("line " + std::to_string(number_) + ": the file holds more than " +
                    std::to_string(bounds_.Entries) + " entries, the most a step may write to it");
}

support::Result<std::optional<std::string_view>> StepFileLines::lineTooLong() const {
  return support::Fail(Error::New("line " + std::to_string(number_) + " is longer than " + BoundText(bounds_.Line)));
}

support::Error parseEnvStream(support::Reader& in, const std::string& srcPath, EnvMap* env) {
  StepFileLines lines(in);
  // A fault names the file and the line; never the line's text, which may
  // be a piece of a secret that the masker cannot recognise alone.
  const std::string head = "read env file " + srcPath + ": ";
  auto fault = [&](std::size_t at, const std::string& what) {
    return Error::New(head + "line " + std::to_string(at) + ": " + what);
  };
  auto wrap = [&](const Error& cause) { return Error::WithCause(head + cause.Message(), cause); };
  while (true) {
    auto next = lines.Next();
    if (!next) return wrap(next.error());
    if (!*next) return {};
    const std::string_view line = **next;
    const std::size_t at = lines.Number();
    // Whichever of '=' and '<<' comes first decides: "A=x<<y" assigns "x<<y", while "A<<E=F" opens
    // a block ended by the line "E=F".
    std::size_t eq = line.find('='), heredoc = line.find("<<");
    if (eq == std::string_view::npos && heredoc == std::string_view::npos)
      return fault(at, "invalid format, expected a line with '=' or '<<'");
    // A block counts as one entry however many lines its body has.
    if (Error e = lines.CountEntry()) return wrap(e);
    if (eq != std::string_view::npos && (heredoc == std::string_view::npos || eq < heredoc)) {
      (*env)[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      continue;
    }
    std::string name(line.substr(0, heredoc)), delimiter(line.substr(heredoc + 2)), value;
    while (true) {
      auto body = lines.Next();
      if (!body) return wrap(body.error());
      // Faults in a block name the line that opened it.
      if (!*body) return fault(at, "invalid format delimiter '" + delimiter + "' not found before end of file");
      if (**body == delimiter) break;
      // The joined value, newlines included, is checked before appending: with a bound of 4, body
      // lines "ab" and "cd" need 5 bytes and fail.
      if (value.size() + (value.empty() ? 0 : 1) + (*body)->size() > lines.Bounds().Line)
        return fault(at, "the value of the block is longer than " + BoundText(lines.Bounds().Line));
      if (!value.empty()) value += '\n';
      value += **body;
    }
    (*env)[std::move(name)] = std::move(value);
  }
}

common::Executor parseEnvFile(Container* e, std::string srcPath, EnvMap* env) {
  return common::Executor([e, srcPath = std::move(srcPath), env](const support::Context& ctx) -> Error {
    auto archive = e->GetContainerArchive(ctx, srcPath);
    // A failed fetch is dropped: the executor succeeds.
    if (!archive) return {};
    std::unique_ptr<support::Reader> stream = std::move(*archive);
    filecollector::TarReader tr(*stream);
    auto header = tr.Next();
    if (!header) return header.error();
    // An archive without entries is no error; only the first entry is parsed.
    if (!*header) return {};
    return parseEnvStream(tr, srcPath, env);
  });
}

}  // namespace vellicor::container
