#include "engine/pkg/container/host_options.h"

#include <gtest/gtest.h>

#include "engine/pkg/container/host_path_testing.h"

namespace vellicor::container {
namespace {

TEST(RefuseHostOptions, NamesTheOptionAndWhatItGives) {
  struct Case {
    std::string options;
    std::vector<std::string> allowed;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", {}, ""},
      {"--memory 64m -e A=1 --cap-add NET_ADMIN --cap-add cap_sys_ptrace --cap-drop ALL --ipc private "
       "--cgroupns private --security-opt no-new-privileges --security-opt apparmor=docker-default --privileged",
       {},
       ""},
      {"--pid host",
       {},
       "the container option \"--pid host\" is refused: it gives the job the host's PID namespace, "
       "and container.allowed_host_options does not list --pid"},
      {"--pid=container:other",
       {},
       "\"--pid container:other\" is refused: it gives the job the PID namespace of "
       "another container"},
      {"--ipc host", {}, "\"--ipc host\" is refused: it gives the job the host's IPC namespace"},
      {"--uts=host", {}, "\"--uts host\" is refused: it gives the job the host's UTS namespace"},
      {"--userns host", {}, "\"--userns host\" is refused: it gives the job the host's user namespace"},
      {"--cgroupns host", {}, "\"--cgroupns host\" is refused: it gives the job the host's cgroup namespace"},
      {"-e A=1 --device /dev/kvm", {}, "\"--device /dev/kvm\" is refused: it gives the job a device of the host"},
      {"--device-cgroup-rule 'c 1:3 mr'", {}, "\"--device-cgroup-rule c 1:3 mr\" is refused"},
      {"--gpus all", {}, "\"--gpus\" is refused: it gives the job the host's GPUs"},
      {"--cap-add SYS_ADMIN", {}, "\"--cap-add SYS_ADMIN\" is refused: it gives the job a capability (SYS_ADMIN)"},
      {"--cap-add all", {}, "\"--cap-add all\" is refused"},
      {"--cap-add CAP_SYS_MODULE", {}, "\"--cap-add CAP_SYS_MODULE\" is refused"},
      {"--security-opt seccomp=unconfined",
       {},
       "\"--security-opt seccomp=unconfined\" is refused: it gives the job "
       "less confinement than the engine gives a container"},
      {"--security-opt apparmor:unconfined", {}, "\"--security-opt apparmor:unconfined\" is refused"},
      {"--security-opt label=disable", {}, "\"--security-opt label=disable\" is refused"},
      {"--security-opt label=type:spc_t", {}, "\"--security-opt label=type:spc_t\" is refused"},
      {"--security-opt systempaths=unconfined", {}, "\"--security-opt systempaths=unconfined\" is refused"},
      // The first refused option is named; what is allowed passes.
      {"--device /dev/kvm --pid host", {"--device"}, "\"--pid host\" is refused"},
      {"--device /dev/kvm --pid host", {"device", "--pid"}, ""},
      {"--pid host --security-opt seccomp=unconfined --cap-add SYS_ADMIN", {"*"}, ""},
      {"--pid host", {"--pidx"}, "\"--pid host\" is refused"},
      // What cannot be read is refused with the error creation would give,
      // whatever the configuration allows.
      {"--pid 'host", {}, "Cannot split container options: '--pid 'host': 'Unterminated single-quoted string'"},
      {"--no-such-flag --pid host",
       {"*"},
       "Cannot parse container options: '--no-such-flag --pid host': 'unknown flag: --no-such-flag'"},
      {"--cpus x", {}, "Cannot parse container options: '--cpus x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    support::Error err = RefuseHostOptions(c.options, {.Allowed = c.allowed});
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

// Host paths and volumes in every spelling the flag parser reads, the
// runner's volumes for a service, and what the engine does on the host.
TEST(RefuseHostOptions, VolumesLogsAndThePlaceOnTheHost) {
  const HostOptionRules job{.ValidVolumes = {"/srv/**", "data"}};
  const HostOptionRules service{.ValidVolumes = {"/srv/**"}, .RunnerVolumes = {"JOB", "JOB-env", "oxa-toolcache"}};
  struct Case {
    std::string options;
    const HostOptionRules& rules;
    std::string want;  // empty: accepted
  };
  const std::string byDriver = "it gives the job a volume that the engine makes with driver options";
  const std::string logs = "it gives the job the engine's log shipping, which connects from the host's network";
  const Case cases[] = {
      // What stays inside the container's own volumes.
      {"-v /cache -v data:/d -v /srv/a:/a --mount type=volume,target=/t --mount type=tmpfs,target=/tmp "
       "--mount type=bind,source=/srv/x/../y,target=/y --mount type=volume,source=data,target=/e,volume-nocopy "
       "--tmpfs /run --volume-driver local --oom-score-adj 500 --oom-score-adj=0",
       job, ""},
      {"-v JOB:/w --mount source=JOB-env,target=/e --volumes-from JOB", job, ""},
      // Driver options of a volume, however the fields are written.
      {"--mount type=volume,source=JOB,target=/x,volume-opt=type=none,volume-opt=o=bind,volume-opt=device=/", job,
       "the container option \"--mount type=volume,source=JOB,target=/x,volume-opt=type=none,volume-opt=o=bind,"
       "volume-opt=device=/\" is refused: " +
           byDriver +
           ", which can bind a path of the host or mount a file "
           "system that the host reaches, and container.allowed_host_options does not list --mount"},
      {"--mount=source=oxa-toolcache,dst=/x,VOLUME-OPT=device=/etc", job, byDriver},
      {"--mount '\"volume-opt=o=bind\",target=/x,src=data'", job, byDriver},
      {"--mount target=/x,volume-opt=type=nfs,volume-opt=o=addr=127.0.0.1", job, byDriver},
      {"--mount target=/x,volume-opt=", job, byDriver},
      // Binds of paths container.valid_volumes does not list.
      {"--mount type=bind,source=/etc,target=/x", job,
       "\"--mount type=bind,source=/etc,target=/x\" is refused: it gives the job the host path \"/etc\", which "
       "container.valid_volumes does not list"},
      {"--mount TYPE=BIND,src=/etc,target=/x", job, "\"--mount TYPE=BIND,src=/etc,target=/x\" is refused"},
      {"--mount '\"type=bind\",\"source=/srv/../etc\",target=/x'", job, "the host path \"/srv/../etc\""},
      {"--mount Type=Bind,source=/srv/../etc,target=/x", service, "the host path"},
      // A service names none of the runner's volumes, in any form.
      {"-v JOB:/w", service,
       "\"--volume JOB:/w\" is refused: it gives the job the runner's volume \"JOB\", which belongs to the job's "
       "container or to every job, and container.allowed_host_options does not list --volume"},
      {"--volume=oxa-toolcache:/t:ro", service, "\"--volume oxa-toolcache:/t:ro\" is refused"},
      {"--mount source=JOB-env,target=/e", service, "\"--mount source=JOB-env,target=/e\" is refused"},
      {"--mount Type=VOLUME,Source=JOB,target=/e", service, "the runner's volume \"JOB\""},
      {"--volumes-from JOB:ro", service,
       "\"--volumes-from JOB:ro\" is refused: it gives the job the volumes of the job's container \"JOB\""},
      {"-v other:/o -v /srv/a:/a --mount source=JOB-other,target=/x", service, ""},
      // The engine's log drivers and the container's place on the host.
      {"--log-driver=syslog", job, "\"--log-driver syslog\" is refused: " + logs},
      {"--log-opt syslog-address=tcp://127.0.0.1:9", job, "\"--log-opt syslog-address=tcp://127.0.0.1:9\" is refused"},
      {"--log-driver gelf --log-opt gelf-address=udp://127.0.0.1:9", job, "\"--log-driver gelf\" is refused"},
      {"--cgroup-parent=/", job,
       "\"--cgroup-parent /\" is refused: it gives the job a control group of the host of its own choosing"},
      {"--cgroup-parent victim.slice", service, "\"--cgroup-parent victim.slice\" is refused"},
      {"--runtime runc", job, "\"--runtime runc\" is refused: it gives the job a container runtime of its own"},
      {"--oom-score-adj=-1", job,
       "\"--oom-score-adj -1\" is refused: it gives the job the host's memory ahead of the host's own processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    support::Error err = RefuseHostOptions(c.options, c.rules);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
  // Each is allowed by its flag's name, and only by it.
  const std::pair<std::string, std::string> allowedBy[] = {
      {"--mount target=/x,volume-opt=device=/", "--mount"},
      {"--mount type=bind,src=/etc,dst=/x", "mount"},
      {"-v JOB:/w", "--volume"},
      {"--volumes-from JOB", "--volumes-from"},
      {"--log-driver syslog --log-opt a=b", "*"},
      {"--cgroup-parent /", "cgroup-parent"},
      {"--runtime runc", "--runtime"},
      {"--oom-score-adj -1000", "--oom-score-adj"},
  };
  for (const auto& [options, flag] : allowedBy) {
    SCOPED_TRACE(options);
    HostOptionRules allowed = service;
    allowed.Allowed = {"--pid"};
    EXPECT_TRUE(RefuseHostOptions(options, allowed));
    allowed.Allowed = {flag};
    EXPECT_FALSE(RefuseHostOptions(options, allowed));
  }
}

// A bind in any spelling is judged where its host path leads: a link in a
// listed folder that leads out of the list is refused like any unlisted
// path, one that stays inside is not.
TEST(RefuseHostOptions, BindsThroughLinks) {
  LinkTree t;
  const std::string& s = t.share;
  const HostOptionRules rules{.ValidVolumes = {s + "/**", s, "*.json"}};
  const std::string out = "which leads to \"" + t.outside;
  struct Case {
    std::string options;
    std::string want;  // empty: accepted
  } cases[] = {
      {"-v " + s + "/in:/a -v " + s + "/inabs:/b:ro -v " + s + "/new:/d -v data:/e -v /anon", ""},
      // A file below a folder that a job could bind: what its name leads
      // to could change before the engine mounts it.
      {"--mount type=bind,src=" + s + "/in/f,dst=/c",
       "it gives the job the host path \"" + s + "/real/f\", a file in a folder that jobs can change"},
      {"-v " + s + "/real/f:/c", "a file in a folder that jobs can change"},
      {"-v " + s + "/real/f" + std::string("\0\0:/x", 5), "which holds a NUL byte"},
      {"-v " + s + "/esc:/h:ro", "the container option \"--volume " + s +
                                     "/esc:/h:ro\" is refused: it gives the job the host path \"" + s + "/esc\", " +
                                     out +
                                     "\", which container.valid_volumes does not list, and "
                                     "container.allowed_host_options does not list --volume"},
      {"--volume=" + s + "/esc/secret:/h", "\"--volume " + s + "/esc/secret:/h\" is refused: " +
                                               "it gives the job the host path \"" + s + "/esc/secret\", " + out},
      {"--mount type=bind,source=" + s + "/up,target=/h,readonly",
       "\"--mount type=bind,source=" + s + "/up,target=/h,readonly\" is refused: it gives the job the host path \"" +
           s + "/up\", " + out},
      {"--mount 'Type=Bind,\"src=" + s + "/real/back\",dst=/h'", out},
      {"-v " + s + "/dangling:/h", out + "/new\""},
      {"-v " + s + "/leak.json:/h.json", out + "/secret\""},
      {"-v /etc:/x", "\"--volume /etc:/x\" is refused: it gives the job the host path \"/etc\", which "
                     "container.valid_volumes does not list"},
      {"-v " + s + "/loop1:/h", "which the runner cannot follow on its machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    support::Error err = RefuseHostOptions(c.options, rules);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
  // A container's and a service's volumes: binds are those with an
  // absolute source.
  EXPECT_FALSE(RefuseBinds({s + "/in:/a", s + "/inabs:/b:ro", "/anon", "data:/d", "esc:/x"}, rules));
  support::Error err = RefuseBinds({s + "/in:/a", s + "/esc/secret:/h:ro"}, rules);
  EXPECT_NE(err.Message().find("the container's volumes entry \"" + s +
                               "/esc/secret:/h:ro\" is refused: it gives "
                               "the job the host path \"" +
                               s + "/esc/secret\", " + out + "/secret\""),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(RefuseBinds({s + "/esc:/h"}, {.Allowed = {"--volume"}, .ValidVolumes = rules.ValidVolumes}));
}

TEST(RefuseRunnerVolumes, AServicesOwnVolumesOnly) {
  const HostOptionRules rules{.RunnerVolumes = {"JOB", "JOB-env", "oxa-toolcache"}};
  EXPECT_FALSE(RefuseRunnerVolumes({{"data", "/d"}, {"JOB-other", "/o"}}, rules));
  support::Error err = RefuseRunnerVolumes({{"data", "/d"}, {"JOB-env", "/e"}}, rules);
  EXPECT_EQ(err.Message(),
            "the container's volumes entry \"JOB-env:/e\" is refused: it gives the job the runner's volume "
            "\"JOB-env\", which belongs to the job's container or to every job, and container.allowed_host_options "
            "does not list --volume");
  EXPECT_FALSE(RefuseRunnerVolumes({{"JOB", "/w"}}, {.Allowed = {"volume"}, .RunnerVolumes = {"JOB"}}));
}

}  // namespace
}  // namespace vellicor::container
