/*
 * Splits the engine's multiplexed output into its stdout and stderr streams. Each frame has an
 * 8-byte header, whose byte 0 gives the stream kind and bytes 4 to 7 the payload length as a
 * big-endian number, followed by that many payload bytes. Payloads are passed to the chosen writer
 * in pieces of at most 32 KiB. The return value is the number of payload bytes read from frames of
 * kinds 0 to 2.
 */
#include <algorithm>
#include <cstring>

#include "support/docker/client.h"

namespace vellicor::support::docker {

namespace {

Error cut(const char* what, std::size_t got, std::size_t want) {
  return Error::New("unexpected end of the output stream inside " + std::string(what) + " (" + std::to_string(got) +
                    " of " + std::to_string(want) + " bytes)");
}

}  // namespace

Result<int64_t> StdCopy(Writer* stdoutW, Writer* stderrW, Reader& src) {
  int64_t written = 0;
  char header[8];
  std::string payload;
  for (;;) {
    auto h = support::ReadFull(src, header, sizeof header);
    if (!h) return Fail(h.error());
    // EOF exactly at a frame boundary is a normal end; a header that stops part way through is an
    // error.
    if (*h == 0) return written;  // the stream ended between frames
    if (*h < sizeof header) return Fail(cut("a frame header", *h, sizeof header));
    unsigned char kind = static_cast<unsigned char>(header[0]);
    // Header bytes 4 to 7 of 00 00 01 00 give a size of 256.
    uint32_t size = (static_cast<uint32_t>(static_cast<unsigned char>(header[4])) << 24) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(header[5])) << 16) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(header[6])) << 8) |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[7]));
    Writer* out = nullptr;
    switch (kind) {
      case 0:  // stdin echoed back
      // A null writer is allowed: the frame is still read and counted, but its bytes are dropped.
      case 1: out = stdoutW; break;
      case 2: out = stderrW; break;
      // A kind 3 frame carries an error message from the daemon. Up to about 64 KiB of it is kept
      // and returned as the error once the frame has been read.
      case 3: break;
      default: return Fail(Error::New("Unrecognized input header: " + std::to_string(kind)));
    }
    // Frames are copied in pieces: a frame may be up to 4 GiB long.
    std::string message;
    uint32_t left = size;
    while (left > 0) {
      std::size_t n = std::min<std::size_t>(left, 32 * 1024);
      payload.resize(n);
      auto p = support::ReadFull(src, payload.data(), n);
      if (!p) return Fail(p.error());
      payload.resize(*p);
      if (kind == 3) {
        if (message.size() < 64 * 1024) message += payload;
      } else if (out && !payload.empty()) {
        auto w = out->Write(payload);
        if (!w) return Fail(w.error());
      }
      if (kind != 3) written += static_cast<int64_t>(payload.size());
      // The position is reported within the frame: a 100-byte frame cut after 40 bytes gives "40
      // of 100 bytes".
      if (*p < n) return Fail(cut("a frame", size - left + *p, size));
      left -= static_cast<uint32_t>(n);
    }
    if (kind == 3) return Fail(Error::New("error from daemon in stream: " + message));
  }
}

}  // namespace vellicor::support::docker
