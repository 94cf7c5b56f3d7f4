/*
 * Holds shared pieces of the HTTP layer: a header list matched with ASCII case folding, request
 * accessors for route parameters and query values, percent-decoding, host:port joining, and canned
 * error and redirect responses written through a ResponseWriter. Headers keeps its fields in a
 * vector in insertion order. Because of that, Set deletes every field with the same name before
 * appending, while Add keeps duplicates. A default Request reads from a shared static reader whose
 * Read returns zero bytes, so its body pointer is never null.
 */
#include <algorithm>

#include "support/http/http.h"
#include "support/text/ascii.h"
#include "support/text/hex.h"
#include "support/text/percent.h"

namespace vellicor::support::http {

namespace {

using text::EqualFoldASCII;
using text::HexValue;

// Has no state, so one static instance can serve every Request.
class EmptyReader final : public Reader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return 0; }
};

// Escapes both quote characters as well as <, > and &, so the text can sit inside a double-quoted
// href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// A missing field and an empty field both come back as "". Use Lookup to tell them apart.
std::string Headers::Get(std::string_view name) const { return Lookup(name).value_or(""); }

// A linear scan in which the first field matching without regard to case wins.
std::optional<std::string> Headers::Lookup(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

Request::Request() {
  static EmptyReader empty;
  body_ = &empty;
}

// Names are compared exactly, with case, and the first match wins.
std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// Pairs are split on '&'. A pair containing ';' is skipped whole, and a key with no '=' gets an
// empty value. A pair whose key or value fails to decode is skipped, so a later pair can still
// match. For example, with "a=1;b&a=%4&a=x+y", the first pair is dropped for its ';', the second
// fails to decode, and the third returns "x y".
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two more characters: "%4" at the end fails, while "%41" passes this check.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host containing a colon is bracketed unless it is already bracketed. For example,
  // ("::1","80") gives "[::1]:80" and ("a.b","80") gives "a.b:80".
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string EscapePath(std::string_view path) { return text::PercentEscape(path, "-_.~$&+,/:;=@"); }

// Codes not listed here give an empty string, so Redirect with such a status writes an empty link
// text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // Content-Length is removed because the body is replaced by the error text. nosniff tells
  // browsers not to guess another content type.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  // HEAD gets the same headers as GET but no body. The Location header holds the raw value, and it
  // is HTML-escaped only inside the body.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace vellicor::support::http
