// The archive store: the archive of each entry and its upload chunks as
// plain files under one root directory.
//   archive of entry ID:  %02x of (ID mod 255) / <ID>
//   chunks of entry ID:   tmp / <ID> / %016x of the chunk's offset, holding
//                         the chunk's length once its bytes are stored
//   archive being joined: <archive>.partial, each chunk at its offset
//   a failed early sync:  tmp / <ID> / sync-failed, holding the error
// The root is a folder of the runner's (a link in its place, or another
// user's folder, is refused), and nothing below it is reached through a
// link: a link in a file's place is replaced or removed as a link.
// The archive is synced and renamed to its own name when it is committed;
// while its chunks arrive, it is synced every few MiB, so that the commit
// finds little left to write.
//
// Threads: a Storage is read-only after NewStorage and may be used from
// any thread; its copies share its write buffers. Uploads of one entry's
// chunks may run side by side when their ranges do not overlap; one range
// has one writer at a time (the caller sees to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"

namespace vellicor::support::http {
class Request;
class ResponseWriter;
}  // namespace vellicor::support::http

namespace vellicor::artifactcache {

// A chunk that does not fit its range, or chunks that do not join.
extern const support::ErrorKind ErrBadChunk;

class Storage {
 public:
  Storage() = default;

  // Creates rootDir (mode 0755, with missing parents).
  static support::Result<Storage> NewStorage(std::string rootDir);

  // Whether the archive file exists; other failures to look are errors.
  support::Result<bool> Exist(std::uint64_t id) const;
  // Stores what the reader gives as the chunk at `offset` and gives its
  // length. With a `length` of 0 or more the chunk must be exactly that
  // long (ErrBadChunk otherwise, and nothing is stored). A chunk counts once
  // all of its bytes are in place; one that fails counts for nothing, nor
  // does any stored chunk whose bytes it overwrote.
  support::Result<std::int64_t> Write(std::uint64_t id, std::int64_t offset, support::Reader& reader,
                                      std::int64_t length = -1) const;
  // Joins the chunks in offset order into the archive and gives its length.
  // Chunks that leave a gap or overlap are refused (ErrBadChunk); with a
  // size of 0 or more a different length is "broken file: N != size".
  // The chunks are gone afterwards, whatever the outcome.
  support::Result<std::int64_t> Commit(std::uint64_t id, std::int64_t size) const;
  // Serves the archive file to the request.
  void Serve(support::http::ResponseWriter& w, const support::http::Request& r, std::uint64_t id) const;
  // Deletes the archive and the chunks; failures are ignored.
  void Remove(std::uint64_t id) const;
  // Deletes a file or directory that Files listed, with all it holds.
  support::Error Delete(const std::string& path) const;

  std::string filename(std::uint64_t id) const;
  std::string tempDir(std::uint64_t id) const;
  std::string tempName(std::uint64_t id, std::int64_t offset) const;
  // The archive while it is being joined.
  std::string partialName(std::uint64_t id) const;
  // Every archive, half-joined archive and chunk directory under the
  // root, with the id it belongs to; other files are not listed.
  support::Result<std::vector<std::pair<std::uint64_t, std::string>>> Files() const;
  // The chunk files in name order.
  support::Result<std::vector<std::string>> tempNames(std::uint64_t id) const;

  const std::string& rootDir() const { return rootDir_; }
  // How many write buffers the store keeps for the next write.
  std::size_t keptBuffers() const;

  // The write buffers of a store (storage.cpp).
  class Blocks;

 private:
  Storage(std::string rootDir, support::safefs::Dir root);
  // The chunk files' names in name order.
  support::Result<std::vector<std::string>> chunkNames(std::uint64_t id) const;
  // Forgets the chunk at `from` and every stored chunk whose range meets
  // [from, to): their bytes are no longer theirs.
  void dropChunksOver(std::uint64_t id, std::int64_t from, std::int64_t to) const;
  // Counts the n bytes just written to the archive being joined, through
  // fd, and starts a sync of the file on a thread of its own once enough
  // are unsynced and no sync of it runs; a failure is the commit's.
  void syncEarly(std::uint64_t id, int fd, std::size_t n) const;
  // The length of the archive that the chunks make, or ErrBadChunk.
  support::Result<std::int64_t> checkChunks(std::uint64_t id, const std::vector<std::string>& names) const;
  std::string rootDir_;
  // The root, opened once: every file below it is reached through it, and
  // no link below it is followed.
  std::shared_ptr<const support::safefs::Dir> root_;
  std::shared_ptr<Blocks> blocks_;  // the write buffers kept between writes
};

// Creates the directory and its missing parents with the mode; the error
// names the first directory that could not be made.
support::Error MkdirAll(const std::string& path, unsigned mode);
// "op path: reason" for an errno value.
support::Error PathError(std::string_view op, const std::string& path, int err);

}  // namespace vellicor::artifactcache
