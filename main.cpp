// vellicor_runner: the job runner of a Vellicor instance.
#include <malloc.h>

#include <csignal>

#include "internal/app/cmd/cmd.h"
#include "internal/app/cmd/signals.h"

int main(int argc, char** argv) {
  // A long line is handed on in parts of 1 MiB, each copied a few times on
  // its way to the log; the C library would give such blocks back to the
  // system at each free and fault them in again at the next part. Blocks
  // up to twice a command line's bound (4 MiB) come from the heap, and each
  // heap keeps up to 8 MiB of free memory at its top.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // A peer that goes away must not end the process: every write checks its
  // result (a socket's as EPIPE). Children get the default action back
  // (support/process).
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupt, quit, termination or hang-up signal cancels every command's
  // context; later ones are absorbed while the command winds down.
  auto [ctx, stop] =
      vellicor::cmd::NotifyContext(vellicor::support::Context::Background(), vellicor::cmd::EndSignals());
  vellicor::cmd::Execute(ctx, argc, argv);
  stop();
  return 0;
}
