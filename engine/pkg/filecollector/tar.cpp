#include "engine/pkg/filecollector/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include "support/gofmt/gofmt.h"

namespace vellicor::filecollector {

using support::Error;
using support::gofmt::Sprintf;

namespace {

// The cause when our own stream failed, else what libarchive says.
Error archiveError(struct archive* a, const char* what, const Error& cause) {
  if (cause) return cause;
  const char* msg = a ? archive_error_string(a) : nullptr;
  return Error::New(std::string("tar: ") + what + ": " + (msg ? msg : "unknown error"));
}

using entryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// Whether the name is the root ("/", "//", "/./" ...). libarchive reads
// before the start of such a name when it is long, and no entry is the
// root anyway.
bool namesRoot(std::string_view name) {
  while (!name.empty()) {
    if (name.ends_with('/')) {
      name.remove_suffix(1);
    } else if (name.ends_with("/.")) {
      name.remove_suffix(2);
    } else {
      return false;
    }
  }
  return true;
}

// What a header can carry: a name is a C string in every tar field and
// libarchive call, so a NUL byte would cut it short.
Error checkHeader(const TarHeader& h) {
  if (h.Name.empty()) return Error::New("tar: an entry without a name");
  if (namesRoot(h.Name)) return Error::New(Sprintf("tar: the name %q is the root", h.Name));
  if (h.Name.find('\0') != std::string::npos) return Error::New(Sprintf("tar: the name %q holds a NUL byte", h.Name));
  if (h.Linkname.find('\0') != std::string::npos)
    return Error::New(Sprintf("tar: the link target %q of %q holds a NUL byte", h.Linkname, h.Name));
  if (h.Type == TarType::Hardlink && h.Linkname.empty())
    return Error::New(Sprintf("tar: the hard link %q has no target", h.Name));
  if (h.Type == TarType::Other) return Error::New(Sprintf("tar: the entry %q is of no type a tar stream gets", h.Name));
  return {};
}

// The entry of a header. Names go in as the bytes they are: the raw setters
// store them without any conversion (the _utf8 and wide ones convert
// through the locale, which a process that never set one cannot do).
entryPtr newEntry(struct archive* a, const TarHeader& h) {
  entryPtr e(archive_entry_new2(a), archive_entry_free);
  if (!e) return e;
  archive_entry_copy_pathname(e.get(), h.Name.c_str());
  switch (h.Type) {
    case TarType::Hardlink: archive_entry_copy_hardlink(e.get(), h.Linkname.c_str()); break;
    case TarType::Symlink:
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_copy_symlink(e.get(), h.Linkname.c_str());
      break;
    case TarType::Directory: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
    default: archive_entry_set_filetype(e.get(), AE_IFREG);
  }
  archive_entry_set_perm(e.get(), h.Mode & 07777);
  archive_entry_set_size(e.get(), h.Type == TarType::Regular ? h.Size : 0);
  archive_entry_set_uid(e.get(), h.Uid);
  archive_entry_set_gid(e.get(), h.Gid);
  archive_entry_set_mtime(e.get(), h.ModTime, 0);
  return e;
}

}  // namespace

struct TarWriter::Impl {
  support::Writer* out;
  struct archive* a = nullptr;
  support::Error writeErr;  // of `out`
  support::Error failed;    // the first failure; every later call returns it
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

  Error fail(const char* what) {
    failed = archiveError(a, what, writeErr);
    return failed;
  }

  Error setUp() {
    if (!a) return Error::New("tar: out of memory");
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) return fail("set the format");
    // Without this, a name that is not ASCII is first converted from the
    // locale's character set to UTF-8; that fails in the C locale (and
    // would change the bytes in another one).
    if (archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK)
      return fail("set the header character set");
    if (archive_write_set_bytes_per_block(a, 10240) != ARCHIVE_OK) return fail("set the block size");
    if (archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) return fail("set the last block size");
    if (archive_write_open(a, this, nullptr, &Impl::write, nullptr) != ARCHIVE_OK) return fail("open");
    return {};
  }
};

TarWriter::TarWriter(support::Writer& out) : impl_(std::make_unique<Impl>()) {
  impl_->out = &out;
  impl_->a = archive_write_new();
  impl_->failed = impl_->setUp();
}

TarWriter::~TarWriter() {
  // A writer closed by its user is closed already; here nobody is left to
  // hear a failure.
  (void)Close();
  archive_write_free(impl_->a);
}

support::Error TarWriter::WriteHeader(const TarHeader& h) {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  if (w.closed) return Error::New("tar: write after close");
  if (Error e = checkHeader(h)) return e;
  entryPtr e = newEntry(w.a, h);
  if (!e) return w.failed = Error::New("tar: out of memory");
  // A warning still writes the entry.
  if (archive_write_header(w.a, e.get()) < ARCHIVE_WARN) return w.fail("write header");
  return {};
}

support::Error TarWriter::Write(std::string_view data) {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(w.a, data.data(), data.size());
    if (n < 0) return w.fail("write");
    if (n == 0) return w.failed = Error::New("tar: write too long");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

support::Error TarWriter::Close() {
  Impl& w = *impl_;
  if (w.closed) return w.failed;
  w.closed = true;
  if (w.failed) return w.failed;
  if (archive_write_close(w.a) != ARCHIVE_OK) return w.fail("close");
  return {};
}

struct TarReader::Impl {
  support::Reader* in;
  struct archive* a = nullptr;
  support::Error readErr;  // of `in`
  support::Error failed;   // the first failure; every later call returns it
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

  Error fail(const char* what) {
    failed = archiveError(a, what, readErr);
    return failed;
  }

  Error setUp() {
    if (!a) return Error::New("tar: out of memory");
    if (archive_read_support_format_tar(a) != ARCHIVE_OK) return fail("support tar");
    if (archive_read_support_format_gnutar(a) != ARCHIVE_OK) return fail("support GNU tar");
    if (archive_read_support_format_empty(a) != ARCHIVE_OK) return fail("support empty archives");
    // Reads the first block, to tell the format.
    if (archive_read_open(a, this, nullptr, &Impl::read, nullptr) != ARCHIVE_OK) return fail("read header");
    return {};
  }
};

TarReader::TarReader(support::Reader& in) : impl_(std::make_unique<Impl>()) {
  impl_->in = &in;
  impl_->a = archive_read_new();
  impl_->failed = impl_->setUp();
}

TarReader::~TarReader() { archive_read_free(impl_->a); }

support::Result<std::optional<TarHeader>> TarReader::Next() {
  Impl& r = *impl_;
  if (r.failed) return support::Fail(r.failed);
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(r.a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarHeader>();
  // A warning is a name that is marked UTF-8 and does not convert to the
  // locale: libarchive then keeps the archive's bytes, which is what we
  // want whatever the locale.
  if (rc < ARCHIVE_WARN || !e) return support::Fail(r.fail("read header"));
  const char* name = archive_entry_pathname(e);
  if (!name || !*name) return support::Fail(r.failed = Error::New("tar: an entry without a name"));
  TarHeader h;
  h.Name = name;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: h.Type = TarType::Regular; break;
    case AE_IFDIR: h.Type = TarType::Directory; break;
    case AE_IFLNK: h.Type = TarType::Symlink; break;
    default: h.Type = TarType::Other;
  }
  if (const char* hl = archive_entry_hardlink(e)) {
    h.Type = TarType::Hardlink;
    h.Linkname = hl;
  } else if (h.Type == TarType::Symlink) {
    const char* sl = archive_entry_symlink(e);
    h.Linkname = sl ? sl : "";
  }
  h.Mode = archive_entry_perm(e) & 07777;
  h.Size = archive_entry_size(e);
  h.Uid = archive_entry_uid(e);
  h.Gid = archive_entry_gid(e);
  h.ModTime = archive_entry_mtime(e);
  return std::optional<TarHeader>(std::move(h));
}

support::Result<std::size_t> TarReader::Read(char* buf, std::size_t size) {
  Impl& r = *impl_;
  if (r.failed) return support::Fail(r.failed);
  la_ssize_t n = archive_read_data(r.a, buf, size);
  if (n < 0) return support::Fail(r.fail("read"));
  return static_cast<std::size_t>(n);
}

}  // namespace vellicor::filecollector
