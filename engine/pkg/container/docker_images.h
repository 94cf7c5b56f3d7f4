// Whether an image is present (for a platform), and removing one.
// The functions may be called from any thread.
#pragma once

#include <string>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::container {

// True when the image is there and, unless the platform is empty or
// "any", its "os/architecture" equals the platform exactly.
support::Result<bool> ImageExistsLocally(const support::Context& ctx, const std::string& imageName,
                                         const std::string& platform);

// Removes the image by the id its inspection gives; false when it is not
// there. Logs nothing.
support::Result<bool> RemoveImage(const support::Context& ctx, const std::string& imageName, bool force,
                                  bool pruneChildren);

}  // namespace vellicor::container
