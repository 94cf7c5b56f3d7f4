// What tests see of how the HTTP servers of this process shared their
// places; any thread may read it.
#pragma once

#include <cstdint>

namespace vellicor::support::http::testing {

struct PlaceCounters {
  // Requests that found no place free when their header had come, by
  // whether they carried credentials (an Authorization field).
  std::uint64_t waitedWithCredentials = 0;
  std::uint64_t waitedWithout = 0;
  // Requests answered 503 after waiting their time for a place.
  std::uint64_t refused = 0;
  // Parked connections let go to make room for new ones, and of those
  // the ones that had sent some of a request.
  std::uint64_t evicted = 0;
  std::uint64_t evictedWithBytes = 0;

  bool operator==(const PlaceCounters&) const = default;
};

// The counts since the process started, over every server in it.
PlaceCounters Counters();

// While set, the servers of this process cannot start a thread, as when
// the process is at its limit of tasks.
void FailThreadStarts(bool fail);

}  // namespace vellicor::support::http::testing
