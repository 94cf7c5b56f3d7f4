/*
 * Runs an HTTP or HTTPS server on a loopback port for tests. An acceptor on a background
 * io_context thread gives each accepted socket a thread of its own, which reads requests with
 * Beast, records each one and writes the handler's reply. Start must succeed before URL names a
 * usable port. Stop closes the acceptor, then shuts down every socket and joins the connection
 * threads; the destructor calls it and then deletes the certificate directory.
 */
#include "protocol/connect/testing/stub_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/context/context.h"
#include "support/process/process.h"
#include "support/text/ascii.h"

namespace vellicor::connect::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct StubServer::Impl {
  Handler handler;
  Options options;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::string dir;
  int port = 0;
  std::thread acceptThread;

  // Guards requests, sockets, threads and stopped; connections is atomic so Connections can read
  // it without the lock.
  mutable std::mutex mu;
  std::vector<StubRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::atomic<int> connections{0};
  bool stopped = false;

  template <class Stream>
  void serve(Stream& stream) {
    // The buffer outlives each parser, so bytes of a following request that were already read stay
    // available for the next loop.
    beast::flat_buffer buffer;
    for (;;) {
      // No body limit of its own: tests send messages of more than 1 MiB.
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      // Any read error, including the client closing the connection, ends the connection quietly.
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      StubRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        r.headers.emplace(support::text::ToLowerASCII(f.name_string()), std::string(f.value()));
      }
      r.body = req.body();
      {
        std::lock_guard lock(mu);
        // The request is recorded before the handler runs, so Requests lists it even if the
        // handler throws.
        requests.push_back(r);
      }
      // Without a handler, every request gets a 404 with no headers and no body.
      StubReply reply = handler ? handler(r) : StubReply{404, {}, {}};
      http::response<http::string_body> resp{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) resp.set(name, value);
      resp.body() = reply.body;
      resp.keep_alive(req.keep_alive());
      // Sets Content-Length from the body the handler gave.
      resp.prepare_payload();
      http::write(stream, resp, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void handle(std::shared_ptr<tcp::socket> sock) {
    try {
      if (tls) {
        // The TLS stream holds the socket by reference, so Stop can still shut the raw socket down
        // by its native handle.
        asio::ssl::stream<tcp::socket&> stream(*sock, *tls);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        serve(stream);
        stream.shutdown(ec);
      } else {
        serve(*sock);
      }
    } catch (...) {
    }
    // Runs after success, an early return or a swallowed exception alike.
    beast::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept() {
    // Each accept re-arms the next one. An error, such as the acceptor closed by Stop, ends the
    // chain, and then ioc.run runs out of work.
    acceptor->async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      {
        std::lock_guard lock(mu);
        // Checked under the lock so no thread starts after Stop has taken the thread list.
        if (stopped) return;
        connections++;
        sockets.push_back(sock);
        threads.emplace_back([this, sock] { handle(sock); });
      }
      accept();
    });
  }

  support::Error makeCertificate() {
    char tmpl[] = "/tmp/connect-stub-XXXXXX";
    if (!mkdtemp(tmpl)) return support::Error::New("mkdtemp failed");
    dir = tmpl;
    support::process::Command cmd;
    cmd.Path = "openssl";
    cmd.SearchPath = true;
    // A self-signed P-256 certificate valid for one day; the subjectAltName IP lets a verifying
    // client accept it for 127.0.0.1.
    cmd.Args = {"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                dir + "/key.pem",
                "-out",
                dir + "/cert.pem",
                "-days",
                "1",
                "-subj",
                "/CN=127.0.0.1",
                "-addext",
                "subjectAltName=IP:127.0.0.1"};
    auto out = support::process::Capture(support::Context::Background(), std::move(cmd));
    if (out.Err) return support::Error::Wrap(out.Err, "openssl: " + out.Stderr);
    try {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(dir + "/cert.pem");
      tls->use_private_key_file(dir + "/key.pem", asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return support::Error::New(std::string("load certificate: ") + e.what());
    }
    return {};
  }
};

StubServer::StubServer(Handler handler) : StubServer(std::move(handler), Options{}) {}

StubServer::StubServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

StubServer::~StubServer() {
  Stop();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

support::Error StubServer::Start() {
  if (impl_->options.tls) {
    if (support::Error err = impl_->makeCertificate()) return err;
  }
  try {
    // Port 0 lets the kernel pick a free port, which is read back for URL.
    impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return support::Error::New(std::string("listen: ") + e.what());
  }
  impl_->accept();
  impl_->acceptThread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

void StubServer::Stop() {
  // A server that was never started, or is already stopped, has no joinable accept thread, so a
  // second call returns here.
  if (!impl_->acceptThread.joinable()) return;
  // Closing on the io_context's own thread cancels the pending accept, which lets the accept
  // thread finish.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor->close(ec);
  });
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    // Shutting each socket down wakes its thread from a blocked read, so the joins below cannot
    // hang.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    // The threads are swapped out so the joins run without holding the mutex.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string StubServer::URL() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<StubRequest> StubServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int StubServer::Connections() const { return impl_->connections.load(); }

}  // namespace vellicor::connect::testing
