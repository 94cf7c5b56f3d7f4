// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of
// the Connect clients: it records each request and answers it with what
// the test's handler returns, over plain TCP or TLS with a self-signed
// certificate. The handler runs on the connection's own thread and may
// block (to hold a call open) until the test lets it go.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::connect::testing {

struct StubRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  // Lower-cased names; a name sent twice keeps both values.
  std::multimap<std::string, std::string> headers;
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct StubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A 200 answer with a binary message body.
  static StubReply Proto(std::string body) { return {200, {{"Content-Type", "application/proto"}}, std::move(body)}; }
  // A Connect error answer with a JSON body.
  static StubReply Error(int status, std::string json) {
    return {status, {{"Content-Type", "application/json"}}, std::move(json)};
  }
};

class StubServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;
  struct Options {
    // Serve HTTPS with a self-signed certificate for 127.0.0.1, made with
    // the openssl program.
    bool tls = false;
  };

  explicit StubServer(Handler handler);
  StubServer(Handler handler, Options options);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  support::Error Start();
  // Closes the listener and every connection, then waits for the
  // connection threads. Handlers must have been let go before.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  std::vector<StubRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::connect::testing
