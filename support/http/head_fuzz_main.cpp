// The main of the request-head fuzz target where libFuzzer is not there:
// runs every file of the corpus once, then inputs made from them by
// random changes (bytes changed, inserted and removed, pieces repeated as
// pipelined requests, split points and long runs added, words of the
// protocol put in, two inputs joined) until the time is up.
// Usage: http_fuzz <corpus dir> [seconds, default 10] [seed]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr std::size_t kMaxInput = 64 << 10;

const char* const kWords[] = {
    "\r\n",
    "\r\n\r\n",
    "\n\n",
    "\xff\xfe",
    "GET / HTTP/1.1\r\n",
    "POST /read HTTP/1.1\r\n",
    "GET /big HTTP/1.1\r\n",
    "PATCH /refuse HTTP/1.1\r\n",
    "GET /trust HTTP/1.1\r\n",
    "HTTP/1.0\r\n",
    "Host: x\r\n",
    "Content-Length: 5\r\n",
    "Content-Length: 99999999999999999999\r\n",
    "Transfer-Encoding: chunked\r\n",
    "Expect: 100-continue\r\n",
    "Connection: close\r\n",
    "Connection: keep-alive\r\n",
    "0\r\n\r\n",
    "ffff\r\n",
    "X-A: ",
    " HTTP/1.1",
};

std::string run(const std::string& in) {
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return in;
}

std::string mutate(std::string in, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int changes = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < changes; ++i) {
    std::size_t at = pick(in.size() + 1);
    switch (pick(8)) {
      case 0:
        if (!in.empty()) in[pick(in.size())] = static_cast<char>(rng());
        break;
      case 1: in.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
        if (at < in.size()) in.erase(at, 1 + pick(std::min<std::size_t>(64, in.size() - at)));
        break;
      case 3: {  // a piece repeated: requests pipelined
        if (at >= in.size()) break;
        std::string part = in.substr(at, 1 + pick(in.size() - at));
        in.insert(pick(in.size() + 1), part);
        break;
      }
      case 4: in.insert(at, "\xff\xfe"); break;
      case 5: {  // a long run of one byte
        std::string run = "\xff\xfd";
        run += static_cast<char>(pick(256));
        run += static_cast<char>(rng());
        run += "abc\r\n:"[pick(6)];
        in.insert(at, run);
        break;
      }
      case 6: in.insert(at, kWords[pick(std::size(kWords))]); break;
      case 7: {
        const std::string& other = corpus[pick(corpus.size())];
        in = in.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
    }
  }
  if (in.size() > kMaxInput) in.resize(kMaxInput);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [seconds] [seed]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device()();
  std::vector<std::string> corpus;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run(corpus.back());
    std::printf("%s: ok\n", f.filename().c_str());
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[1]);
    return 2;
  }
  std::printf("changing inputs with seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    run(mutate(corpus[rng() % corpus.size()], corpus, rng));
    ++runs;
  }
  std::printf("%zu changed inputs: ok\n", runs);
  return 0;
}
