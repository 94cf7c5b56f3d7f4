/*
 * Parses Docker image references by matching one RE2 pattern built from the name, tag and digest
 * grammars. ParseNormalizedNamed first adds the default domain and the "library/" namespace, then
 * matches the result and splits it into domain, path, tag and digest. Reference turns those parts
 * back into text, either in full or in the short form, which drops docker.io and library/.
 * ParseAnyReference first tries a 64-digit image id or a bare digest, and only then falls back to
 * named parsing.
 */
#include "support/docker/reference.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "support/text/ascii.h"

namespace vellicor::support::docker {

namespace {

const std::string kPathComponent = "[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*";
const std::string kDomainComponent = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
const std::string kDomain = kDomainComponent + "(?:\\." + kDomainComponent + ")*(?::[0-9]+)?";
// An optional domain (which may carry a port) and then one or more slash-separated lowercase path
// components, as in "localhost:5000/team/app".
const std::string kName = "(?:" + kDomain + "/)?" + kPathComponent + "(?:/" + kPathComponent + ")*";
const std::string kTag = "[\\w][\\w.-]{0,127}";
const std::string kDigest = "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}";

const RE2& referenceRe() {
  // The three capture groups give the name, the tag and the digest in that order; a group that
  // does not take part comes back empty.
  static const RE2 re("^(" + kName + ")(?::(" + kTag + "))?(?:@(" + kDigest + "))?$");
  return re;
}
const RE2& identifierRe() {
  // Exactly 64 lowercase hex digits, which is the form of an image id.
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}
const RE2& digestRe() {
  static const RE2 re("^" + kDigest + "$");
  return re;
}

using support::text::ToLowerASCII;

Error formatError(std::string_view detail = "") {
  return Error::New(detail.empty() ? "invalid reference format" : "invalid reference format: " + std::string(detail));
}

}  // namespace

std::string Reference::Name() const { return Domain.empty() ? Path : Domain + "/" + Path; }

std::string Reference::String() const {
  if (Path.empty()) return Digest;
  std::string s = Name();
  if (!Tag.empty()) s += ":" + Tag;
  if (!Digest.empty()) s += "@" + Digest;
  return s;
}

std::string Reference::FamiliarName() const {
  if (Domain != kDefaultDomain) return Name();
  // The 8 is the length of "library/": "library/alpine" shortens to "alpine", but "library/a/b"
  // keeps its full path because a second slash follows.
  if (Path.starts_with("library/") && Path.find('/', 8) == std::string::npos) return Path.substr(8);
  return Path;
}

std::string Reference::FamiliarString() const {
  if (Path.empty()) return Digest;
  std::string s = FamiliarName();
  if (!Tag.empty()) s += ":" + Tag;
  if (!Digest.empty()) s += "@" + Digest;
  return s;
}

Result<Reference> ParseNormalizedNamed(std::string_view s) {
  // A bare 64-hex name would read as an image id, so it is refused as a repository name.
  if (RE2::FullMatch(std::string(s), identifierRe()))
    return Fail(
        Error::New("invalid repository name (" + std::string(s) + "), cannot specify 64-byte hexadecimal strings"));
  if (s.empty()) return Fail(formatError("repository name must have at least one component"));
  std::string domain, remainder;
  auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    domain = kDefaultDomain;
    remainder = s;
  } else {
    std::string_view first = s.substr(0, slash);
    // The first component counts as a domain only if it holds '.' or ':', is "localhost", or has
    // an uppercase letter. "myuser/app" becomes docker.io/myuser/app, while "registry:5000/app"
    // keeps registry:5000 as its domain.
    if (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && ToLowerASCII(first) == first) {
      domain = kDefaultDomain;
      remainder = s;
    } else {
      domain = first;
      remainder = s.substr(slash + 1);
    }
  }
  if (domain == "index.docker.io") domain = kDefaultDomain;
  // A single-component name on the default domain goes under library/, so "alpine" becomes
  // "library/alpine".
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) remainder = "library/" + remainder;
  // Only the part before any tag or digest has to be lowercase: in "alpine:Latest" only
  // "library/alpine" is checked.
  std::string remoteName = remainder.substr(0, remainder.find_first_of(":@"));
  if (ToLowerASCII(remoteName) != remoteName) return Fail(formatError("repository name must be lowercase"));

  std::string full = domain + "/" + remainder;
  std::string name, tag, digest;
  if (!RE2::FullMatch(full, referenceRe(), &name, &tag, &digest)) {
    // When the only thing wrong is case, the error says so instead of giving the generic format
    // message.
    if (RE2::FullMatch(ToLowerASCII(full), referenceRe()))
      return Fail(formatError("repository name must be lowercase"));
    return Fail(formatError());
  }
  // The 255-character limit counts the domain together with the path.
  if (name.size() > 255) return Fail(formatError("repository name must not be more than 255 characters"));
  Reference ref;
  ref.Domain = domain;
  // The regex capture includes "domain/", so that prefix is cut off to leave the path.
  ref.Path = name.substr(domain.size() + 1);
  ref.Tag = tag;
  ref.Digest = digest;
  return ref;
}

Result<Reference> ParseAnyReference(std::string_view s) {
  std::string text(s);
  // An image id becomes a "sha256:" digest with no domain or path, so String() gives back just
  // that digest.
  if (RE2::FullMatch(text, identifierRe())) return Reference{"", "", "", "sha256:" + text};
  if (RE2::FullMatch(text, digestRe())) return Reference{"", "", "", text};
  return ParseNormalizedNamed(s);
}

}  // namespace vellicor::support::docker
