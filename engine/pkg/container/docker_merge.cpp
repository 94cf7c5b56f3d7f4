#include "engine/pkg/container/docker_merge.h"

#include <algorithm>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_text.h"
#include "support/flags/flags.h"
#include "support/glob/glob.h"
#include "support/gofmt/gofmt.h"
#include "support/shellwords/shellwords.h"

namespace vellicor::container {

using support::Fail;
using support::gofmt::Errorf;

namespace {

using detail::isOptional;
using detail::isZero;
using detail::Visitable;

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
struct isOptionalVector : std::false_type {};
template <class T>
struct isOptionalVector<std::optional<std::vector<T>>> : std::true_type {};

template <class T>
void mergeValue(T& dst, const T& src, bool appendLists);

template <Visitable T>
void mergeRecord(T& dst, const T& src, bool appendLists) {
  T::Visit([appendLists](const char*, auto& d, const auto& s) { mergeValue(d, s, appendLists); }, dst, src);
}

template <class T>
void mergeList(T& dst, const T& src, bool appendLists) {
  if (src.empty()) return;
  if (appendLists) dst.insert(dst.end(), src.begin(), src.end());
  else dst = src;
}

template <class T>
void mergeValue(T& dst, const T& src, bool appendLists) {
  if constexpr (Visitable<T>) {
    mergeRecord(dst, src, appendLists);
  } else if constexpr (isVector<T>::value) {
    mergeList(dst, src, appendLists);
  } else if constexpr (isOptionalVector<T>::value) {
    // Optional lists count as lists: absent and empty are both empty.
    if (!src || src->empty()) return;
    if (!dst) dst.emplace();
    mergeList(*dst, *src, appendLists);
  } else if constexpr (isOptional<T>::value) {
    if (!src) return;
    if (!dst) dst = src;
    else mergeValue(*dst, *src, appendLists);
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    dst.insert(src.begin(), src.end());
  } else if constexpr (requires { typename T::mapped_type; }) {
    for (const auto& [k, v] : src) dst[k] = v;
  } else {
    if (!isZero(src)) dst = src;
  }
}

// The source a bind or mount is judged by: paths in their cleaned form, or
// nothing when a relative path climbs out of its directory.
std::optional<std::string> volumeSource(const std::string& source, bool isPath) {
  if (!isPath) return source;
  std::string cleaned = text::cleanPath(source);
  if (!cleaned.starts_with('/') && !support::text::PathWithin(".", cleaned)) return std::nullopt;
  return cleaned;
}

bool matchesAny(const std::vector<volumePattern>& patterns, std::string_view source) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const volumePattern& p) { return p.Match(source); });
}

// Expands the brace alternatives of a pattern; checks that every class,
// brace and escape is closed.
support::Error expandBraces(std::string_view p, size_t& i, bool nested, std::vector<std::string>& out) {
  std::vector<std::string> current{""};
  auto appendAll = [&](std::string_view piece) {
    for (auto& c : current) c += piece;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return support::Error::New("unexpected end of pattern after escape");
      appendAll(p.substr(i, 2));
      i += 2;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) j++;
      if (j < p.size() && p[j] == ']') j++;  // a leading "]" is a member
      while (j < p.size() && p[j] != ']') j += (p[j] == '\\' && j + 1 < p.size()) ? 2 : 1;
      if (j >= p.size()) return support::Error::New("unclosed character class");
      if (j == i + 1) return support::Error::New("empty character class");
      appendAll(p.substr(i, j - i + 1));
      i = j + 1;
    } else if (c == '{') {
      i++;
      std::vector<std::string> alternatives;
      for (;;) {
        std::vector<std::string> alt;
        if (auto err = expandBraces(p, i, true, alt)) return err;
        alternatives.insert(alternatives.end(), alt.begin(), alt.end());
        if (i >= p.size()) return support::Error::New("unclosed alternatives");
        char stop = p[i++];
        if (stop == '}') break;
      }
      std::vector<std::string> next;
      for (const auto& cur : current) {
        for (const auto& a : alternatives) next.push_back(cur + a);
      }
      if (next.size() > 1024) return support::Error::New("too many alternatives");
      current = std::move(next);
    } else if (nested && (c == ',' || c == '}')) {
      break;
    } else {
      appendAll(p.substr(i, 1));
      i++;
    }
  }
  out.insert(out.end(), current.begin(), current.end());
  return {};
}

}  // namespace

support::Result<volumePattern> volumePattern::Compile(std::string_view pattern) {
  volumePattern v;
  size_t i = 0;
  if (auto err = expandBraces(pattern, i, false, v.alternatives_)) return Fail(err);
  return v;
}

bool volumePattern::Match(std::string_view text) const {
  return std::any_of(alternatives_.begin(), alternatives_.end(),
                     [&](const std::string& p) { return support::glob::WildMatch(p, text, false); });
}

bool validVolumeSource(const std::vector<std::string>& validVolumes, const std::string& source, bool isPath) {
  auto judged = volumeSource(source, isPath);
  if (!judged) return false;
  return std::any_of(validVolumes.begin(), validVolumes.end(), [&](const std::string& v) {
    auto p = volumePattern::Compile(v);
    return p && p->Match(*judged);
  });
}

void mergeContainerConfig(ContainerConfig& dst, const ContainerConfig& src) { mergeRecord(dst, src, true); }
void mergeHostConfig(container::HostConfig& dst, const container::HostConfig& src) { mergeRecord(dst, src, false); }

support::Error mergeContainerConfigs(const support::Context& ctx, const NewContainerInput& input,
                                     ContainerConfig& config, container::HostConfig& hostConfig) {
  const std::string& options = input.Options;
  if (options.empty()) return {};
  auto logger = common::Logger(ctx);
  try {
    support::flags::FlagSet flags("container_flags");
    flags.SetInterspersed(true);
    auto copts = addFlags(flags, /*hostAccess=*/false);

    auto words = support::shellwords::Split(options);
    if (!words) return Errorf("Cannot split container options: '%s': '%w'", options, words.error());
    if (auto err = flags.Parse(*words)) return Errorf("Cannot parse container options: '%s': '%w'", options, err);

    bool networkGiven = flags.Changed("network") || flags.Changed("net");
    if (!networkGiven && !input.NetworkMode.empty()) {
      auto attachment = parseNetworkAttachment(input.NetworkMode);
      if (!attachment) {
        return Errorf("Cannot parse networkmode=%s. This is an internal error and should not happen: '%w'",
                      input.NetworkMode, attachment.error());
      }
      copts->netMode = {std::move(*attachment)};
    }
    if (!hostConfig.Privileged) copts->privileged = false;

    auto parsed = parse(flags, *copts, "linux");
    if (!parsed) return Errorf("Cannot process container options: '%s': '%w'", options, parsed.error());

    logger.Debugf("Custom container.Config from options ==> %+v", parsed->Config);
    ContainerConfig mergedConfig = config;
    mergeContainerConfig(mergedConfig, parsed->Config);
    logger.Debugf("Merged container.Config ==> %+v", mergedConfig);

    logger.Debugf("Custom container.HostConfig from options ==> %+v", parsed->HostConfig);
    container::HostConfig mergedHost = hostConfig;
    std::vector<std::string> binds = hostConfig.Binds;
    binds.insert(binds.end(), parsed->HostConfig.Binds.begin(), parsed->HostConfig.Binds.end());
    std::vector<Mount> mounts = hostConfig.Mounts;
    mounts.insert(mounts.end(), parsed->HostConfig.Mounts.begin(), parsed->HostConfig.Mounts.end());
    std::string networkMode = hostConfig.NetworkMode;
    mergeHostConfig(mergedHost, parsed->HostConfig);
    mergedHost.Binds = std::move(binds);
    mergedHost.Mounts = std::move(mounts);
    mergedHost.NetworkMode = std::move(networkMode);

    if (networkGiven) logger.Warn("--network and --net in the options will be ignored.");
    logger.Debugf("Merged container.HostConfig ==> %+v", mergedHost);
    config = std::move(mergedConfig);
    hostConfig = std::move(mergedHost);
    return {};
  } catch (const std::exception& e) {
    return Errorf("Cannot process container options: '%s': '%v'", options, std::string(e.what()));
  }
}

void sanitizeConfig(const support::Context& ctx, const NewContainerInput& input, ContainerConfig&,
                    container::HostConfig& hostConfig) {
  if (input.ValidVolumes.empty()) {
    hostConfig.Binds.clear();
    hostConfig.Mounts.clear();
    hostConfig.VolumesFrom.clear();
    return;
  }
  auto logger = common::Logger(ctx);
  std::vector<volumePattern> patterns;
  for (const auto& v : input.ValidVolumes) {
    auto p = volumePattern::Compile(v);
    if (!p) {
      logger.Errorf("create glob from %s error: %v", v, p.error());
      continue;
    }
    patterns.push_back(std::move(*p));
  }

  std::vector<std::string> binds;
  for (const auto& bind : hostConfig.Binds) {
    auto spec = parseVolumeSpec(bind);
    if (!spec) {
      logger.Warnf("parse volume [%s] error: %v", bind, spec.error());
      continue;
    }
    if (spec->Source.empty()) {
      binds.push_back(bind);
      continue;
    }
    auto source = volumeSource(spec->Source, spec->Type == "bind");
    if (source && matchesAny(patterns, *source)) {
      binds.push_back(bind);
      continue;
    }
    logger.Warnf("[%s] is not a valid volume, will be ignored", spec->Source);
  }
  hostConfig.Binds = std::move(binds);

  std::vector<Mount> mounts;
  for (const auto& m : hostConfig.Mounts) {
    bool isPath = m.Type == "bind" || m.Source.starts_with("/") || m.Source.starts_with(".");
    auto source = volumeSource(m.Source, isPath && !m.Source.empty());
    if (source && matchesAny(patterns, *source)) {
      mounts.push_back(m);
      continue;
    }
    logger.Warnf("[%s] is not a valid volume, will be ignored", m.Source);
  }
  hostConfig.Mounts = std::move(mounts);

  // --volumes-from mounts every volume of another container: the container
  // must be allowed like a volume.
  std::vector<std::string> volumesFrom;
  for (const auto& entry : hostConfig.VolumesFrom) {
    auto [name, mode, hasMode] = text::cut(entry, ':');
    if (matchesAny(patterns, name)) {
      volumesFrom.push_back(entry);
      continue;
    }
    logger.Warnf("[%s] is not a valid volume, will be ignored", name);
  }
  hostConfig.VolumesFrom = std::move(volumesFrom);
}

}  // namespace vellicor::container
