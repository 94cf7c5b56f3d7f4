// Tar streams over our byte streams: a writer that emits entries and a
// reader that walks them. Names and link targets are bytes: they go into an
// archive and come out of one unchanged, whatever the process's locale and
// whether or not they are UTF-8. (A name is a path as a walk gives it: a
// doubled "/" may come back single, a trailing one marks a directory.)
// A writer or reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::filecollector {

enum class TarType { Regular, Directory, Symlink, Hardlink, Other };

struct TarHeader {
  std::string Name{};      // never empty, never holds a NUL byte
  std::string Linkname{};  // target of a link entry
  TarType Type = TarType::Regular;
  uint32_t Mode = 0644;  // permission bits (with setuid, setgid, sticky)
  int64_t Size = 0;
  int64_t Uid = 0;
  int64_t Gid = 0;
  int64_t ModTime = 0;  // seconds since the epoch
};

class TarWriter {
 public:
  // Writes a POSIX (pax) archive into `out`, which must outlive the writer.
  // Names that do not fit a ustar header (long, or not ASCII) go into pax
  // records marked as binary, so that no reader converts them.
  explicit TarWriter(support::Writer& out);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // A header that no tar entry can carry (an empty name, a NUL byte, a
  // name that is the root, a hard link without a target, the type Other)
  // fails alone. After a failure of the archive or of `out` every later
  // call fails with it.
  support::Error WriteHeader(const TarHeader& header);
  // Data of the entry whose header came last.
  support::Error Write(std::string_view data);
  // Writes the end of the archive. Further calls give its result again.
  support::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TarReader final : public support::Reader {
 public:
  // Reads a tar archive (ustar, pax or GNU) from `in`, which must outlive it.
  explicit TarReader(support::Reader& in);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry's header, or none at the end of the archive. A name or
  // link target comes back as the archive holds it: a reader that is told
  // it is UTF-8 and cannot convert it to the locale gives the bytes.
  support::Result<std::optional<TarHeader>> Next();
  // Data of the current entry.
  support::Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::filecollector
