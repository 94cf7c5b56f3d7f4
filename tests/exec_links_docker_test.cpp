// End-to-end tests of what the built program removes after container jobs:
// the directory a job container shares with the runner holds what the
// container's processes (its superuser) made there, links of every kind
// included, and is removed without following any of them.
#include <filesystem>
#include <string>

#include "exec_docker_testing.h"
#include "exec_links_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;

// The engine's own socket; empty when the engine is not reached through a
// unix socket (and so shares no directory with the runner).
bool engineOnThisMachine() {
  std::string host = vellicor::support::docker::OptionsFromEnv().Host;
  if (host.empty()) host = vellicor::support::docker::kDefaultHost;
  return host.starts_with("unix://");
}

TEST(ExecLinksDockerTest, TheSharedDirectoryGoesWithoutFollowingTheLinksAJobMadeThere) {
  VELLICOR_NEED_DOCKER();
  if (!engineOnThisMachine()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  const std::string wf = workflowName("links");
  Sweep sweep{wf};
  Repo repo;
  PlantUserFiles(repo);
  Args links = {"--debug"};
  for (const LinkKind& kind : LinkKinds(repo))
    links.insert(links.end(), {"--env", "LINK_" + kind.name + "=" + kind.target});
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: |
          w=$(dirname "$GITHUB_ENV")
          mkdir -p "$w/sub/deeper"
          for t in "$LINK_dot" "$LINK_dotdot" "$LINK_sibling" "$LINK_file" "$LINK_root"; do
            n=$((n + 1)); ln -s "$t" "$w/link$n"; ln -s "$t" "$w/sub/deeper/link$n"
          done
          echo "made $n links in $w"
)Y"));
  const auto before = Outside(repo);
  const auto slash = RootNames();
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, links)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "made 5 links in ")) << r.out;
  EXPECT_TRUE(contains(r.out, "The container shares ")) << r.out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo.root() / "cache/oxa", ec))
    EXPECT_FALSE(fs::exists(e.path() / "workflow")) << "the shared directory " << e.path() << " outlived its job";
  EXPECT_EQ(Outside(repo), before);
  EXPECT_EQ(RootNames(), slash);
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
