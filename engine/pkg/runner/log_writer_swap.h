// The one scoped swap of a job environment's log writers: the output of
// what runs in the environment during one scope (a step's stage, the
// hashFiles script) goes to writers of the scope's own, and the
// environment's writers come back when the scope ends, on every way out.
//
// Threads: made and destroyed on the thread that runs the job; the writers
// it installs are written by whichever thread copies the environment's
// output while it lives.
#pragma once

#include <memory>
#include <utility>

#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/container/environment.h"
#include "support/io/io.h"

namespace vellicor::runner {

class logWriterSwap {
 public:
  // A null environment is left alone.
  logWriterSwap(std::shared_ptr<container::ExecutionsEnvironment> env, std::shared_ptr<support::Writer> out,
                std::shared_ptr<support::Writer> err)
      : env_(std::move(env)) {
    if (env_) kept_ = env_->ReplaceLogWriter(std::move(out), std::move(err));
  }
  // Both streams go to the line writer; its unfinished last line is handed
  // on before the environment's writers come back.
  logWriterSwap(std::shared_ptr<container::ExecutionsEnvironment> env, std::shared_ptr<common::LineWriter> writer)
      : logWriterSwap(std::move(env), writer, writer) {
    lines_ = std::move(writer);
  }
  ~logWriterSwap() {
    if (lines_) lines_->Flush();
    // The writers handed back are the scope's own, which are not needed.
    if (env_) (void)env_->ReplaceLogWriter(std::move(kept_.first), std::move(kept_.second));
  }
  logWriterSwap(const logWriterSwap&) = delete;
  logWriterSwap& operator=(const logWriterSwap&) = delete;

 private:
  std::shared_ptr<container::ExecutionsEnvironment> env_;
  std::shared_ptr<common::LineWriter> lines_;
  std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> kept_;
};

}  // namespace vellicor::runner
