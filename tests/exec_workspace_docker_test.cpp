// End-to-end tests of the workspace that a job container gets: the copy
// leaves the artifact store out and is a checkout that git in the
// container sees as clean.
#include <filesystem>
#include <string>

#include "exec_docker_testing.h"
#include "exec_links_testing.h"
#include "support/process/process.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;

void git(const fs::path& dir, Args args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  auto run = vellicor::support::process::Capture(
      Context::Background(), vellicor::support::process::Command{.Path = "git", .SearchPath = true, .Args = args});
  ASSERT_FALSE(run.Err) << run.Err.Message() << run.Stderr;
}

// A repository with a tracked file, a tracked numbered folder of the
// user's, and the untracked folders that the artifact store (the
// repository itself, by default) holds, its record of run folders
// listing the earlier run's.
void makeRepository(const Repo& repo) {
  using vellicor::testfixtures::WriteFile;
  WriteFile(repo.dir() / "src/a.txt", "a");
  WriteFile(repo.dir() / "2024/notes.txt", "the user's");
  git(repo.dir(), {"init", "-q"});
  git(repo.dir(), {"add", "."});
  git(repo.dir(), {"commit", "-qm", "x"});
  WriteFile(repo.dir() / "2025/art/file.txt", "an earlier run's artifact");
  WriteFile(repo.dir() / ".vellicor-runs", "2025\n");
  WriteFile(repo.dir() / ".vellicor-uploads/0123/part", "an upload in progress");
}

// `exec` with every job in `image` and the artifact store in its default
// place, the repository.
Args execInRepository(const std::string& image) { return {"exec", "-i", image, "--artifact-server-port", "0"}; }

// An image with busybox and this machine's git with the libraries it
// loads (the test images have no git); made once.
std::string gitImage() {
  const std::string name = "vellicor-test/git:latest";
  const char* script = R"SH(set -e
docker image inspect "$1" >/dev/null 2>&1 && exit 0
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/tmp" "$root/etc" "$root/root" "$root/usr/bin"
chmod 1777 "$root/tmp"
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"; done
git=$(readlink -f "$(command -v git)")
cp "$git" "$root/usr/bin/git"
for lib in $(ldd "$git" | awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }');
  do
  [ -f "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
tar -C "$root" -c . | docker import --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'CMD ["/bin/sh"]' - "$1" >/dev/null
)SH";
  auto made = vellicor::support::process::Capture(
      Context::Background(),
      vellicor::support::process::Command{.Path = "sh", .SearchPath = true, .Args = {"sh", "-c", script, "sh", name}});
  EXPECT_FALSE(made.Err) << made.Err.Message() << made.Stderr;
  return made.Err ? std::string() : name;
}

// The container's copy of the repository holds what git tracks, the
// user's numbered folder included, and none of the artifact store's
// folders.
TEST(ExecWorkspaceDockerTest, TheArtifactStoreStaysOutOfTheContainersWorkspace) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("wsstore");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: find . -path ./.git -prune -o -print | sort | sed 's/^/listed /'
)Y"));
  makeRepository(repo);
  auto r = repo.Wait(repo.Start(execInRepository(kBusyboxImage)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* listed : {"./src/a.txt", "./2024/notes.txt", "./.tuvel/workflows/w.yml"})
    EXPECT_TRUE(contains(r.out, std::string("| listed ") + listed)) << listed << "\n" << r.out;
  for (const char* left : {"./2025", "./.vellicor-uploads", "./.vellicor-runs"})
    EXPECT_FALSE(contains(r.out, std::string("| listed ") + left)) << left << "\n" << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// Git in the container finds the copied workspace clean, and a change the
// job makes changed; the repository itself stays as it was.
TEST(ExecWorkspaceDockerTest, GitInTheContainerSeesACleanCheckout) {
  VELLICOR_NEED_DOCKER();
  const std::string image = gitImage();
  ASSERT_FALSE(image.empty());
  const std::string wf = workflowName("wsclean");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: |
          git diff-index --quiet HEAD && echo "top clean"
          echo changed >> src/a.txt
          git diff-index --quiet HEAD || echo "change seen"
)Y"));
  makeRepository(repo);
  auto r = repo.Wait(repo.Start(execInRepository(image)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"top clean", "change seen"})
    EXPECT_TRUE(contains(r.out, std::string("| ") + line)) << line << "\n" << r.out;
  auto status = vellicor::support::process::Capture(
      Context::Background(), vellicor::support::process::Command{.Path = "git",
                                                                 .SearchPath = true,
                                                                 .Args = {"git", "-C", repo.dir().string(), "status",
                                                                          "--porcelain", "--untracked-files=no"}});
  EXPECT_EQ(status.Stdout, "");
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// A linked worktree is a repository of its own in the container too: git
// there finds it clean and on the worktree's branch, and a commit the job
// makes stays in the container.
TEST(ExecWorkspaceDockerTest, ALinkedWorktreeIsARepositoryInTheContainer) {
  VELLICOR_NEED_DOCKER();
  const std::string image = gitImage();
  ASSERT_FALSE(image.empty());
  const std::string wf = workflowName("wsworktree");
  Sweep sweep{wf};
  Repo repo;
  const fs::path main = repo.root() / "main";
  vellicor::testfixtures::WriteFile(main / "a.txt", "a");
  vellicor::testfixtures::WriteFile(main / ".tuvel/workflows/w.yml",
                                    OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: |
          git rev-parse --abbrev-ref HEAD | sed 's/^/branch /'
          git diff-index --quiet HEAD && echo "top clean"
          echo changed >> a.txt
          git -c user.name=j -c user.email=j@j commit -qam "commit made by the job" && echo "committed"
)Y"));
  git(main, {"init", "-q"});
  git(main, {"add", "."});
  git(main, {"commit", "-qm", "x"});
  fs::remove_all(repo.dir());
  git(main, {"worktree", "add", "-q", repo.dir().string(), "-b", "feature"});
  auto r = repo.Wait(repo.Start(execInRepository(image)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"branch feature", "top clean", "committed"})
    EXPECT_TRUE(contains(r.out, std::string("| ") + line)) << line << "\n" << r.out;
  auto log = vellicor::support::process::Capture(
      Context::Background(),
      vellicor::support::process::Command{
          .Path = "git", .SearchPath = true, .Args = {"git", "-C", main.string(), "log", "--format=%s", "feature"}});
  EXPECT_EQ(log.Stdout, "x\n");
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// Folders swapped for links to a folder outside the repository while the
// workspace is copied into the job container: the container never gets a
// file from outside.
TEST(ExecWorkspaceDockerTest, AFolderSwappedForALinkDuringTheCopyIsNotFollowed) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("wsswap");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", std::string(R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: )Y") + kLookForOutside + "\n"));
  FolderSwapper swapper(repo);
  int copied = 0;
  for (int run = 0; run < 3; ++run) {
    auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, {})));
    EXPECT_FALSE(contains(r.out, "| leaked from outside")) << r.out;
    if (contains(r.out, "| nothing from outside")) ++copied;
  }
  swapper.Stop();
  EXPECT_GT(copied, 0);
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
