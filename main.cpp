// vellicor_runner: the job runner of a Vellicor instance.
#include <csignal>

#include "internal/app/cmd/cmd.h"
#include "internal/app/cmd/signals.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the process: every write checks its
  // result (a socket's as EPIPE). Children get the default action back
  // (support/process).
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupt, termination or hang-up signal cancels every command's
  // context; later ones are absorbed while the command winds down.
  auto [ctx, stop] =
      vellicor::cmd::NotifyContext(vellicor::support::Context::Background(), vellicor::cmd::EndSignals());
  vellicor::cmd::Execute(ctx, argc, argv);
  stop();
  return 0;
}
