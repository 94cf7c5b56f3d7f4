// The reader of step files: the environment format through which a step
// hands variables, outputs and state back to the engine, and the bounded
// line scanner that every step-file format is read with.
// The executor may run on any thread; the map it fills must not be used by
// others meanwhile. A scanner is used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/container/environment.h"

namespace vellicor::container {

// What one stage may hand over through one step file. The file is read as a
// stream and the reading ends with an error naming the bound at the first
// byte past it, so a file costs the runner its bounds whatever its size.
struct StepFileBounds {
  std::size_t Line;     // a line without its line end, and a block's value
  std::size_t Entries;  // entries of the file (of the path file: its lines)
  std::size_t Bytes;    // the whole file
};
inline constexpr StepFileBounds kStepFileBounds{std::size_t{1} << 20, 10000, std::size_t{50} << 20};
// The step summary, which is not kept.
inline constexpr std::size_t kMaxStepSummary = std::size_t{1} << 20;

// "1 MiB (1048576 bytes)": a bound as the errors show it.
std::string BoundText(std::size_t bytes);

// Cuts a stream into lines without their line ends (LF, or CR LF) within
// the bounds.
class StepFileLines {
 public:
  explicit StepFileLines(support::Reader& in, StepFileBounds bounds = kStepFileBounds);

  // The next line, valid until the next call; none at the end. Errors: a
  // read error, a line or a file past its bound.
  support::Result<std::optional<std::string_view>> Next();
  // Counts one entry: an error once there are more than the bound allows.
  support::Error CountEntry();
  // The number of the line Next gave last (1 for the first).
  std::size_t Number() const { return number_; }
  const StepFileBounds& Bounds() const { return bounds_; }

 private:
  support::Result<std::optional<std::string_view>> lineTooLong() const;

  support::Reader& in_;
  StepFileBounds bounds_;
  std::unique_ptr<char[]> buf_;  // size_ bytes read, of capacity_
  std::size_t size_ = 0, capacity_ = 0;
  std::size_t chunk_ = 4 * 1024;  // the next read's size, growing to 64 KiB
  std::size_t start_ = 0;         // where the next line begins in buf_
  std::size_t scanned_ = 0;       // buf_ holds no line feed between start_ and here
  std::size_t read_ = 0;          // bytes read from in_
  std::size_t number_ = 0;
  std::size_t entries_ = 0;
  bool eof_ = false;
};

// Reads the file at srcPath inside `e` (through GetContainerArchive) into
// *env, in place. Lines are NAME=VALUE, or NAME<<DELIMITER followed by the
// value's lines and the delimiter line; CR LF line ends count as LF. A file
// that cannot be read leaves the map as it is.
common::Executor parseEnvFile(Container* e, std::string srcPath, EnvMap* env);

// Reads environment-file lines from `in` into *env, in place, within
// kStepFileBounds; srcPath names the file in errors. The entries before a
// fault stay in the map.
support::Error parseEnvStream(support::Reader& in, const std::string& srcPath, EnvMap* env);

}  // namespace vellicor::container
