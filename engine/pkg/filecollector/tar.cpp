#include "engine/pkg/filecollector/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <vector>

namespace vellicor::filecollector {

namespace {

support::Error archiveError(struct archive* a, const char* what, const support::Error& cause) {
  if (cause) return cause;
  const char* msg = archive_error_string(a);
  return support::Error::New(std::string("tar: ") + what + ": " + (msg ? msg : "unknown error"));
}

unsigned fileType(TarType t) {
  switch (t) {
    case TarType::Directory: return AE_IFDIR;
    case TarType::Symlink: return AE_IFLNK;
    default: return AE_IFREG;
  }
}

}  // namespace

struct TarWriter::Impl {
  support::Writer* out;
  struct archive* a = nullptr;
  support::Error writeErr;
  bool closed = false;

  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    auto* impl = static_cast<Impl*>(self);
    auto r = impl->out->Write(std::string_view(static_cast<const char*>(buf), n));
    if (!r) {
      impl->writeErr = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

TarWriter::TarWriter(support::Writer& out) : impl_(std::make_unique<Impl>()) {
  impl_->out = &out;
  impl_->a = archive_write_new();
  archive_write_set_format_pax_restricted(impl_->a);
  archive_write_set_bytes_per_block(impl_->a, 10240);
  archive_write_set_bytes_in_last_block(impl_->a, 1);
  archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::write, nullptr);
}

TarWriter::~TarWriter() {
  // A writer closed by its user is closed already; here nobody is left to
  // hear a failure.
  (void)Close();
  archive_write_free(impl_->a);
}

support::Error TarWriter::WriteHeader(const TarHeader& h) {
  if (impl_->writeErr) return impl_->writeErr;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, h.Name.c_str());
  if (h.Type == TarType::Hardlink) {
    archive_entry_set_hardlink_utf8(e, h.Linkname.c_str());
  } else {
    archive_entry_set_filetype(e, fileType(h.Type));
  }
  if (h.Type == TarType::Symlink) archive_entry_set_symlink_utf8(e, h.Linkname.c_str());
  archive_entry_set_perm(e, h.Mode & 07777);
  archive_entry_set_size(e, h.Type == TarType::Regular ? h.Size : 0);
  archive_entry_set_uid(e, h.Uid);
  archive_entry_set_gid(e, h.Gid);
  archive_entry_set_mtime(e, h.ModTime, 0);
  int rc = archive_write_header(impl_->a, e);
  archive_entry_free(e);
  if (rc < ARCHIVE_WARN) return archiveError(impl_->a, "write header", impl_->writeErr);
  return {};
}

support::Error TarWriter::Write(std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(impl_->a, data.data(), data.size());
    if (n < 0) return archiveError(impl_->a, "write", impl_->writeErr);
    if (n == 0) return support::Error::New("tar: write too long");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

support::Error TarWriter::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return archiveError(impl_->a, "close", impl_->writeErr);
  return {};
}

struct TarReader::Impl {
  support::Reader* in;
  struct archive* a = nullptr;
  support::Error readErr;
  std::vector<char> buf = std::vector<char>(64 * 1024);

  static la_ssize_t read(struct archive*, void* self, const void** out) {
    auto* impl = static_cast<Impl*>(self);
    auto r = impl->in->Read(impl->buf.data(), impl->buf.size());
    if (!r) {
      impl->readErr = r.error();
      return -1;
    }
    *out = impl->buf.data();
    return static_cast<la_ssize_t>(*r);
  }
};

TarReader::TarReader(support::Reader& in) : impl_(std::make_unique<Impl>()) {
  impl_->in = &in;
  impl_->a = archive_read_new();
  archive_read_support_format_tar(impl_->a);
  archive_read_support_format_gnutar(impl_->a);
  archive_read_support_format_empty(impl_->a);
  archive_read_open(impl_->a, impl_.get(), nullptr, &Impl::read, nullptr);
}

TarReader::~TarReader() { archive_read_free(impl_->a); }

support::Result<std::optional<TarHeader>> TarReader::Next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarHeader>();
  if (rc < ARCHIVE_WARN) return support::Fail(archiveError(impl_->a, "read header", impl_->readErr));
  TarHeader h;
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  h.Name = name ? name : "";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: h.Type = TarType::Regular; break;
    case AE_IFDIR: h.Type = TarType::Directory; break;
    case AE_IFLNK: h.Type = TarType::Symlink; break;
    default: h.Type = TarType::Other;
  }
  if (const char* hl = archive_entry_hardlink(e)) {
    h.Type = TarType::Hardlink;
    h.Linkname = hl;
  }
  if (const char* sl = archive_entry_symlink(e)) h.Linkname = sl;
  h.Mode = archive_entry_perm(e) & 07777;
  h.Size = archive_entry_size(e);
  h.Uid = archive_entry_uid(e);
  h.Gid = archive_entry_gid(e);
  h.ModTime = archive_entry_mtime(e);
  return std::optional<TarHeader>(std::move(h));
}

support::Result<std::size_t> TarReader::Read(char* buf, std::size_t size) {
  la_ssize_t n = archive_read_data(impl_->a, buf, size);
  if (n < 0) return support::Fail(archiveError(impl_->a, "read", impl_->readErr));
  return static_cast<std::size_t>(n);
}

support::Result<std::string> ReadFirstEntry(support::Reader& in) {
  TarReader tr(in);
  auto header = tr.Next();
  if (!header) return support::Fail(header.error());
  std::string text;
  if (!*header) return text;
  char buf[65536];
  while (true) {
    auto n = tr.Read(buf, sizeof buf);
    if (!n) return support::Fail(n.error());
    if (*n == 0) return text;
    text.append(buf, *n);
  }
}

}  // namespace vellicor::filecollector
