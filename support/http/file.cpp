/*
 * Serves an already-open file as an HTTP answer. ServeOpenFile stats the descriptor and sets
 * Last-Modified. It answers the date conditions from the modification time, sniffs a content type
 * from the first 512 bytes when none is set, and narrows the body to the first byte range that
 * parseRange keeps. The bytes then go out through ResponseWriter::WriteFile. FormatHTTPDate and
 * ParseHTTPDate share the day and month tables, and every header decision comes before WriteHeader
 * because fields cannot change after it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/http/http.h"
#include "support/text/ascii.h"

namespace vellicor::support::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Control bytes that mark content as binary; tab, LF, FF, CR and ESC are left out because text may
// hold them.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// One satisfiable range: an offset into the content and the number of bytes from there.
struct ByteRange {
  std::int64_t start;
  std::int64_t length;
};

// Parses a Range header; an error text when it is malformed or no range
// overlaps the content.
std::expected<std::vector<ByteRange>, std::string> parseRange(std::string_view s, std::int64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return std::unexpected("invalid range");
  s.remove_prefix(prefix.size());
  std::vector<ByteRange> out;
  bool noOverlap = false;
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto number = [](std::string_view t, std::int64_t* v) {
    if (t.empty() || t.front() == '-' || t.front() == '+') return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return ec == std::errc() && p == t.data() + t.size();
  };
  // Each comma-separated spec in turn; empty specs such as the middle of "0-1,,5-" are skipped.
  // "bytes=" alone yields an empty list, which the caller serves as a whole 200.
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::unexpected("invalid range");
    std::string_view first = trim(ra.substr(0, dash)), last = trim(ra.substr(dash + 1));
    ByteRange r{};
    // Suffix form "-N" means the last N bytes. With size 100, "-30" gives start 70, length 30;
    // "-500" is clipped to start 0, length 100.
    if (first.empty()) {
      std::int64_t n;
      if (last.empty() || !number(last, &n)) return std::unexpected("invalid range");
      // "-0" asks for no bytes, so it counts as not overlapping rather than malformed.
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      std::int64_t i;
      if (!number(first, &i)) return std::unexpected("invalid range");
      // A start at or past the end cannot be met, but later specs are still parsed: "500-,0-9" on
      // 100 bytes keeps only 0-9.
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (last.empty()) {
        r.length = size - i;
      } else {
        std::int64_t j;
        if (!number(last, &j) || i > j) return std::unexpected("invalid range");
        // The end is clipped to the last byte: size 100 with "90-200" gives 90..99, length 10.
        if (j >= size) j = size - 1;
        r.length = j - i + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return std::unexpected("invalid range: failed to overlap");
  return out;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm in UTC instead of sharing gmtime's static buffer across
  // threads.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  auto num = [&](size_t pos, size_t len, int* v) {
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, *v);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  std::tm tm{};
  int mon = -1;
  // The weekday is never checked; the month name must match exactly, including letter case.
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) mon = i;
  }
  int year, day, hh, mm, ss;
  if (mon < 0 || !num(5, 2, &day) || !num(12, 4, &year) || !num(17, 2, &hh) || !num(20, 2, &mm) || !num(23, 2, &ss))
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC and normalizes out-of-range values rather than rejecting them.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string DetectContentType(std::string_view head) {
  // Only the first 512 bytes are looked at, the same amount that ServeOpenFile reads.
  if (head.size() > 512) head = head.substr(0, 512);
  struct Sig {
    std::string_view magic;
    const char* type;
  };
  static const Sig sigs[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  // The first matching prefix wins, so the BOM and magic checks take precedence over the markup
  // and binary tests below.
  for (const Sig& sig : sigs) {
    if (head.starts_with(sig.magic)) return sig.type;
  }
  // Leading whitespace is skipped for the markup checks only; the binary scan below uses the
  // untrimmed bytes.
  std::string_view trimmed = head;
  while (!trimmed.empty() && std::string_view("\t\n\x0C\r ").find(trimmed.front()) != std::string_view::npos)
    trimmed.remove_prefix(1);
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<!--"}) {
    if (text::HasPrefixFoldASCII(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeOpenFile(ResponseWriter& w, const Request& r, int fd, const std::string& filePath) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    WriteError(w, "500 Internal Server Error", 500);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    NotFound(w);
    return;
  }
  // Only whole seconds are kept, the resolution of HTTP dates, so comparisons with parsed dates
  // are exact.
  auto modTime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  // A time of 0 or earlier counts as unknown: no Last-Modified is sent and every date condition is
  // ignored.
  bool hasModTime = st.st_mtim.tv_sec > 0;
  if (hasModTime) w.Header().Set("Last-Modified", FormatHTTPDate(modTime));

  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // If-Match takes precedence, so this is checked only without it; an unparseable date is ignored
  // rather than failing the request.
  if (auto ius = r.header.Lookup("If-Unmodified-Since"); ius && hasModTime && !r.header.Has("If-Match")) {
    if (auto t = ParseHTTPDate(*ius); t && modTime > *t) {
      w.WriteHeader(412);
      return;
    }
  }
  // A 304 is given only for GET and HEAD, and only when If-None-Match is absent.
  if (auto ims = r.header.Lookup("If-Modified-Since");
      ims && getOrHead && hasModTime && !r.header.Has("If-None-Match")) {
    if (auto t = ParseHTTPDate(*ims); t && modTime <= *t) {
      // A 304 carries no body, so any type or length a caller set beforehand is dropped.
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }

  std::int64_t size = st.st_size;
  // A caller-set type is kept. pread at offset 0 leaves the file position alone; an empty file
  // reads 0 bytes and is detected as plain text.
  if (!w.Header().Has("Content-Type")) {
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) {
      WriteError(w, "seeker can't seek", 500);
      return;
    }
    w.Header().Set("Content-Type", DetectContentType(std::string_view(head, static_cast<size_t>(n))));
  }

  std::int64_t start = 0, length = size;
  int status = 200;
  std::string rangeHeader = r.header.Get("Range");
  // If-Range is honoured only as a date equal to the modification time. Anything else, including
  // an entity tag, drops the range so the whole file is sent with 200.
  if (auto ifRange = r.header.Lookup("If-Range"); ifRange && !rangeHeader.empty()) {
    auto t = ParseHTTPDate(*ifRange);
    if (!t || !hasModTime || modTime != *t) rangeHeader.clear();
  }
  // Other methods ignore Range and get the whole file.
  if (!rangeHeader.empty() && getOrHead) {
    auto ranges = parseRange(rangeHeader, size);
    if (!ranges) {
      if (ranges.error() == "invalid range: failed to overlap")
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, ranges.error(), 416);
      return;
    }
    // Several ranges are answered with the first of them alone, as 206
    // with its Content-Range, which clients that asked for more read as
    // a short answer and ask again.
    if (!ranges->empty()) {
      start = (*ranges)[0].start;
      length = (*ranges)[0].length;
      status = 206;
      // For example, start 70, length 30, size 100 gives "bytes 70-99/100".
      w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                          "/" + std::to_string(size));
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the encoded size differs from the file's, so no length is
  // declared.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same headers as GET but no body.
  if (r.method == "HEAD") return;

  // Abort is called at most once, since a failing write may already have aborted the answer.
  if (auto sent = w.WriteFile(fd, start, static_cast<std::size_t>(length)); !sent) {
    if (!w.Aborted()) w.Abort(filePath + ": " + sent.error().Message());
  }
}

// The default copies through a 256 KiB buffer, using pread at explicit offsets so the descriptor's
// position is never moved. It returns count on success.
Result<std::size_t> ResponseWriter::WriteFile(int fd, std::int64_t offset, std::size_t count) {
  std::vector<char> buf(256 * 1024);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, buf.data(), std::min(count - done, buf.size()), offset + static_cast<std::int64_t>(done));
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read: " + ErrnoText(errno)));
    // A file that ends before count bytes were read fails here, for example one that shrank after
    // fstat.
    if (n == 0) return Fail(Error::New("read: unexpected end of file"));
    if (auto w = Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return Fail(w.error());
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace vellicor::support::http
