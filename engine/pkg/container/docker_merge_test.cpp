/*
 * Tests how parsed container options merge into a base container config and host config, and how
 * binds, mounts and volumes-from are checked against the allowed volume patterns. Logged gives
 * each call a context whose warnings and errors land in a string, so a test can check what was
 * logged or that nothing was. merge() feeds a fresh Base to mergeContainerConfigs with the same
 * network mode the base uses, and sanitize() runs sanitizeConfig on fresh configs and returns the
 * host config left plus the log. The LinkTree tests check that a bind is judged by where its links
 * lead, and that with a bindPlacement, binds a job could change reach the engine as volumes backed
 * by descriptors this process holds.
 */
#include "engine/pkg/container/docker_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_path.h"
#include "engine/pkg/container/host_path_testing.h"
#include "support/log/log.h"

namespace vellicor::container {
namespace {

// A context whose logger writes warnings and errors into a buffer.
struct Logged {
  // Shared with the logger, so text() reads the same buffer the logger wrote to after ctx has been
  // used.
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  support::Context ctx;
  Logged() {
    auto logger = std::make_shared<support::log::Logger>();
    logger->SetOutput(out);
    // At Warning level, debug and info lines never reach the buffer, so an empty text() means no
    // warning or error was logged.
    logger->SetLevel(support::log::Level::Warning);
    // Code under test logs through the context, so passing ctx is what routes its warnings into
    // out.
    ctx = common::WithLogger(support::Context(), logger->AsEntry());
  }
  std::string text() const { return out->str(); }
};

// The starting configs; tests compare a merged result against a fresh Base() to show what changed
// and what did not.
struct Base {
  ContainerConfig config;
  HostConfig host;
  Base() {
    config.Image = "img";
    config.Env = {"B=2"};
    // Three parts, so a test can show that an option's entrypoint is appended after them rather
    // than replacing them.
    config.Entrypoint = {"a", "b", "c"};
    config.Tty = true;
    host.Binds = {"/s:/t"};
    host.CapAdd = {"SYS_PTRACE"};
    host.NetworkMode = "mynet";
    // Two port keys, so a test can show that publishing one key replaces only that key's bindings
    // while the other stays.
    host.PortBindings["80/tcp"] = {PortBinding{"", "9000"}};
    host.PortBindings["22/tcp"] = {PortBinding{"", "2222"}};
  }
};

// privileged is written into the base before merging: the options' --privileged takes effect only
// when the base already has it, as the two halves of OptionsAddAndReplaceButNeverClear show.
support::Error merge(Base& b, const std::string& options, Logged& log, bool privileged = false) {
  NewContainerInput input;
  input.Options = options;
  // Matches Base's NetworkMode, so the merged result keeps "mynet" whatever --network the options
  // carry.
  input.NetworkMode = "mynet";
  b.host.Privileged = privileged;
  return mergeContainerConfigs(log.ctx, input, b.config, b.host);
}

TEST(MergeContainerConfigs, EmptyOptionsChangeNothing) {
  Base b;
  Logged log;
  ASSERT_FALSE(merge(b, "", log));
  // ToJSON gives whole-struct equality, so any field the merge touched would make the strings
  // differ.
  EXPECT_EQ(b.config.ToJSON(), Base().config.ToJSON());
  EXPECT_EQ(b.host.ToJSON(), Base().host.ToJSON());
  EXPECT_EQ(log.text(), "");
}

// Lists are appended to, scalars and map entries given by the options replace, and options that
// leave a value at its default (such as --tty=false) do not clear what the base had.
TEST(MergeContainerConfigs, OptionsAddAndReplaceButNeverClear) {
  Base b;
  Logged log;
  ASSERT_FALSE(merge(b,
                     "-e A=1 --entrypoint sh --privileged --cap-add NET_ADMIN --tty=false -v /a:/b -p 8080:80 "
                     "--network-alias x --label l=1",
                     log));
  EXPECT_EQ(b.config.Env, (std::vector<std::string>{"B=2", "A=1"}));
  // The option's entrypoint is appended after the base's a, b, c rather than replacing them.
  EXPECT_EQ(b.config.Entrypoint, (std::vector<std::string>{"a", "b", "c", "sh"}));
  EXPECT_TRUE(b.config.AttachStdout);
  EXPECT_TRUE(b.config.AttachStderr);
  // --tty=false leaves the base's true, because false is the unset value and the merge never
  // clears.
  EXPECT_TRUE(b.config.Tty);
  EXPECT_EQ(b.config.Image, "img");
  EXPECT_EQ(b.config.Labels, (std::map<std::string, std::string>{{"l", "1"}}));
  // Base().host.Privileged is false here, so --privileged in the options does not raise it.
  EXPECT_FALSE(b.host.Privileged);
  // Unlike Env and Binds, CapAdd is replaced: the base's SYS_PTRACE is gone.
  EXPECT_EQ(b.host.CapAdd, (std::vector<std::string>{"NET_ADMIN"}));
  EXPECT_EQ(b.host.Binds, (std::vector<std::string>{"/s:/t", "/a:/b"}));
  // Publishing 8080:80 replaces the bindings under "80/tcp" only; "22/tcp" keeps 2222.
  EXPECT_EQ(b.host.PortBindings["80/tcp"], (std::vector<PortBinding>{{"", "8080"}}));
  EXPECT_EQ(b.host.PortBindings["22/tcp"], (std::vector<PortBinding>{{"", "2222"}}));
  EXPECT_EQ(b.host.NetworkMode, "mynet");
  // These values come from the option parser's defaults even though no option named them, and they
  // land in the merged host config.
  EXPECT_EQ(b.host.RestartPolicy.Name, "no");
  EXPECT_EQ(b.host.Resources.MemorySwappiness, -1);
  EXPECT_EQ(b.host.Resources.OomKillDisable, false);
  EXPECT_EQ(b.host.Resources.PidsLimit, 0);
  EXPECT_EQ(log.text(), "");

  // The same log is reused; with the base already privileged, --privileged keeps it true.
  Base p;
  ASSERT_FALSE(merge(p, "--privileged", log, /*privileged=*/true));
  EXPECT_TRUE(p.host.Privileged);
}

TEST(MergeContainerConfigs, NetworkOptionsAreIgnoredWithAWarning) {
  Base b;
  Logged log;
  // --network is dropped with a warning, while --dns from the same options is still applied.
  ASSERT_FALSE(merge(b, "--network other --dns 1.1.1.1", log));
  EXPECT_EQ(b.host.NetworkMode, "mynet");
  EXPECT_EQ(b.host.Dns, (std::vector<std::string>{"1.1.1.1"}));
  std::string text = log.text();
  EXPECT_NE(text.find("--network and --net in the options will be ignored."), std::string::npos) << text;
  // Searching for a second "ignored" after the first and finding none proves the warning was
  // written once.
  EXPECT_EQ(text.find("ignored", text.find("ignored") + 1), std::string::npos) << "logged once: " << text;
}

// Each stage has its own message prefix: splitting the text, parsing the flags, then processing
// the parsed values.
TEST(MergeContainerConfigs, Errors) {
  struct Case {
    std::string options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"-e 'A=1", "Cannot split container options: '-e 'A=1': 'Unterminated single-quoted string'"},
      {"--bogus", "Cannot parse container options: '--bogus': 'unknown flag: --bogus'"},
      {"--rm --restart always",
       "Cannot process container options: '--rm --restart always': 'Conflicting options: --restart and --rm'"},
      {"--env-file /etc/hostname",
       "Cannot process container options: '--env-file /etc/hostname': '--env-file is not allowed in container "
       "options'"},
  };
  // Each case gets a fresh Base and log, so one case's leftovers cannot affect the next.
  for (const auto& c : cases) {
    Base b;
    Logged log;
    support::Error err = merge(b, c.options, log);
    ASSERT_TRUE(err) << c.options;
    EXPECT_EQ(err.Message(), c.want);
    // The wrapped error keeps the underlying failure as its cause.
    EXPECT_TRUE(err.Cause()) << "the cause is kept";
    // A failing option leaves the config untouched, so a caller may keep using it after an error.
    EXPECT_EQ(b.config.ToJSON(), Base().config.ToJSON()) << "unchanged on error";
  }
}

// Calls the field-level merges directly: nested records merge field by field, and optional and
// reference fields merge their contents instead of replacing the whole value.
TEST(MergeRules, ReferencesAndNestedRecords) {
  ContainerConfig dst, src;
  dst.Healthcheck = HealthConfig{{"CMD", "a"}, 5};
  src.Healthcheck = HealthConfig{{"b"}, 0, 7};
  src.StopTimeout = 3;
  src.ExposedPorts = {"80/tcp"};
  dst.ExposedPorts = {"22/tcp"};
  mergeContainerConfig(dst, src);
  // Healthcheck tests are appended like other lists, while Interval 0 in src leaves the base's 5
  // and Timeout 7 is taken.
  EXPECT_EQ(dst.Healthcheck->Test, (std::vector<std::string>{"CMD", "a", "b"}));
  EXPECT_EQ(dst.Healthcheck->Interval, 5);
  EXPECT_EQ(dst.Healthcheck->Timeout, 7);
  EXPECT_EQ(dst.StopTimeout, 3);
  // ExposedPorts is a set, so the merge is a union in sorted order.
  EXPECT_EQ(dst.ExposedPorts, (std::set<std::string>{"22/tcp", "80/tcp"}));

  HostConfig h, o;
  h.Resources.PidsLimit = 10;
  h.Resources.Memory = 100;
  h.LogConfig = {"json-file", {{"a", "1"}}};
  h.MaskedPaths = std::vector<std::string>{"/proc/x"};
  o.Resources.PidsLimit = 0;  // present but zero: the base value stays
  o.LogConfig.Config = {{"b", "2"}};
  o.MaskedPaths = std::vector<std::string>{};  // empty counts as empty
  // Zero, empty and absent values in o never overwrite h; only the LogConfig map gains a key.
  mergeHostConfig(h, o);
  EXPECT_EQ(h.Resources.PidsLimit, 10);
  EXPECT_EQ(h.Resources.Memory, 100);
  EXPECT_EQ(h.LogConfig.Type, "json-file");
  // The LogConfig maps are merged key by key, and the empty Type in o leaves "json-file".
  EXPECT_EQ(h.LogConfig.Config, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(h.MaskedPaths, (std::vector<std::string>{"/proc/x"}));
}

struct Sanitized {
  HostConfig host;
  std::string log;
};

// Builds a fresh input, config and host from the arguments, runs sanitizeConfig, and returns the
// host config it left plus everything logged; place, when given, receives any descriptors held for
// binds.
Sanitized sanitize(std::vector<std::string> valid, std::vector<std::string> binds, std::vector<Mount> mounts,
                   std::vector<std::string> volumesFrom = {}, bindPlacement* place = nullptr) {
  NewContainerInput input;
  input.ValidVolumes = std::move(valid);
  ContainerConfig config;
  HostConfig host;
  host.Binds = std::move(binds);
  host.Mounts = std::move(mounts);
  host.VolumesFrom = std::move(volumesFrom);
  Logged log;
  // sanitizeConfig edits host in place; config is not inspected afterwards.
  sanitizeConfig(log.ctx, input, config, host, place);
  return {std::move(host), log.text()};
}

// Mount sources in order, so a test can compare which mounts survived without building whole Mount
// values.
std::vector<std::string> sources(const std::vector<Mount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.Source);
  return out;
}

TEST(SanitizeConfig, ValidVolumes) {
  auto mount = [](std::string type, std::string source, std::string target) {
    Mount m;
    m.Type = std::move(type);
    m.Source = std::move(source);
    m.Target = std::move(target);
    return m;
  };
  const std::vector<Mount> mounts = {mount("volume", "data-1", "/d"), mount("volume", "", "/anon"),
                                     mount("bind", "/srv/../etc", "/e")};
  const std::vector<std::string> binds = {"/var/run/docker.sock:/var/run/docker.sock",
                                          "/etc:/x",
                                          "/cache",
                                          "/srv/a/b:/x",
                                          "/srv/../etc:/y",
                                          "../srv/x:/z",
                                          "a::b"};

  // With no valid volumes, every bind, mount and volumes-from entry is dropped, and no warning is
  // logged for it.
  auto none = sanitize({}, binds, mounts, {"other"});
  EXPECT_TRUE(none.host.Binds.empty());
  EXPECT_TRUE(none.host.Mounts.empty());
  EXPECT_TRUE(none.host.VolumesFrom.empty());
  EXPECT_EQ(none.log, "");

  // Only the socket and the data-* names are listed; the socket is compared by its resolved path.
  auto some = sanitize({"/var/run/docker.sock", "data-*"}, binds, mounts);
  // The engine gets the socket where it is (/var/run is often a link).
  const std::string socket = *ResolveHostPath("/var/run/docker.sock");
  // "/cache" has no host part, so it is kept whatever the list holds.
  EXPECT_EQ(some.host.Binds, (std::vector<std::string>{socket + ":/var/run/docker.sock", "/cache"}));
  // Only "data-1" matches data-*; the mount with an empty source and the bind mount of /srv/../etc
  // do not.
  EXPECT_EQ(sources(some.host.Mounts), (std::vector<std::string>{"data-1"}));
  EXPECT_NE(some.log.find("[/etc] is not a valid volume, will be ignored"), std::string::npos) << some.log;
  // An unparseable bind spec is logged with the parser's own message and dropped.
  EXPECT_NE(some.log.find("parse volume [a::b] error: invalid spec: a::b: empty section between colons"),
            std::string::npos)
      << some.log;

  auto all = sanitize({"*"}, binds, mounts);
  // With "*", five of the seven binds stay; the two dropped are "a::b" and "../srv/x".
  EXPECT_EQ(all.host.Binds.size(), 5u);  // all but the unreadable one and the one climbing out
  EXPECT_EQ(all.host.Mounts.size(), 3u);

  // The star crosses slashes, but a path is judged in its cleaned form.
  auto srv = sanitize({"/srv/*", "["}, binds, mounts);
  EXPECT_EQ(srv.host.Binds, (std::vector<std::string>{"/cache", "/srv/a/b:/x"}));
  EXPECT_TRUE(srv.host.Mounts.empty());
  EXPECT_NE(srv.log.find("create glob from [ error:"), std::string::npos) << srv.log;
  EXPECT_NE(srv.log.find("[/srv/../etc] is not a valid volume"), std::string::npos) << srv.log;
  EXPECT_NE(srv.log.find("[../srv/x] is not a valid volume"), std::string::npos) << srv.log;
}

// "cache-?" takes exactly one character, so cache-1 passes with its ":ro" and cache-12 does not;
// braces and classes combine in "{/a,/b/[0-9]}".
TEST(SanitizeConfig, VolumesFromAndPatterns) {
  auto s = sanitize({"cache-?", "{/a,/b/[0-9]}"}, {"/b/7:/x", "/b/x:/y", "/a:/z"}, {},
                    {"cache-1:ro", "secrets", "cache-12"});
  EXPECT_EQ(s.host.VolumesFrom, (std::vector<std::string>{"cache-1:ro"}));
  EXPECT_EQ(s.host.Binds, (std::vector<std::string>{"/b/7:/x", "/a:/z"}));
  EXPECT_NE(s.log.find("[secrets] is not a valid volume"), std::string::npos) << s.log;

  // A backslash escapes the star, "[!a]" is a negated class, braces nest, and an unclosed brace or
  // a trailing backslash fails to compile.
  EXPECT_TRUE(volumePattern::Compile("a\\*")->Match("a*"));
  EXPECT_FALSE(volumePattern::Compile("a\\*")->Match("ab"));
  EXPECT_TRUE(volumePattern::Compile("[!a]x")->Match("bx"));
  EXPECT_TRUE(volumePattern::Compile("{x,{y,z}w}")->Match("zw"));
  EXPECT_FALSE(volumePattern::Compile("{a,b").has_value());
  EXPECT_FALSE(volumePattern::Compile("a\\").has_value());
}

// A bind is judged where it leads, every link followed, and the engine gets
// that path; a listed folder reached through a link of the operator's is
// listed where it leads, but not through a link in a folder a job could
// bind.
TEST(ValidVolumes, JudgeABindWhereItLeads) {
  LinkTree t;
  const std::string& s = t.share;
  // Lists both the share itself and everything below it, so a bind of the share folder also
  // passes.
  const std::vector<std::string> shared = {s + "/**", s};
  struct Case {
    std::vector<std::string> valid;
    std::string source;
    std::string want;  // the source the engine gets, or "!" and the error's end
  } cases[] = {
      {shared, s + "/real", s + "/real"},
      {shared, s + "/in/f", s + "/real/f"},  // inside to inside
      {shared, s + "/inabs", s + "/real"},
      {shared, s + "/real/../in/", s + "/real"},
      {shared, s + "/missing/new", s + "/missing/new"},  // the engine makes it
      {shared, s + "/esc",
       "!the host path \"" + s + "/esc\", which leads to \"" + t.outside +
           "\", which container.valid_volumes does not list"},
      {shared, s + "/up", "!which leads to \"" + t.outside + "\""},
      {shared, s + "/esc/secret", "!which leads to \"" + t.outside + "/secret\""},  // a link in a middle part
      {shared, s + "/real/back", "!which leads to \"" + t.outside + "\""},
      {shared, s + "/dangling", "!which leads to \"" + t.outside + "/new\""},
      {shared, s + "/root/etc", "!which leads to \"/etc\""},
      {shared, s + "/real/../../outside",
       "!the host path \"" + s + "/real/../../outside\", which leads to \"" + t.outside +
           "\", which container.valid_volumes"},
      {shared, s + "/loop1", "!which the runner cannot follow on its machine"},
      {shared, s + "/file/x", "!which the runner cannot follow"},
      {shared, "../x", "!climbs out of its directory"},
      {{"/srv/*.json"}, "/srv/../etc/x.json", "!which leads to \"/etc/x.json\""},
      {{s + "/*.json"}, s + "/data.json", s + "/real/c.json"},  // a pattern that names files
      {{s + "/*.json"},
       s + "/f.json",
       "!which leads to \"" + s + "/real/f\", which container.valid_volumes does not list"},
      {{"*.json"}, s + "/leak.json", "!which leads to \"" + t.outside + "/secret\""},
      {{s + "/*.json"}, s + "/leak.json", "!container.valid_volumes does not list"},
      // Listed through a link of the operator's: listed where it leads.
      {{t.root + "/linked/**"}, t.root + "/linked/real", s + "/real"},
      {{t.root + "/linked/**"}, s + "/real", s + "/real"},
      {{t.root + "/linked"}, t.root + "/linked", s},
      {{t.root + "/linked/**"}, t.root + "/linked/esc", "!container.valid_volumes does not list"},
      // A listed folder behind a link in a folder that a job could bind is
      // listed only as written.
      {{s, s + "/sub/*"}, s + "/sub/secret", "!container.valid_volumes does not list"},
      {{t.root + "/linked", s + "/sub/*"}, s + "/sub/secret", "!container.valid_volumes does not list"},
      {{s + "/**", s + "/sub/*"}, s + "/sub/secret", t.outside + "/secret"},
      {{"**"}, s + "/esc", t.outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The second argument is true when the source came from bind text: the colon case at the end
    // shows that text may not name a path holding a colon, while a mount's source may.
    auto got = validVolumes::Compile(c.valid).Bind(c.source, true);
    if (c.want.starts_with('!')) {
      // The streamed *got is only read when the assertion fails, that is when got holds a path.
      ASSERT_FALSE(got) << *got;
      // A leading "!" marks an expected failure; the rest only has to appear somewhere in the
      // message.
      EXPECT_NE(got.error().Message().find(c.want.substr(1)), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A bind's text cannot name a path with a colon; a mount's can.
  std::filesystem::create_directory(s + "/a:b");
  std::filesystem::create_symlink("a:b", s + "/colon");
  // The link leads to "a:b", a name that bind text cannot carry, so the bind form fails while the
  // mount form returns it.
  EXPECT_FALSE(validVolumes::Compile(shared).Bind(s + "/colon", true));
  EXPECT_EQ(*validVolumes::Compile(shared).Bind(s + "/colon", false), s + "/a:b");
}

// sanitizeConfig hands the engine where each bind and bind mount leads, with
// its target and mode, and drops the ones that lead out.
TEST(SanitizeConfig, BindsGoWhereTheyLead) {
  LinkTree t;
  const std::string& s = t.share;
  auto mount = [](std::string type, std::string source) {
    Mount m;
    m.Type = std::move(type);
    m.Source = std::move(source);
    m.Target = "/m";
    return m;
  };
  // The named volume "cache" and the target-only "/anon" pass as written; the share's links are
  // resolved.
  auto got = sanitize({s + "/**", s, "cache"},
                      {s + "/in:/a:ro", s + "/esc:/b:ro", s + "/esc/secret:/c", s + "/inabs:/d", "cache:/e", "/anon"},
                      {mount("bind", s + "/in"), mount("bind", s + "/leak.json"), mount("volume", "cache")});
  // "/in" and "/inabs" both lead to the real folder and keep their targets and mode, while "/esc"
  // and "/esc/secret" lead out and are dropped.
  EXPECT_EQ(got.host.Binds, (std::vector<std::string>{s + "/real:/a:ro", s + "/real:/d", "cache:/e", "/anon"}));
  // The bind mount of "/in" is handed on as the real folder, and "leak.json" leads out and is
  // dropped.
  EXPECT_EQ(sources(got.host.Mounts), (std::vector<std::string>{s + "/real", "cache"}));
  EXPECT_NE(got.log.find("[" + s + "/esc] is not a valid volume, will be ignored"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("[" + s + "/esc/secret] is not a valid volume"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("[" + s + "/leak.json] is not a valid volume"), std::string::npos) << got.log;
}

TEST(ValidVolumes, WhatAJobCouldChange) {
  LinkTree t;
  const std::string& s = t.share;
  struct Case {
    std::vector<std::string> valid;
    std::string resolved;
    bool mayChange;
  } cases[] = {
      {{s + "/**", s}, s, false},  // its name lives in a folder no job binds
      {{s + "/**", s}, s + "/real", true},
      {{s + "/**", s}, s + "/real/deep/er", true},
      {{s + "/*"}, s + "/real", false},
      {{s + "/*"}, s + "/real/f", true},
      {{"/var/run/docker.sock"}, "/var/run/docker.sock", false},
      {{"/var/run/docker.sock", "/var/**"}, "/var/run/docker.sock", true},
      {{s + "/**", "**"}, s + "/real", false},  // every path is listed anyway
      {{"/*"}, s + "/real", false},
      {{"data"}, "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolved);
    // MayChange reports whether the resolved path lies where a listed pattern would let a job bind
    // a folder and change what is there.
    EXPECT_EQ(validVolumes::Compile(c.valid).MayChange(c.resolved), c.mayChange);
  }
  // A name with a NUL byte is refused even though its leading "data" would match "data*".
  EXPECT_FALSE(validVolumes::Compile({"data*"}).AllowsName(std::string("data\0x", 6)));
  auto nul = validVolumes::Compile({s + "/**"}).Bind(s + "/real" + std::string("\0\0", 2), true);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("which holds a NUL byte"), std::string::npos) << nul.error().Message();
}

// A bind of a folder whose name a job could change before the engine mounts
// it goes to the engine as a volume of the folder opened now; one whose
// name no job reaches stays a path; with an engine elsewhere, binds are
// judged by their text and handed on as written.
TEST(SanitizeConfig, BindsAJobCouldChangeAreHeld) {
  LinkTree t;
  const std::string& s = t.share;
  auto bindMount = [](std::string source, bool readOnly, std::optional<BindOptions> options = std::nullopt) {
    Mount m;
    m.Type = "bind";
    m.Source = std::move(source);
    m.Target = "/m";
    m.ReadOnly = readOnly;
    m.BindOptions = std::move(options);
    return m;
  };
  // Receives the descriptors held open for binds that were turned into volumes.
  bindPlacement place;
  auto got =
      sanitize({s + "/**", s, t.outside},
               {s + ":/w", s + "/in:/a:ro", s + "/made/here:/b", s + "/real/f:/f", s + "/real:/z:z", t.outside + ":/o"},
               {bindMount(s + "/in", true), bindMount(s + "/real", false, BindOptions{"", true}),
                bindMount(s + "/real", false, BindOptions{"rshared", false})},
               {}, &place);
  // The share itself and the outside folder stay plain paths, since no listed pattern lets a job
  // reach their names.
  EXPECT_EQ(got.host.Binds, (std::vector<std::string>{s + ":/w", t.outside + ":/o"}));
  ASSERT_EQ(got.host.Mounts.size(), 4u) << got.log;
  // Four descriptors, one for each mount that was turned into a volume.
  ASSERT_EQ(place.held.size(), 4u);
  struct Want {
    std::string target, o, folder;
  } want[] = {{"/m", "rbind,ro", s + "/real"},
              {"/m", "bind", s + "/real"},
              {"/a", "rbind,ro", s + "/real"},
              {"/b", "rbind", s + "/made/here"}};
  // Converted mounts come first, in order, followed by the converted binds; the want table follows
  // that order.
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const Mount& m = got.host.Mounts[i];
    EXPECT_EQ(m.Type, "volume");
    EXPECT_EQ(m.Source, "");
    EXPECT_EQ(m.Target, want[i].target);
    EXPECT_FALSE(m.ReadOnly);  // the engine takes no read-only anonymous volume: the folder's bind is
    ASSERT_TRUE(m.VolumeOptions && m.VolumeOptions->DriverConfig);
    EXPECT_TRUE(m.VolumeOptions->NoCopy);
    const auto& options = m.VolumeOptions->DriverConfig->Options;
    EXPECT_EQ(m.VolumeOptions->DriverConfig->Name, "local");
    EXPECT_EQ(options.at("type"), "none");
    EXPECT_EQ(options.at("o"), want[i].o);
    // The device is this process's /proc fd path, so the engine mounts the folder this process
    // opened and not whatever the name later points to.
    const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
    ASSERT_TRUE(options.at("device").starts_with(prefix)) << options.at("device");
    const int fd = std::stoi(options.at("device").substr(prefix.size()));
    // The descriptor named in the device must be one that place holds open.
    EXPECT_TRUE(std::any_of(place.held.begin(), place.held.end(), [&](const auto& h) { return h.get() == fd; }));
    struct stat held, folder;
    ASSERT_EQ(::fstat(fd, &held), 0);
    ASSERT_EQ(::stat(want[i].folder.c_str(), &folder), 0);
    // Equal inodes show the held descriptor opens the folder the bind names.
    EXPECT_EQ(held.st_ino, folder.st_ino);
  }
  // A file in a folder jobs can change is dropped, as are a mode or a propagation setting that
  // could not be carried over to the held volume.
  EXPECT_NE(got.log.find("/real/f] will be ignored: "), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("is a regular file in a folder that jobs can change"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("/real] will be ignored: the mode"), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("/real] will be ignored: the propagation"), std::string::npos) << got.log;

  // Listing every path leaves nothing to hold.
  bindPlacement any;
  // With "**", MayChange is false everywhere, so the bind goes on as its resolved path and nothing
  // is held.
  auto all = sanitize({"**"}, {s + "/in:/a"}, {}, {}, &any);
  EXPECT_EQ(all.host.Binds, (std::vector<std::string>{s + "/real:/a"}));
  EXPECT_TRUE(any.held.empty());

  // An engine elsewhere: the text is judged, and handed on as written.
  bindPlacement elsewhere{.engineElsewhere = true};
  auto remote = sanitize({s + "/**"}, {s + "/esc:/a:ro", "/etc:/e", s + "/x/../../etc:/u"},
                         {bindMount(s + "/in", false), bindMount("/etc", false)}, {}, &elsewhere);
  EXPECT_EQ(remote.host.Binds, (std::vector<std::string>{s + "/esc:/a:ro"}));
  EXPECT_EQ(sources(remote.host.Mounts), (std::vector<std::string>{s + "/in"}));
  EXPECT_TRUE(elsewhere.held.empty());
  EXPECT_NE(remote.log.find("[/etc] is not a valid volume"), std::string::npos) << remote.log;
  // The text is cleaned before it is judged, so "/x/../../etc" counts as /etc and is dropped.
  EXPECT_NE(remote.log.find("[" + s + "/x/../../etc] is not a valid volume"), std::string::npos) << remote.log;
}

}  // namespace
}  // namespace vellicor::container
