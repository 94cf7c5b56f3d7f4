// Docker image references: parsing by the registry's grammar and the
// normalisation that fills in the default registry and namespace.
#pragma once

#include <string>
#include <string_view>

#include "support/errors/errors.h"

namespace vellicor::support::docker {

inline constexpr std::string_view kDefaultDomain = "docker.io";
// The Docker Hub index, the default key of registry credentials.
inline constexpr std::string_view kIndexServer = "https://index.docker.io/v1/";

struct Reference {
  std::string Domain;  // empty for a bare digest
  std::string Path;
  std::string Tag;
  std::string Digest;  // "algorithm:hex"

  // Domain and path.
  std::string Name() const;
  // The full written form: name[:tag][@digest], or the bare digest.
  std::string String() const;
  // The short form the Docker command line shows ("alpine" for
  // docker.io/library/alpine).
  std::string FamiliarName() const;
  std::string FamiliarString() const;
};

// A name with optional tag and digest, normalised ("alpine" becomes
// docker.io/library/alpine). Errors read like "invalid reference format".
Result<Reference> ParseNormalizedNamed(std::string_view s);
// Also accepts an image id (64 hex digits) or a bare digest.
Result<Reference> ParseAnyReference(std::string_view s);

}  // namespace vellicor::support::docker
