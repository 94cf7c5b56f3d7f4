#include "engine/pkg/container/host_options.h"

#include <gtest/gtest.h>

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
       "and the runner's configuration does not allow --pid"},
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
      // What cannot be read is the merge's to report.
      {"--pid 'host", {}, ""},
      {"--no-such-flag --pid host", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    support::Error err = RefuseHostOptions(c.options, c.allowed);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace vellicor::container
