/*
 * Merges `docker run` option text into the records the engine built for a container, and filters
 * binds, mounts and --volumes-from against the valid-volume patterns. mergeValue walks records
 * field by field through their Visit hook. volumePattern expands braces into plain glob
 * alternatives. validVolumes adds forms of the listed folders with their links followed, then
 * judges each bind by where it leads. sanitizeConfig sends every bind and mount through that
 * judgement; a bind in a folder a job could change becomes a volume of a descriptor held in the
 * bindPlacement.
 */
#include "engine/pkg/container/docker_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_text.h"
#include "engine/pkg/container/host_path.h"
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

// The list traits pick the list branch of mergeValue for plain and optional vectors.
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
struct isOptionalVector : std::false_type {};
template <class T>
struct isOptionalVector<std::optional<std::vector<T>>> : std::true_type {};

// Declared ahead because mergeRecord and mergeValue call each other for nested records.
template <class T>
void mergeValue(T& dst, const T& src, bool appendLists);

template <Visitable T>
void mergeRecord(T& dst, const T& src, bool appendLists) {
  // Visit hands over each field of dst with its match in src, so a nested record merges field by
  // field.
  T::Visit([appendLists](const char*, auto& d, const auto& s) { mergeValue(d, s, appendLists); }, dst, src);
}

template <class T>
void mergeList(T& dst, const T& src, bool appendLists) {
  // An empty source leaves the destination untouched even when lists are replaced, so options can
  // never clear a list.
  if (src.empty()) return;
  if (appendLists) dst.insert(dst.end(), src.begin(), src.end());
  else dst = src;
}

template <class T>
void mergeValue(T& dst, const T& src, bool appendLists) {
  // The branch order matters: optional vectors are tested before other optionals, so an optional
  // holding an empty list counts as absent rather than replacing the destination.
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
    // An absent destination takes the source whole; a present one is merged into, so an optional
    // record keeps the fields the source leaves zero.
    if (!dst) dst = src;
    else mergeValue(*dst, *src, appendLists);
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    // Sets only grow: the result is the union.
    dst.insert(src.begin(), src.end());
  } else if constexpr (requires { typename T::mapped_type; }) {
    // Keys of the source overwrite the same keys; keys only in the destination stay.
    for (const auto& [k, v] : src) dst[k] = v;
  } else {
    // A zero source value never overwrites, so false or 0 in the options cannot clear a value the
    // engine set.
    if (!isZero(src)) dst = src;
  }
}

// Expands the brace alternatives of a pattern; checks that every class,
// brace and escape is closed.
support::Error expandBraces(std::string_view p, size_t& i, bool nested, std::vector<std::string>& out) {
  // `current` holds every expansion of the text read so far at this level. For "/a/{x,y}/b": "/a/"
  // gives ["/a/"], the braces give ["/a/x", "/a/y"], and "/b" gives ["/a/x/b", "/a/y/b"].
  std::vector<std::string> current{""};
  auto appendAll = [&](std::string_view piece) {
    for (auto& c : current) c += piece;
  };
  while (i < p.size()) {
    char c = p[i];
    // The escape is kept with its character, so the glob matcher still reads it as escaped.
    if (c == '\\') {
      if (i + 1 >= p.size()) return support::Error::New("unexpected end of pattern after escape");
      appendAll(p.substr(i, 2));
      i += 2;
    } else if (c == '[') {
      size_t j = i + 1;
      // A leading "!" or "^" negates the class; a "]" right after it, or after "[", is a member,
      // so "[]a]" is one class.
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
        // Each recursive call reads one alternative up to the "," or "}" of this level, expanding
        // any braces nested inside it.
        if (auto err = expandBraces(p, i, true, alt)) return err;
        alternatives.insert(alternatives.end(), alt.begin(), alt.end());
        // Reaching the end without a "," or "}" means the braces never closed.
        if (i >= p.size()) return support::Error::New("unclosed alternatives");
        char stop = p[i++];
        if (stop == '}') break;
      }
      std::vector<std::string> next;
      for (const auto& cur : current) {
        for (const auto& a : alternatives) next.push_back(cur + a);
      }
      // The cap is on the product of all brace groups so far: five groups of four alternatives
      // give exactly 1024, a sixth gives 4096 and fails.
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
  // Compilation reads the whole pattern at the top level, so it fails on any unclosed escape,
  // class or brace group.
  if (auto err = expandBraces(pattern, i, false, v.alternatives_)) return Fail(err);
  return v;
}

bool volumePattern::Match(std::string_view text) const {
  // A text matches when any one expanded alternative matches.
  return std::any_of(alternatives_.begin(), alternatives_.end(),
                     [&](const std::string& p) { return support::glob::WildMatch(p, text, false); });
}

namespace {

// `text` as a pattern that matches only itself.
std::string globLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Braces are not escaped: the forms built here go straight into the alternatives and are never
    // brace-expanded.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Whether `folder` or a folder above it is one that `listed` takes: a job
// that binds it can put a link anywhere below.
template <class Listed>
bool reachesFolder(const Listed& listed, std::string folder) {
  for (;;) {
    // The walk tests the folder, then each parent, up to the root: "/a/b", "/a", "/".
    if (listed(folder)) return true;
    if (folder == "/") return false;
    size_t slash = folder.rfind('/');
    // Erasing from index 1 when the last slash is the first character leaves "/" rather than an
    // empty string.
    folder.erase(slash == 0 ? 1 : slash);
  }
}

// Whether a pattern alternative matches every absolute path: stars alone,
// after a "/" or not.
bool everyPath(std::string_view alternative) {
  if (alternative.starts_with('/')) alternative.remove_prefix(1);
  return !alternative.empty() && alternative.find_first_not_of('*') == std::string_view::npos;
}

}  // namespace

validVolumes validVolumes::Compile(const std::vector<std::string>& patterns,
                                   const std::function<void(const std::string&, const support::Error&)>& bad) {
  validVolumes v;
  for (const auto& text : patterns) {
    auto p = volumePattern::Compile(text);
    if (!p) {
      if (bad) bad(text, p.error());
      continue;
    }
    // One all-star alternative in any pattern makes the whole list allow every path.
    for (const auto& alt : p->alternatives_) v.everyPath_ = v.everyPath_ || everyPath(alt);
    v.patterns_.push_back(std::move(*p));
  }
  // The listed folders where their links lead. A link is followed only in
  // a folder that no bind can reach: first judged by the patterns as
  // written, then by those and the forms the first round found, a superset
  // of what the list finally allows.
  volumePattern bindable;
  for (const auto& p : v.patterns_) {
    bindable.alternatives_.insert(bindable.alternatives_.end(), p.alternatives_.begin(), p.alternatives_.end());
  }
  const std::vector<std::string> written = bindable.alternatives_;
  // The first round follows links only in folders the written patterns do not reach; the second
  // also counts the resolved forms the first round found, so it can follow fewer links.
  const std::vector<std::string> first = resolvedForms(written, bindable);
  bindable.alternatives_.insert(bindable.alternatives_.end(), first.begin(), first.end());
  v.resolved_.alternatives_ = resolvedForms(written, bindable);
  return v;
}

std::vector<std::string> validVolumes::resolvedForms(const std::vector<std::string>& written,
                                                     const volumePattern& bindable) {
  auto mayFollow = [&](const std::string& folder) {
    return !reachesFolder([&](const std::string& f) { return bindable.Match(f); }, folder);
  };
  std::vector<std::string> out;
  for (const auto& alt : written) {
    if (!alt.starts_with('/')) continue;
    // A backslash counts as a wildcard, since text after it is an escape, not the literal path.
    const size_t wild = alt.find_first_of("*?[\\");
    const size_t cut = wild == std::string::npos ? alt.size() : alt.rfind('/', wild);
    if (cut == 0 || cut == std::string::npos) continue;
    const std::string listed = alt.substr(0, cut);
    auto folder = ResolveHostPathIf(listed, mayFollow);
    // Failures, paths that resolve to nothing, and unchanged paths add no form; an unchanged path
    // is already matched as written.
    if (!folder || !*folder || **folder == listed) continue;
    const std::string rest = alt.substr(cut);
    out.push_back(**folder == "/" && !rest.empty() ? rest : globLiteral(**folder) + rest);
  }
  return out;
}

bool validVolumes::matches(std::string_view text) const {
  // A text is allowed when it matches a written pattern or a resolved form.
  return resolved_.Match(text) ||
         std::any_of(patterns_.begin(), patterns_.end(), [&](const volumePattern& p) { return p.Match(text); });
}

bool validVolumes::AllowsName(std::string_view name) const {
  // A NUL byte is refused outright, since no engine name or path can hold one.
  return name.find('\0') == std::string_view::npos && matches(name);
}

bool validVolumes::MayChange(const std::string& resolved) const {
  // Nothing may change when every path is allowed anyway, when the path is relative, or when it is
  // the root, which has no folder above it.
  if (everyPath_ || !resolved.starts_with('/') || resolved == "/") return false;
  const size_t slash = resolved.rfind('/');
  return reachesFolder([&](const std::string& f) { return matches(f); },
                       slash == 0 ? std::string("/") : resolved.substr(0, slash));
}

namespace {
constexpr const char* kNotListed = "which container.valid_volumes does not list";
}  // namespace

support::Result<std::string> validVolumes::BindElsewhere(const std::string& source) const {
  if (source.find('\0') != std::string::npos) return Fail(Errorf("the host path %q, which holds a NUL byte", source));
  // Only the cleaned text is judged; the source is returned as written because the other machine
  // resolves it.
  if (!matches(text::cleanPath(source)))
    return Fail(Errorf("the host path %q of the Docker engine's machine, %s", source, kNotListed));
  return source;
}

support::Result<std::string> validVolumes::Bind(const std::string& source, bool bindText) const {
  using support::gofmt::Sprintf;
  if (source.find('\0') != std::string::npos) return Fail(Errorf("the host path %q, which holds a NUL byte", source));
  // A relative source is judged by its cleaned form, but the original text is returned.
  if (!source.starts_with('/')) {
    // The engine takes no relative host path; one that stays in its
    // directory is judged as written.
    std::string cleaned = text::cleanPath(source);
    if (!support::text::PathWithin(".", cleaned))
      return Fail(Errorf("the host path %q, which climbs out of its directory", source));
    if (!matches(cleaned)) return Fail(Errorf("the host path %q, %s", source, kNotListed));
    return source;
  }
  // The engine cleans the path as text, then the kernel follows its links.
  auto resolved = ResolveHostPath(text::cleanPath(source));
  if (!resolved) {
    return Fail(
        Errorf("the host path %q, which the runner cannot follow on its machine (%v)", source, resolved.error()));
  }
  // The error text names the resolved path only when it differs from the source.
  std::string where = *resolved == source ? Sprintf("the host path %q", source)
                                          : Sprintf("the host path %q, which leads to %q", source, *resolved);
  if (!matches(*resolved)) return Fail(Errorf("%s, %s", where, kNotListed));
  // A colon would split the "source:target" text, so a resolved path holding one cannot be written
  // as a bind.
  if (bindText && resolved->find(':') != std::string::npos)
    return Fail(Errorf("%s, which a bind cannot name (it holds a colon)", where));
  return *resolved;
}

support::Result<optionFlags> parseOptionFlags(const std::string& options) {
  try {
    optionFlags parsed;
    // The FlagSet lives on the heap so the options bound to its flags keep their addresses when
    // optionFlags is moved.
    parsed.flags = std::make_unique<support::flags::FlagSet>("container_flags");
    parsed.flags->SetInterspersed(true);
    // With host access off, flags that read the runner machine's files or environment are not
    // registered.
    parsed.options = addFlags(*parsed.flags, /*hostAccess=*/false);
    auto words = support::shellwords::Split(options);
    if (!words) return Fail(Errorf("Cannot split container options: '%s': '%w'", options, words.error()));
    if (auto err = parsed.flags->Parse(*words))
      return Fail(Errorf("Cannot parse container options: '%s': '%w'", options, err));
    return parsed;
  } catch (const std::exception& e) {
    return Fail(Errorf("Cannot parse container options: '%s': '%v'", options, std::string(e.what())));
  }
}

void mergeContainerConfig(ContainerConfig& dst, const ContainerConfig& src) { mergeRecord(dst, src, true); }
void mergeHostConfig(container::HostConfig& dst, const container::HostConfig& src) { mergeRecord(dst, src, false); }

support::Error mergeContainerConfigs(const support::Context& ctx, const NewContainerInput& input,
                                     ContainerConfig& config, container::HostConfig& hostConfig) {
  const std::string& options = input.Options;
  // Without option text the records stay as they are.
  if (options.empty()) return {};
  auto logger = common::Logger(ctx);
  try {
    auto read = parseOptionFlags(options);
    if (!read) return read.error();
    support::flags::FlagSet& flags = *read->flags;
    containerOptions* copts = read->options.get();

    // The network can be given by either spelling; both are ignored and warned about below.
    bool networkGiven = flags.Changed("network") || flags.Changed("net");
    if (!networkGiven && !input.NetworkMode.empty()) {
      auto attachment = parseNetworkAttachment(input.NetworkMode);
      if (!attachment) {
        return Errorf("Cannot parse networkmode=%s. This is an internal error and should not happen: '%w'",
                      input.NetworkMode, attachment.error());
      }
      // When the options name no network, the container's own network mode is put into the parsed
      // options.
      copts->netMode = {std::move(*attachment)};
    }
    // The options cannot turn on privileged mode unless the base record already has it.
    if (!hostConfig.Privileged) copts->privileged = false;

    auto parsed = parse(flags, *copts, "linux");
    if (!parsed) return Errorf("Cannot process container options: '%s': '%w'", options, parsed.error());

    logger.Debugf("Custom container.Config from options ==> %+v", parsed->Config);
    // Work goes on copies so that any early return leaves config and hostConfig unchanged.
    ContainerConfig mergedConfig = config;
    mergeContainerConfig(mergedConfig, parsed->Config);
    logger.Debugf("Merged container.Config ==> %+v", mergedConfig);

    logger.Debugf("Custom container.HostConfig from options ==> %+v", parsed->HostConfig);
    container::HostConfig mergedHost = hostConfig;
    // Binds and mounts are the base ones followed by those of the options; they and the network
    // mode are saved before mergeHostConfig, which would replace them, and restored after it.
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
    // The merged records are committed only after every step has succeeded.
    config = std::move(mergedConfig);
    hostConfig = std::move(mergedHost);
    return {};
  } catch (const std::exception& e) {
    return Errorf("Cannot process container options: '%s': '%v'", options, std::string(e.what()));
  }
}

namespace {

// A bind of the host path `resolved` as a volume of the folder it names now,
// opened without following a link; the descriptor goes to `held`.
support::Result<Mount> heldBind(const std::string& resolved, const std::string& target, bool readOnly, bool recursive,
                                bool makeMissing, const NewContainerInput& input,
                                std::vector<support::safefs::Fd>& held) {
  // `makeMissing` creates the folder when it does not exist.
  auto fd = OpenResolvedHostPath(resolved, makeMissing);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(support::PathError("stat", resolved, errno));
  // Only a directory can be held; a file or other kind at the path fails.
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("%q is %s in a folder that jobs can change, and only a folder can be handed to the engine "
                       "as it was checked",
                       resolved, support::safefs::KindOf(st.st_mode)));
  }
  Mount m;
  m.Type = "volume";
  m.Target = target;
  auto& options = m.VolumeOptions.emplace();
  options.NoCopy = true;  // the image's files are not copied into the folder
  options.Labels = input.Labels;
  options.DriverConfig = VolumeDriverConfig{
      "local",
      {{"type", "none"},
       {"o", std::string(recursive ? "rbind" : "bind") + (readOnly ? ",ro" : "")},
       {"device", support::gofmt::Sprintf("/proc/%d/fd/%d", static_cast<int>(::getpid()), fd->get())}}};
  // The descriptor is moved into `held` after its number has been written into the device path;
  // closing it earlier would leave the path naming nothing.
  held.push_back(std::move(*fd));
  return m;
}

// The modes of a bind that a held folder keeps: read-only or not.
bool plainMode(const std::string& mode) {
  // Empty pieces are skipped: "", "ro" and "rw," pass; "ro,z" or "rshared" fail, since a held
  // folder keeps no other mode.
  for (size_t i = 0; i <= mode.size();) {
    size_t end = std::min(mode.find(',', i), mode.size());
    std::string_view o(mode.data() + i, end - i);
    if (!o.empty() && o != "ro" && o != "rw") return false;
    i = end + 1;
  }
  return true;
}

// The source the engine gets for a bind of `source`, or nothing (logged):
// with an engine elsewhere the source as written, else where it leads.
std::optional<std::string> judgedSource(const support::log::Entry& logger, const validVolumes& valid,
                                        const std::string& source, bool bindText, const bindPlacement* place) {
  const bool elsewhere = place && place->engineElsewhere;
  // An engine on another machine gets the source judged as text; otherwise it gets the path the
  // source leads to.
  auto judged = elsewhere ? valid.BindElsewhere(source) : valid.Bind(source, bindText);
  if (!judged) {
    logger.Debugf("%v", judged.error());
    logger.Warnf("[%s] is not a valid volume, will be ignored", source);
    return std::nullopt;
  }
  if (elsewhere) logger.Debugf("[%s] is handed to the engine unchecked: the engine runs on another machine", source);
  return std::move(*judged);
}

// Whether the folder a bind names is handed on held.
bool holds(const validVolumes& valid, const bindPlacement* place, const std::string& source) {
  // Holding needs a placement to hold descriptors and an engine on this machine; only then is
  // MayChange asked.
  return place && !place->engineElsewhere && valid.MayChange(source);
}

// One "source:target[:mode]" bind: kept (perhaps as the path it leads to),
// turned into a held folder, or dropped.
void sanitizeBind(const support::log::Entry& logger, const NewContainerInput& input, const validVolumes& valid,
                  const std::string& bind, const volumeSpec& spec, bindPlacement* place,
                  std::vector<std::string>& binds, std::vector<Mount>& mounts) {
  auto source = judgedSource(logger, valid, spec.Source, /*bindText=*/true, place);
  if (!source) return;
  if (!holds(valid, place, *source)) {
    // The suffix after the source keeps target and mode: "/data:/mnt:ro" resolved to "/real/data"
    // gives "/real/data:/mnt:ro".
    binds.push_back(*source + bind.substr(spec.Source.size()));
    return;
  }
  // A "source:target" bind is held recursively and its folder is created when missing.
  auto m = plainMode(spec.Mode) ? heldBind(*source, spec.Target, spec.ReadOnly, true, true, input, place->held)
                                : Fail(Errorf("the mode %q of a bind in a folder that jobs can change", spec.Mode));
  if (!m) {
    logger.Warnf("[%s] will be ignored: %v", spec.Source, m.error());
    return;
  }
  mounts.push_back(std::move(*m));
}

// One --mount of a host path: kept (perhaps with the path it leads to),
// turned into a held folder, or dropped.
void sanitizeBindMount(const support::log::Entry& logger, const NewContainerInput& input, const validVolumes& valid,
                       Mount m, bindPlacement* place, std::vector<Mount>& mounts) {
  auto source = judgedSource(logger, valid, m.Source, /*bindText=*/false, place);
  if (!source) return;
  // Mounts of other types with path-like sources are judged but passed on unchanged; only a bind
  // gets its resolved source.
  if (m.Type != "bind" || !holds(valid, place, *source)) {
    if (m.Type == "bind") m.Source = std::move(*source);
    mounts.push_back(std::move(m));
    return;
  }
  // The bind is recursive unless its options ask for a non-recursive one.
  const bool recursive = !(m.BindOptions && m.BindOptions->NonRecursive);
  auto held =
      m.BindOptions && !m.BindOptions->Propagation.empty()
          ? Fail(Errorf("the propagation %q of a bind in a folder that jobs can change", m.BindOptions->Propagation))
          : heldBind(*source, m.Target, m.ReadOnly, recursive, false, input, place->held);
  if (!held) {
    logger.Warnf("[%s] will be ignored: %v", m.Source, held.error());
    return;
  }
  mounts.push_back(std::move(*held));
}

}  // namespace

void sanitizeConfig(const support::Context& ctx, const NewContainerInput& input, ContainerConfig&,
                    container::HostConfig& hostConfig, bindPlacement* place) {
  // An empty list allows nothing: every bind, mount and --volumes-from entry is dropped.
  if (input.ValidVolumes.empty()) {
    hostConfig.Binds.clear();
    hostConfig.Mounts.clear();
    hostConfig.VolumesFrom.clear();
    return;
  }
  auto logger = common::Logger(ctx);
  // Patterns that do not compile are logged and left out; the others still apply.
  const validVolumes valid = validVolumes::Compile(input.ValidVolumes, [&](const std::string& p, const Error& err) {
    logger.Errorf("create glob from %s error: %v", p, err);
  });

  std::vector<std::string> binds;
  std::vector<Mount> heldMounts;
  for (const auto& bind : hostConfig.Binds) {
    auto spec = parseVolumeSpec(bind);
    if (!spec) {
      logger.Warnf("parse volume [%s] error: %v", bind, spec.error());
      continue;
    }
    // A bind with no source, an anonymous volume, is kept as it is.
    if (spec->Source.empty()) {
      binds.push_back(bind);
    } else if (spec->Type != "bind") {
      // A source that is not a bind names a volume and is judged as a name.
      if (valid.AllowsName(spec->Source)) binds.push_back(bind);
      else logger.Warnf("[%s] is not a valid volume, will be ignored", spec->Source);
    } else {
      sanitizeBind(logger, input, valid, bind, *spec, place, binds, heldMounts);
    }
  }
  hostConfig.Binds = std::move(binds);

  std::vector<Mount> mounts;
  // Each mount is copied so it can be moved into the result or into sanitizeBindMount.
  for (auto m : hostConfig.Mounts) {
    // A mount is a host path when it is a bind or its source starts like a path; other sources,
    // and an empty one, are judged as names.
    bool isPath = m.Type == "bind" || m.Source.starts_with("/") || m.Source.starts_with(".");
    if (!isPath || m.Source.empty()) {
      if (valid.AllowsName(m.Source)) mounts.push_back(std::move(m));
      else logger.Warnf("[%s] is not a valid volume, will be ignored", m.Source);
      continue;
    }
    sanitizeBindMount(logger, input, valid, std::move(m), place, mounts);
  }
  // The held folders follow the kept mounts.
  mounts.insert(mounts.end(), std::make_move_iterator(heldMounts.begin()), std::make_move_iterator(heldMounts.end()));
  hostConfig.Mounts = std::move(mounts);

  // --volumes-from mounts every volume of another container: the container
  // must be allowed like a volume.
  std::vector<std::string> volumesFrom;
  for (const auto& entry : hostConfig.VolumesFrom) {
    // Only the container name before the first ":" is judged; the whole entry, mode included, is
    // kept.
    auto [name, mode, hasMode] = text::cut(entry, ':');
    if (valid.AllowsName(name)) {
      volumesFrom.push_back(entry);
      continue;
    }
    logger.Warnf("[%s] is not a valid volume, will be ignored", name);
  }
  hostConfig.VolumesFrom = std::move(volumesFrom);
}

}  // namespace vellicor::container
