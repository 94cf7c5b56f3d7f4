// vellicor_runner: the job runner of a Vellicor instance.
#include <cstdio>
#include <cstring>

namespace {

const char* const kHelp =
    "vellicor_runner runs workflows written in the GitHub Actions syntax for a Vellicor instance.\n"
    "\n"
    "Usage:\n"
    "  vellicor_runner [command]\n"
    "\n"
    "This build holds the engine's foundations only; its commands (register, daemon,\n"
    "exec, generate-config, cache-server) are not available yet.\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for vellicor_runner\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0) {
    std::fprintf(stderr, "Error: unknown command \"%s\" for \"vellicor_runner\"\n", argv[1]);
    return 1;
  }
  std::fputs(kHelp, stdout);
  return 0;
}
