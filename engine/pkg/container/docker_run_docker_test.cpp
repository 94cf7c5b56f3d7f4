/*
 * Exercises the container handle against a live Docker engine using the busybox test image. The
 * fixture builds one handle on a shared input whose writers are string buffers and whose log lines
 * are recorded. Most tests create and start that handle, drive it through commands, file copies,
 * environment reads, networks or binds, and check the output, the error texts and the logged
 * lines. TearDown then removes and closes the handle. A second handle, a proxy or a built image is
 * added where a test needs one.
 */
#include "engine/pkg/container/docker_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_network.h"
#include "engine/pkg/container/docker_pull.h"
#include "engine/pkg/container/docker_testing.h"
#include "engine/pkg/filecollector/tar.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/fake_docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

namespace fc = filecollector;
using support::Context;
using support::Error;
using support::log::Level;
using testing::CapturingContext;
using testfixtures::LogRecorder;

// The pid and a counter make each name differ across calls and parallel processes, e.g.
// "vellicor-test-run-job-4242-1".
std::string unique(const std::string& what) {
  static int n = 0;
  return "vellicor-test-run-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The thread count from the Threads: line of /proc/self/status, or -1 if that line is absent.
// substr(8) skips the 8-character "Threads:" label, and stoi skips the tab.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A tar archive of (name, body) files.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  support::StringWriter out;
  {
    fc::TarWriter tw(out);
    for (const auto& [name, body] : files) {
      EXPECT_FALSE(
          tw.WriteHeader(fc::TarHeader{.Name = name, .Mode = 0644, .Size = static_cast<int64_t>(body.size())}));
      EXPECT_FALSE(tw.Write(body));
    }
    EXPECT_FALSE(tw.Close());
  }
  return out.str();
}

// Members are set up in declaration order, so the handle is built on the input before SetUp fills
// it. Because the handle keeps that input, it sees SetUp's values.
class DockerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no engine the input stays empty and nothing else is prepared.
    if (!testfixtures::DockerEngineAnswers()) return;
    input->Image = testfixtures::kBusyboxImage;
    input->Name = unique("job");
    input->Entrypoint = {"sleep", "600"};
    input->WorkingDir = "/work";
    input->Stdout = out;
    input->Stderr = err;
  }
  void TearDown() override {
    if (!testfixtures::DockerEngineAnswers()) return;
    // This also runs after tests that already removed the container; a Remove on an emptied handle
    // is expected to succeed.
    EXPECT_FALSE(ref->Remove()(ctx));
    EXPECT_FALSE(ref->Close()(ctx));
  }

  // The handle's container, created and started in the background.
  void startJob() {
    ASSERT_FALSE(ref->Create({}, {})(ctx));
    ASSERT_FALSE(ref->Start(false)(ctx));
  }
  // Runs a shell command; its standard output.
  std::string sh(const std::string& script, const std::string& user = "") {
    // Standard output and standard error both go to one buffer, so they interleave. The old
    // writers are put back afterwards.
    auto o = std::make_shared<support::StringWriter>();
    auto old = ref->ReplaceLogWriter(o, o);
    Error e = ref->Exec({"sh", "-c", script}, {}, user, "")(ctx);
    ref->ReplaceLogWriter(old.first, old.second);
    EXPECT_FALSE(e) << script << ": " << e.Message();
    return o->str();
  }

  std::shared_ptr<LogRecorder> capture = std::make_shared<LogRecorder>();
  Context ctx = CapturingContext(capture);
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  std::shared_ptr<support::StringWriter> err = std::make_shared<support::StringWriter>();
  std::shared_ptr<NewContainerInput> input = std::make_shared<NewContainerInput>();
  std::unique_ptr<containerReference> ref = NewContainer(input);
};

TEST_F(DockerRun, ExecOutputExitCodesAndDirectories) {
  VELLICOR_NEED_DOCKER();
  startJob();
  EXPECT_TRUE(capture->Contains("docker create image=vellicor-test/busybox:latest platform= entrypoint=[\"sleep\" "
                                "\"600\"] cmd=[] network=\"\""));

  // Standard output and standard error stay apart; arguments keep their
  // backslashes; the step's variables arrive.
  ASSERT_FALSE(ref->Exec({"sh", "-c", "echo out $V; echo err >&2; printf '%s\\n' \"$1\"", "sh", "a\\b"}, {{"V", "v1"}},
                         "", "")(ctx));
  // $1 is "a\b", passed after the "sh" that fills $0; printf '%s' keeps its backslash.
  EXPECT_EQ(out->str(), "out v1\na\\b\n");
  EXPECT_EQ(err->str(), "err\n");
  EXPECT_TRUE(capture->Has(Level::Info, std::string(DockerLogPrefix) +
                                            "docker exec cmd=[sh -c echo out $V; echo err >&2; printf '%s\\n' \"$1\" "
                                            "sh a\\b] user= workdir="));

  // An empty want means success; any other want is a prefix of the error message, with 127 and a
  // missing program or shell each given their own text.
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 1"}, "exitcode '1': failure"},
      {{"sh", "-c", "no-such-command"}, "exitcode '127': command not found, please refer to "},
      {{"sh", "-c", "exit 126"}, "exitcode '126': failure"},
      {{"bash", "-e", "x"}, "exitcode '126': the image has no bash to run the step; give the step \"shell: sh\""},
      {{"no-such-program"}, "exitcode '126': the image has no program \"no-such-program\" to run"},
  };
  for (const auto& c : cases) {
    Error e = ref->Exec(c.cmd, {}, "", "")(ctx);
    if (c.want.empty()) EXPECT_FALSE(e) << e.Message();
    else EXPECT_TRUE(e.Message().starts_with(c.want)) << e.Message();
  }
  EXPECT_TRUE(sh("true").empty());

  ASSERT_FALSE(ref->Exec({"mkdir", "-p", "/work/sub/dir", "/abs"}, {}, "", "")(ctx));
  auto pwd = std::make_shared<support::StringWriter>();
  // ReplaceLogWriter hands back the writers it replaced, here the fixture's out and err.
  auto [o, e] = ref->ReplaceLogWriter(pwd, pwd);
  EXPECT_EQ(o, out);
  EXPECT_EQ(e, err);
  // An empty workdir uses the input's /work, a relative one is joined onto it, and an absolute one
  // is used as it is.
  for (std::string wd : {"", "sub/dir", "/abs"}) ASSERT_FALSE(ref->Exec({"pwd"}, {}, "", wd)(ctx));
  EXPECT_EQ(pwd->str(), "/work\n/work/sub/dir\n/abs\n");

  // Output through line writers: each command's unfinished last line is
  // handed on when the command ends.
  std::vector<std::string> outLines, errLines;
  // The comma operator returns true after the push_back.
  auto lo = common::NewLineWriter({[&](const std::string& l) { return outLines.push_back(l), true; }});
  auto le = common::NewLineWriter({[&](const std::string& l) { return errLines.push_back(l), true; }});
  ref->ReplaceLogWriter(lo, le);
  ASSERT_FALSE(ref->Exec({"sh", "-c", "echo a; printf b; printf c >&2"}, {}, "", "")(ctx));
  ASSERT_FALSE(ref->Exec({"sh", "-c", "echo d"}, {}, "", "")(ctx));
  // "b" is flushed when the first command ends, so it is not joined to the second command's "d".
  EXPECT_EQ(outLines, (std::vector<std::string>{"a\n", "b", "d\n"}));
  EXPECT_EQ(errLines, (std::vector<std::string>{"c"}));
  ref->ReplaceLogWriter(pwd, pwd);

  // A dry run logs nothing and runs nothing.
  std::size_t lines = capture->Lines().size();
  // The true argument makes a dry-run context; both the log line count and the output must stay
  // unchanged.
  ASSERT_FALSE(ref->Exec({"sh", "-c", "echo no"}, {}, "", "")(CapturingContext(capture, true)));
  EXPECT_EQ(capture->Lines().size(), lines);
  EXPECT_EQ(pwd->str(), "/work\n/work/sub/dir\n/abs\n");
}

// The latch opens on the first output, so cancel lands during the 30 s sleep. The wait must end
// within 3 s and leave no extra thread behind.
TEST_F(DockerRun, CancelStopsTheWaitAtOnce) {
  VELLICOR_NEED_DOCKER();
  startJob();
  int before = threadCount();
  std::latch started(1);
  bool counted = false;
  ref->ReplaceLogWriter(std::make_shared<support::FuncWriter>([&](std::string_view) {
                          // exchange makes the first write the only one that counts down; a second
                          // count_down on a latch of 1 would be undefined.
                          if (!std::exchange(counted, true)) started.count_down();
                        }),
                        nullptr);
  auto [cctx, cancel] = support::WithCancel(ctx);
  Error result;
  std::thread t([&, c = cctx] { result = ref->Exec({"sh", "-c", "echo go; sleep 30"}, {}, "", "")(c); });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(support::Is(result, support::Canceled)) << result.Message();
  EXPECT_EQ(threadCount(), before);
}

TEST_F(DockerRun, CreateAdoptsAnExistingContainer) {
  VELLICOR_NEED_DOCKER();
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  // The container is made directly through the client under the handle's name, so Create must find
  // it.
  auto c = (*cli)->ContainerCreate(
      ctx, std::string(R"({"Image":")") + testfixtures::kBusyboxImage + R"(","Cmd":["sleep","600"]})", input->Name);
  ASSERT_TRUE(c) << c.error().Message();
  // The root directory is used as the working directory here.
  input->Image = "no-such-image-at-all:never";  // not used for an adopted container
  input->WorkingDir = "/";
  ASSERT_FALSE(ref->Create({}, {})(ctx));
  EXPECT_EQ(ref->ID(), c->ID);
  ASSERT_FALSE(ref->Start(false)(ctx));
  EXPECT_EQ(sh("echo hi"), "hi\n");

  // A dry run asks nothing but still logs.
  auto other = NewContainer(std::make_shared<NewContainerInput>(*input));
  ASSERT_FALSE(other->Create({}, {})(CapturingContext(capture, true)));
  EXPECT_TRUE(other->ID().empty());
}

TEST_F(DockerRun, StartOfARunningContainerSucceeds) {
  VELLICOR_NEED_DOCKER();
  startJob();
  // A later run adopts the running container and starts it again.
  auto again = NewContainer(std::make_shared<NewContainerInput>(*input));
  ASSERT_FALSE(again->Create({}, {})(ctx));
  EXPECT_EQ(again->ID(), ref->ID());
  Error started = again->Start(false)(ctx);
  EXPECT_FALSE(started) << started.Message();
  EXPECT_FALSE(again->Close()(ctx));
}

TEST_F(DockerRun, ExecWhoseStreamIsCutFails) {
  VELLICOR_NEED_DOCKER();
  // DOCKER_HOST points at the proxy before startJob, so the handle's client talks through the
  // tunnel that CutAll drops.
  testfixtures::DockerProxy proxy;
  testing::ScopedEnv host("DOCKER_HOST", proxy.Host());
  startJob();
  std::latch started(1);
  bool seen = false;
  ref->ReplaceLogWriter(std::make_shared<support::FuncWriter>([&](std::string_view) {
                          if (!std::exchange(seen, true)) started.count_down();
                        }),
                        nullptr);
  Error result;
  std::thread t([&] { result = ref->Exec({"sh", "-c", "echo go; sleep 30"}, {}, "", "")(ctx); });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  proxy.CutAll();  // the tunnel drops; the command runs on
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(result);
  // The stream ended while the command still ran, so this is an error, not exit code 0.
  EXPECT_EQ(result.Message(), "the command is still running but its output stream ended");
  // Through the proxy while it lives.
  EXPECT_FALSE(ref->Remove()(ctx));
  EXPECT_FALSE(ref->Close()(ctx));
}

TEST_F(DockerRun, PlatformWithoutSlashIsRefused) {
  VELLICOR_NEED_DOCKER();
  input->Platform = "linux";
  // The error is taken before the version check, so older engines still run the Create.
  Error e = ref->Create({}, {})(ctx);
  auto version = GetDockerClient(ctx).value()->ServerVersion(ctx);
  ASSERT_TRUE(version);
  int major = 0, minor = 0;
  std::sscanf(version->APIVersion.c_str(), "%d.%d", &major, &minor);
  // "1.40" parses as 1 and 40 and is skipped; the refusal is expected only from API 1.41 on.
  if (major == 1 && minor < 41) GTEST_SKIP() << "engine API " << version->APIVersion;
  EXPECT_EQ(e.Message(), "incorrect container platform option 'linux'");
  EXPECT_TRUE(ref->ID().empty());
}

TEST_F(DockerRun, AttachedStepContainer) {
  VELLICOR_NEED_DOCKER();
  // A quick container that removes itself: the wait must not miss it.
  input->Entrypoint = {"sh", "-c", "echo out; echo err >&2; exit $0"};
  input->Cmd = {"0"};
  input->AutoRemove = true;
  ASSERT_FALSE(ref->Create({}, {})(ctx));
  ASSERT_FALSE(ref->Start(true)(ctx));
  EXPECT_EQ(out->str(), "out\n");
  EXPECT_EQ(err->str(), "err\n");
  // Start read the user ids; the busybox user is root.
  EXPECT_EQ(ref->UID, 0);
  ASSERT_FALSE(ref->Remove()(ctx));

  // A fresh name, because the output buffers keep the first run's text, giving "out\nout\n".
  input->Name = unique("step");
  input->Cmd = {"2"};
  input->AutoRemove = false;
  ASSERT_FALSE(ref->Create({}, {})(ctx));
  EXPECT_EQ(ref->Start(true)(ctx).Message(), "exit with `FAILURE`: 2");
  EXPECT_EQ(out->str(), "out\nout\n");
}

TEST_F(DockerRun, RemoveWithoutAClientAndAfterwards) {
  VELLICOR_NEED_DOCKER();
  startJob();
  std::string id = ref->ID();
  // Close drops the client, so the next Remove must connect again.
  ASSERT_FALSE(ref->Close()(ctx));
  {
    // An unusable host makes that connect fail; the ID is kept so that a later Remove can still
    // reach the container.
    testing::ScopedEnv bad("DOCKER_HOST", "bogus://nowhere");
    Error e = ref->Remove()(ctx);
    EXPECT_TRUE(e.Message().starts_with("failed to connect to docker daemon")) << e.Message();
    EXPECT_EQ(ref->ID(), id);
  }
  // With the real host back, the removal succeeds, empties the ID, and the engine no longer knows
  // the container.
  ASSERT_FALSE(ref->Remove()(ctx));
  EXPECT_TRUE(ref->ID().empty());
  EXPECT_TRUE(capture->Has(Level::Debug, "Removed container: " + id));
  auto cli = GetDockerClient(ctx);
  EXPECT_TRUE(support::docker::IsErrNotFound((*cli)->ContainerInspectWithRaw(ctx, id).error()));
  // The next operation on the emptied handle finds nothing to remove.
  ASSERT_FALSE(ref->Remove()(ctx));
}

TEST_F(DockerRun, StepFilesReadBack) {
  VELLICOR_NEED_DOCKER();
  startJob();
  // A KEY=value line and a KEY<<EOF block whose lines are joined with newlines.
  sh("printf 'A=1\\nB<<EOF\\nx\\ny\\nEOF\\n' > /tmp/env");
  EnvMap env{{"A", "0"}, {"KEEP", "k"}};
  ASSERT_FALSE(ref->UpdateFromEnv("/tmp/env", &env)(ctx));
  // A is overwritten and KEEP, absent from the file, stays.
  EXPECT_EQ(env, (EnvMap{{"A", "1"}, {"B", "x\ny"}, {"KEEP", "k"}}));
  ASSERT_FALSE(ref->UpdateFromEnv("/tmp/missing", &env)(ctx));
  EXPECT_EQ(env.size(), 3u);

  // The image's own variables: PATH is appended, others only fill gaps.
  EnvMap img{{"PATH", "/a"}};
  ASSERT_FALSE(ref->UpdateFromImageEnv(&img)(ctx));
  // The image's PATH is appended after the map's own "/a" with a colon.
  EXPECT_EQ(img["PATH"], "/a:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

  // A dry-run context, for which the archive read is refused.
  auto archive = ref->GetContainerArchive(CapturingContext(capture, true), "/tmp/env");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().Message(), "DRYRUN is not supported in GetContainerArchive");

  // Without its container a step file is an error, not "no file".
  ASSERT_FALSE(ref->Remove()(ctx));
  Error e = ref->UpdateFromEnv("/tmp/env", &env)(ctx);
  EXPECT_EQ(e.Message(), "no such container: " + input->Name);
}

// An image whose user is 1001, made from the busybox test image.
class UserImage {
 public:
  UserImage(const Context& ctx, const std::string& tag) : ctx_(ctx), tag_(tag) {
    auto cli = GetDockerClient(ctx);
    EXPECT_TRUE(cli);
    cli_ = *cli;
    std::string dockerfile = std::string("FROM ") + testfixtures::kBusyboxImage +
                             "\nENV RAW=\"'quoted' \\$NOPE #kept\" HOME=/home/u\nUSER 1001\n";
    // The build context is an in-memory tar holding only the Dockerfile.
    support::StringReader context(tarOf({{"Dockerfile", dockerfile}}));
    support::docker::ImageBuildOptions options;
    options.Tags = {tag};
    auto stream = cli_->ImageBuild(ctx, context, options);
    EXPECT_TRUE(stream) << stream.error().Message();
    if (stream) {
      // Reads the build output through to its end; an error from it fails the test.
      EXPECT_FALSE(logDockerResponse(common::Logger(ctx), stream->get(), false));
    }
  }
  // Removes the tag by force when the test ends.
  ~UserImage() { (void)cli_->ImageRemove(ctx_, tag_, true, true); }

 private:
  Context ctx_;
  std::string tag_;
  std::shared_ptr<support::docker::Client> cli_;
};

TEST_F(DockerRun, NonRootImageOwnsItsFiles) {
  VELLICOR_NEED_DOCKER();
  input->Image = "vellicor-test/user1001:" + std::to_string(::getpid());
  UserImage image(ctx, input->Image);
  startJob();
  // GID stays 0 because the image sets only a user.
  EXPECT_EQ(ref->UID, 1001);
  EXPECT_EQ(ref->GID, 0);
  // The working directory is chowned as root to the non-root user.
  EXPECT_TRUE(capture->Contains("docker exec cmd=[chown -R 1001:0 /work] user=0 workdir="));
  EXPECT_EQ(sh("stat -c %u:%g /work"), "1001:0\n");

  // Image variables are taken as they are, not read as a dotenv file.
  EnvMap env{{"HOME", "/mine"}};
  ASSERT_FALSE(ref->UpdateFromImageEnv(&env)(ctx));
  EXPECT_EQ(env["RAW"], "'quoted' $NOPE #kept");
  // HOME, already in the map, wins over the image's value; PATH comes from the image because the
  // map had none.
  EXPECT_EQ(env["HOME"], "/mine");
  EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

  // Entries are name, mode and body. cat prints "body" with no newline, so the stat output follows
  // it directly.
  ASSERT_FALSE(ref->Copy("/work", {{"files/a/b.txt", 0600, "body"}, {"files/run.sh", 0755, "echo"}})(ctx));
  EXPECT_EQ(sh("cat /work/files/a/b.txt; stat -c '%u %a %n' /work/files/a/b.txt /work/files/run.sh"),
            "body1001 600 /work/files/a/b.txt\n1001 755 /work/files/run.sh\n");
  // An empty file list succeeds, while a missing destination directory fails with the copy prefix.
  ASSERT_FALSE(ref->Copy("/work/files", {})(ctx));
  Error missing = ref->Copy("/work/missing", {{"x", 0644, "x"}})(ctx);
  EXPECT_TRUE(missing.Message().starts_with("failed to copy content to container: ")) << missing.Message();

  testfixtures::TempDir src("copydir");
  src.Write("tree/.gitignore", "*.log\n");
  src.Write("tree/keep.txt", "k");
  src.Write("tree/drop.log", "d");
  src.Write("tree/sub/deep.txt", "d");
  // With .gitignore honoured, drop.log is left out, and the tree directory itself lands under
  // /work/in with the user's ownership.
  ASSERT_FALSE(ref->CopyDir("/work/in", (src.path() / "tree").string(), true)(ctx));
  EXPECT_EQ(sh("cd /work/in && find . | sort && stat -c '%u:%g' . tree tree/sub tree/sub/deep.txt"),
            ".\n./tree\n./tree/.gitignore\n./tree/keep.txt\n./tree/sub\n./tree/sub/deep.txt\n"
            "1001:0\n1001:0\n1001:0\n1001:0\n");
  // A trailing "/." copies only the directory's contents; with no gitignore, drop.log arrives too.
  ASSERT_FALSE(ref->CopyDir("/work/flat", (src.path() / "tree").string() + "/.", false)(ctx));
  EXPECT_EQ(sh("cd /work/flat && find . -type f | sort"), "./.gitignore\n./drop.log\n./keep.txt\n./sub/deep.txt\n");
  // A relative destination path is refused.
  EXPECT_TRUE(ref->CopyDir("relative", (src.path() / "tree").string(), false)(ctx));

  support::StringReader stream(tarOf({{"x/y.txt", "y"}}));
  ASSERT_FALSE(ref->CopyTarStream(ctx, "/var/new/dir", stream));
  // The missing destination is created with mode 777, and the file keeps the tar header's 0644,
  // both owned by 1001.
  EXPECT_EQ(sh("cat /var/new/dir/x/y.txt; stat -c '%u %a' /var/new/dir /var/new/dir/x/y.txt"), "y1001 777\n1001 644\n");
}

TEST_F(DockerRun, NetworksAndPull) {
  VELLICOR_NEED_DOCKER();
  std::string net = unique("net");
  ASSERT_FALSE(NewDockerNetworkCreateExecutor(net)(ctx));
  // A user-defined network, so the alias is expected in the container's inspect JSON.
  input->NetworkMode = net;
  input->NetworkAliases = {"svc-alias"};
  ASSERT_FALSE(ref->Pull(false)(ctx));
  EXPECT_TRUE(capture->Has(Level::Info, std::string(DockerLogPrefix) + "docker pull image=" +
                                            testfixtures::kBusyboxImage + " platform= username= forcePull=false"));
  startJob();
  auto cli = GetDockerClient(ctx).value();
  auto inspect = cli->ContainerInspectWithRaw(ctx, ref->ID());
  ASSERT_TRUE(inspect);
  EXPECT_NE(inspect->JSON.find("\"svc-alias\""), std::string::npos);

  // A second container joins the network by name.
  auto otherInput = std::make_shared<NewContainerInput>(*input);
  otherInput->Name = unique("svc");
  // Created on bridge, the second container must join the named network afterwards.
  otherInput->NetworkMode = "bridge";
  auto other = NewContainer(otherInput);
  ASSERT_FALSE(other->Create({}, {})(ctx));
  ASSERT_FALSE(other->Start(false)(ctx));
  ASSERT_FALSE(other->ConnectToNetwork(net)(ctx));
  auto n = cli->NetworkInspect(ctx, net);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Containers.contains(other->ID()));
  EXPECT_TRUE(n->Containers.contains(ref->ID()));
  ASSERT_FALSE(other->Remove()(ctx));
  ASSERT_FALSE(ref->Remove()(ctx));
  // The network is removed only after both containers that joined it are gone.
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(net)(ctx));
}

// A bind in a folder that jobs can change is mounted as the folder was when
// the container was created, whichever part of its path a job turns into a
// link before the start, read-only where asked; its volumes go with the
// container.
TEST_F(DockerRun, ABindIsMountedAsItWasWhenChecked) {
  VELLICOR_NEED_DOCKER();
  testfixtures::TempDir tmp{"held_bind"};
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  const std::string share = root + "/share", outside = root + "/outside";
  tmp.Write("share/a/b/c/mark", "inside");
  tmp.Write("outside/b/c/mark", "outside");
  tmp.Write("outside/c/mark", "outside");
  tmp.Write("outside/mark", "outside");
  const std::string label = unique("label");
  // Each pass replaces a different path component with a link to outside, after Create checked the
  // bind but before Start.
  for (const std::string part : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(part);
    auto in = std::make_shared<NewContainerInput>(*input);
    in->Name = unique("held");
    // Binds at or below share are allowed.
    in->ValidVolumes = {share + "/**", share};
    // The same folder is bound read-only at /h and read-write at /w.
    in->Binds = {share + "/a/b/c:/h:ro", share + "/a/b/c:/w"};
    in->Labels = {{label, "1"}};
    auto held = NewContainer(in);
    ASSERT_FALSE(held->Create({}, {})(ctx));
    // The job's swap, between the check and the start.
    const std::string moved = share + part + ".moved";
    std::filesystem::rename(share + part, moved);
    std::filesystem::create_symlink(outside, share + part);
    ASSERT_FALSE(held->Start(false)(ctx));
    auto o = std::make_shared<support::StringWriter>();
    held->ReplaceLogWriter(o, o);
    EXPECT_FALSE(held->Exec({"sh", "-c",
                             "cat /h/mark; echo; cat /w/mark; echo; echo new > /w/new; "
                             "(echo no > /h/no) 2>/dev/null || echo read-only"},
                            {}, "", "")(ctx));
    // The text before "read-only" must show the original folder's mark through both mounts.
    EXPECT_EQ(o->str().substr(0, o->str().find("read-only")), "inside\ninside\n") << o->str();
    EXPECT_NE(o->str().find("read-only"), std::string::npos) << o->str();
    std::filesystem::remove(share + part);
    std::filesystem::rename(moved, share + part);
    std::ifstream written(share + "/a/b/c/new");
    std::string line;
    // The file written through /w lands in the real folder once the swap is undone.
    EXPECT_TRUE(std::getline(written, line) && line == "new");
    std::filesystem::remove(share + "/a/b/c/new");
    EXPECT_FALSE(held->Remove()(ctx));
    EXPECT_FALSE(held->Close()(ctx));
  }
  // No pass may have written into the link's target.
  EXPECT_FALSE(std::filesystem::exists(outside + "/new") || std::filesystem::exists(outside + "/c/new") ||
               std::filesystem::exists(outside + "/b/c/new"));
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  // Volumes carrying this run's label must all be gone with their containers.
  auto left = (*cli)->VolumeList(ctx, {{"label", {label}}});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->size() << " volumes left";
}

}  // namespace
}  // namespace vellicor::container
