// The process's standard output and standard error as writers.
//
// Standard output is buffered: writes gather in memory and reach the file
// in large blocks, at the latest a short while after they were made (a
// background thread writes out what waits), when the buffer fills, when
// something is written to standard error (so that the two keep their
// order on a terminal), on FlushStdout, and at exit. Standard error is
// written at once.
//
// Threads: both writers take writes from any thread; a write is never
// interleaved with another one.
#pragma once

#include <chrono>
#include <memory>

#include "support/io/io.h"

namespace vellicor::support {

// The longest time a write to standard output waits in the buffer.
inline constexpr std::chrono::milliseconds StdoutFlushDelay{20};

// The process's standard output, buffered; lives until the process ends.
std::shared_ptr<Writer> StdoutWriter();
// The process's standard error; writes out standard output's buffer first.
std::shared_ptr<Writer> StderrWriter();
// Writes out what standard output's buffer holds.
void FlushStdout();

}  // namespace vellicor::support
