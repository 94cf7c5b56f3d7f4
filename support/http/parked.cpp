/*
 * Inspects a raw, possibly partial HTTP request head without building a full request. headFacts
 * finds the blank line that ends the head and scans the request line and header fields. It reports
 * whether the client asked for 100-continue, and whether a body is announced but none of its bytes
 * have arrived yet. ownerOf picks a key for a request. When checked is set, that key comes from a
 * non-empty Authorization field or a named query parameter; otherwise it is the host part of the
 * remote address. byToken reports which kind was chosen.
 */
#include "support/http/parked.h"

#include <charconv>
#include <cstdint>

#include "support/text/ascii.h"

namespace vellicor::support::http::parked {

namespace {

// The value of the query parameter `name` in the request line, or empty.
std::string_view queryParam(std::string_view head, std::string_view name) {
  // Without this guard, any pair starting with '=' would match an empty name.
  if (name.empty()) return {};
  std::string_view line = head.substr(0, head.find('\n'));
  std::size_t q = line.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = line.substr(q + 1);
  // The query ends at the space before the HTTP version, at a fragment, or at a carriage return.
  query = query.substr(0, query.find_first_of(" #\r"));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // min keeps the final pair, which has no trailing '&', from overrunning the view.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // Needs the whole name followed by '=': name "t" rejects "tok=1", and "t=" yields an empty
    // view that callers treat as absent.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

}  // namespace

HeadFacts headFacts(std::string_view bytes) {
  HeadFacts out;
  std::size_t end = bytes.find("\r\n\r\n"), endLF = bytes.find("\n\n");
  std::size_t bodyAt;
  // Whichever terminator comes first wins. For "GET / HTTP/1.1\n\n…" only the LF form is found,
  // and the body starts two bytes later.
  if (end != std::string_view::npos && (endLF == std::string_view::npos || end < endLF)) {
    bodyAt = end + 4;
  } else if (endLF != std::string_view::npos) {
    bodyAt = endLF + 2;
  } else {
    // With no terminator, the head is still incomplete and default-constructed facts are returned.
    return out;
  }
  std::string_view head = bytes.substr(0, bodyAt);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool v11 = line.ends_with(" HTTP/1.1");
  int lengths = 0, codings = 0;
  std::uint64_t length = 0;
  bool badLength = false;
  // Starts after the request line. The final empty line has no colon and is skipped.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
    std::string_view field = head.substr(at + 1);
    std::size_t next = field.find('\n');
    field = field.substr(0, next);
    at = next == std::string_view::npos ? next : at + 1 + next;
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (text::EqualFoldASCII(name, "content-length")) {
      ++lengths;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A bad value stays bad for the rest of the scan: "12abc" leaves p short of the end, and
      // "-1" fails to parse. With several Content-Length fields, length keeps the last one's
      // value, but the count alone rules out an announcement.
      badLength = badLength || value.empty() || ec != std::errc() || p != value.data() + value.size();
    } else if (text::EqualFoldASCII(name, "transfer-encoding")) {
      ++codings;
    } else if (text::EqualFoldASCII(name, "expect")) {
      // 100-continue only counts on HTTP/1.1, and the last Expect field decides.
      out.expectContinue = v11 && text::EqualFoldASCII(value, "100-continue");
    }
  }
  // A body is announced by exactly one valid non-zero Content-Length with no Transfer-Encoding, or
  // by a Transfer-Encoding with no Content-Length.
  const bool announced = (lengths == 1 && codings == 0 && !badLength && length > 0) || (lengths == 0 && codings > 0);
  // True only when the bytes stop exactly at the head's end. For example, "Content-Length: 5" with
  // no body bytes gives true, but a single body byte already present gives false.
  out.bodyToCome = announced && bytes.size() == bodyAt;
  return out;
}

std::string ownerOf(std::string_view head, std::string_view remote, std::string_view param, bool checked,
                    bool& byToken) {
  constexpr std::string_view kName = "authorization:";
  // With checked false, both the header and the query lookups are skipped, and the owner is the
  // address.
  std::size_t at = checked ? head.find('\n') : std::string_view::npos;
  while (at != std::string_view::npos) {
    std::string_view line = head.substr(at + 1);
    std::size_t end = line.find('\n');
    line = line.substr(0, end);
    // Stops at the blank line so body text is never scanned as fields.
    if (line.empty() || line == "\r") break;  // the end of the header
    // The prefix includes the colon, so a field such as "Authorization-X:" does not match.
    if (text::HasPrefixFoldASCII(line, kName)) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
      // An empty Authorization value is ignored and the scan continues to later fields.
      if (!value.empty()) {
        byToken = true;
        return "credentials " + std::string(value);
      }
    }
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  // A header value takes precedence over the query parameter.
  if (std::string_view value = checked ? queryParam(head, param) : std::string_view(); !value.empty()) {
    byToken = true;
    return "credentials " + std::string(value);
  }
  byToken = false;
  std::string_view host = remote.substr(0, remote.rfind(':'));
  return "address " + std::string(host);
}

}  // namespace vellicor::support::http::parked
