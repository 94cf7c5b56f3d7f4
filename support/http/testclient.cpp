/*
 * Runs one test request through a libcurl easy handle whose three callbacks share a Transfer
 * linking the request to the response being filled. Header lines fill the response's fields, body
 * bytes go to the request's sink or the response body, and an upload is fed from bodySource or
 * from body at a running offset. The status is read once the transfer ends. Connect and ReadToEnd
 * work on a raw loopback socket, apart from curl.
 */
#include "support/http/testclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace vellicor::support::http::testing {

namespace {

// State shared by the callbacks of one transfer; offset counts the bytes of req->body already
// handed to curl.
struct Transfer {
  const ClientRequest* req;
  ClientResponse* resp;
  std::size_t offset = 0;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->header = Headers();  // a new answer (after 100 Continue)
    return size * n;
  }
  // Lines without a colon, such as the blank line ending a header, are skipped; the value loses
  // leading blanks and the line end, so "Content-Length: 12\r\n" adds Content-Length with value
  // 12.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    t->resp->header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // With a sink the body is streamed to it and resp.body stays empty.
  if (t->req->sink) {
    t->req->sink(std::string_view(data, size * n));
  } else {
    t->resp->body.append(data, size * n);
  }
  return size * n;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A bodySource fills curl's buffer itself; returning 0 ends the upload.
  if (t->req->bodySource) return t->req->bodySource(buf, size * n);
  // Copies what remains past offset, at most one buffer; once offset reaches the end take is 0,
  // which ends the upload. A 10-byte body with a 4-byte buffer goes as 4, 4, 2, then 0.
  std::size_t left = t->req->body.size() - t->offset;
  std::size_t take = std::min(left, size * n);
  std::memcpy(buf, t->req->body.data() + t->offset, take);
  t->offset += take;
  return take;
}

}  // namespace

Result<ClientResponse> Do(const ClientRequest& req) {
  // The static's initialiser runs only on the first call, even when threads make it at once.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Error::New("curl_easy_init failed"));
  ClientResponse resp;
  Transfer t{&req, &resp};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Dot segments stay in the path and no proxy is used, so the server sees the URL as given.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // hasBody lets an empty body still be sent as an upload.
  bool withBody = req.hasBody || !req.body.empty() || req.bodySource;
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // A streamed body's size is taken as given; -1 leaves the length unknown, so curl sends the
    // upload chunked.
    curl_off_t size = req.bodySource ? req.bodySize : static_cast<curl_off_t>(req.body.size());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
  }
  // With UPLOAD set curl would send PUT, so every method other than GET and HEAD is named
  // explicitly.
  if (req.method != "GET" && req.method != "HEAD") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  // The header list must outlive curl_easy_perform, so it is freed only afterwards.
  curl_slist_free_all(headers);
  // Only transport failures are errors; an answer such as 404 or 503 is returned with its status.
  if (rc != CURLE_OK) return Fail(Error::New(std::string("curl: ") + curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

Result<int> Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New("socket: " + ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is saved before close, which may change it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::New("connect: " + ErrnoText(err)));
  }
  return fd;
}

std::string ReadToEnd(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace vellicor::support::http::testing
