// The client against the real engine: containers, attach, exec, archives,
// filters, networks, and the ssh:// transport.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/docker/client.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::docker {
namespace {

namespace fs = std::filesystem;
using testfixtures::kBusyboxImage;

// The process id in the name keeps test runs that share one engine from colliding on container and
// network names.
std::string uniqueName(const std::string& what) { return "vellicor-test-" + what + "-" + std::to_string(::getpid()); }

std::shared_ptr<Client> engine() {
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
  // value; the API version is negotiated before any test call.
  auto c = Client::FromEnv();
  EXPECT_TRUE(c);
  (*c)->NegotiateAPIVersion(Context::Background());
  return *c;
}

// A container removed at the end of the test.
struct Container {
  std::shared_ptr<Client> cli;
  std::string id;
  // Removal runs when the test ends, even after a failed assertion. Its result is ignored, and an
  // empty id skips it.
  ~Container() {
    if (!id.empty()) (void)cli->ContainerRemove(Context::Background(), id, true, true);
  }
};

Container create(const std::shared_ptr<Client>& cli, const std::string& cmdJSON, const std::string& name = "") {
  // cmdJSON must be a JSON array, because it is pasted into the body as it stands. An empty name
  // lets the engine choose one.
  auto res = cli->ContainerCreate(Context::Background(),
                                  std::string(R"({"Image":")") + kBusyboxImage + R"(","Cmd":)" + cmdJSON +
                                      R"(,"AttachStdout":true,"AttachStderr":true})",
                                  name);
  EXPECT_TRUE(res) << res.error().Message();
  // On failure the id is empty, which the tests check before going on.
  return Container{cli, res ? res->ID : ""};
}

std::string readAll(Reader& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().Message();
    // Stops at EOF or at the first error, returning what has been read so far.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string tarOf(const std::string& name, const std::string& body) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // The callback appends each block to the string passed as client data and reports the whole
  // length as written.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size has to be set before the header is written, so the data that follows matches it.
  archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
  archive_write_header(a, e);
  archive_write_data(a, body.data(), body.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(Engine, PingVersionInfo) {
  VELLICOR_NEED_DOCKER();
  auto cli = engine();
  auto ctx = Context::Background();
  auto ping = cli->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_FALSE(ping->APIVersion.empty());
  EXPECT_EQ(ping->OSType, "linux");
  auto v = cli->ServerVersion(ctx);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Version.empty());
  auto info = cli->Info(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->OSType, "linux");
  EXPECT_FALSE(info->Architecture.empty());
}

TEST(Engine, AttachStartWaitAndFilters) {
  VELLICOR_NEED_DOCKER();
  auto cli = engine();
  auto ctx = Context::Background();
  std::string name = uniqueName("attach");
  // The command writes one line to each stream and exits with 3, so the split output and the exit
  // code can both be checked.
  Container c = create(cli, R"(["sh","-c","echo out; echo err >&2; exit 3"])", name);
  ASSERT_FALSE(c.id.empty());

  // The name filter is a pattern: "^/" and "$" match this exact name only, since the engine
  // reports names with a leading slash.
  auto listed = cli->ContainerList(ctx, {{"name", {"^/" + name + "$"}}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, c.id);

  // Attaching before the start means none of the short-lived command's output is missed.
  auto conn = cli->ContainerAttach(ctx, c.id, {.Stream = true, .Stdout = true, .Stderr = true});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE(cli->ContainerStart(ctx, c.id));
  StringWriter out, err;
  // StdCopy reads until the engine closes the stream when the container exits, then splits the
  // frames into the two writers.
  ASSERT_TRUE(StdCopy(&out, &err, **conn));
  EXPECT_EQ(out.str(), "out\n");
  EXPECT_EQ(err.str(), "err\n");
  auto waited = cli->ContainerWait(ctx, c.id);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->StatusCode, 3);
  auto inspect = cli->ContainerInspectWithRaw(ctx, c.id);
  ASSERT_TRUE(inspect);
  EXPECT_FALSE(inspect->State.Running);
  EXPECT_EQ(inspect->State.ExitCode, 3);

  auto missing = cli->ContainerInspectWithRaw(ctx, name + "-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrNotFound(missing.error()));
}

TEST(Engine, ExecWithStdinAndArchives) {
  VELLICOR_NEED_DOCKER();
  auto cli = engine();
  auto ctx = Context::Background();
  // The long sleep keeps the container running for the exec and the archive copies.
  Container c = create(cli, R"(["sleep","120"])");
  ASSERT_FALSE(c.id.empty());
  ASSERT_FALSE(cli->ContainerStart(ctx, c.id));

  // The script reads one line from stdin and prints the variable from Env, the line and its
  // working directory, so "there" comes back as "hi there /tmp".
  auto id = cli->ContainerExecCreate(ctx, c.id,
                                     {.AttachStdin = true,
                                      .Env = {"GREETING=hi"},
                                      .WorkingDir = "/tmp",
                                      .Cmd = {"sh", "-c", "read x; echo \"$GREETING $x $(pwd)\"; exit 5"}});
  ASSERT_TRUE(id) << id.error().Message();
  auto conn = cli->ContainerExecAttach(ctx, *id, false);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("there\n"));
  // After the line, stdin is half-closed, while the output side stays open to be read to the end.
  ASSERT_FALSE((*conn)->CloseWrite());
  StringWriter out;
  ASSERT_TRUE(StdCopy(&out, nullptr, **conn));
  EXPECT_EQ(out.str(), "hi there /tmp\n");
  auto ins = cli->ContainerExecInspect(ctx, *id);
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->ExitCode, 5);
  EXPECT_FALSE(ins->Running);

  // A tar stream in, and the same path out again.
  std::string body(300000, 'z');
  // A 300000-byte file named dir/file.txt is unpacked under /tmp, so it can be fetched back from
  // /tmp/dir/file.txt.
  StringReader tar(tarOf("dir/file.txt", body));
  ASSERT_FALSE(cli->CopyToContainer(ctx, c.id, "/tmp", tar));
  auto got = cli->CopyFromContainer(ctx, c.id, "/tmp/dir/file.txt");
  ASSERT_TRUE(got) << got.error().Message();
  // The stat header carries only the base name and the file's own size.
  EXPECT_EQ(got->second.Name, "file.txt");
  EXPECT_EQ(got->second.Size, 300000);
  std::string back = readAll(*got->first);
  EXPECT_NE(back.find(std::string(1000, 'z')), std::string::npos);
  // What comes back is a tar stream, so its headers and padding make it longer than the file; only
  // a run of 1000 'z' bytes is looked for.
  EXPECT_GT(back.size(), body.size());

  auto missing = cli->CopyFromContainer(ctx, c.id, "/no/such/path");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrNotFound(missing.error()));
}

TEST(Engine, NetworksAndVolumes) {
  VELLICOR_NEED_DOCKER();
  auto cli = engine();
  auto ctx = Context::Background();
  std::string name = uniqueName("net");
  auto created = cli->NetworkCreate(ctx, name, {.Driver = "bridge", .Scope = "local"});
  ASSERT_TRUE(created) << created.error().Message();
  Container c = create(cli, R"(["sleep","60"])");
  // Connects the container under the alias "svc" and checks the network through inspect.
  ASSERT_FALSE(cli->NetworkConnect(ctx, name, c.id, {.Aliases = {"svc"}}));
  auto inspect = cli->NetworkInspect(ctx, created->ID);
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->Name, name);
  EXPECT_EQ(inspect->Driver, "bridge");
  (void)cli->ContainerRemove(ctx, c.id, true, true);
  // The container goes first, because the engine refuses to remove a network that still has
  // attached endpoints; clearing the id keeps the destructor from removing it again.
  c.id.clear();
  auto listed = cli->NetworkList(ctx, {{"name", {name}}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_FALSE(cli->NetworkRemove(ctx, created->ID));

  // The volume was never created, so listing finds nothing and removing it must report not found.
  auto vols = cli->VolumeList(ctx, {{"name", {uniqueName("vol")}}});
  ASSERT_TRUE(vols);
  EXPECT_TRUE(vols->empty());
  Error gone = cli->VolumeRemove(ctx, uniqueName("vol"), false);
  EXPECT_TRUE(IsErrNotFound(gone)) << gone.Message();
}

TEST(Engine, SshSchemeRunsDialStdio) {
  VELLICOR_NEED_DOCKER();
  // An ssh stand-in that runs the remote command here, so the tunnel is a
  // real `docker system dial-stdio` child process.
  testfixtures::TempDir dir("fake-ssh");
  // The script drops every argument up to "--", then "--" and the host, and runs the remaining
  // "docker system dial-stdio" locally.
  dir.Write("ssh", "#!/bin/sh\nwhile [ \"$1\" != \"--\" ]; do shift; done\nshift 2\nexec \"$@\"\n",
            fs::perms::owner_all);
  // Putting the directory first in PATH makes posix_spawnp find this script before any real ssh.
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  // The user, host and port are only parsed into ssh arguments, which the script then discards.
  auto cli = Client::New({.Host = "ssh://someone@example.invalid:2222"});
  ASSERT_TRUE(cli);
  (*cli)->NegotiateAPIVersion(Context::Background());
  auto info = (*cli)->Info(Context::Background());
  auto again = (*cli)->Ping(Context::Background());
  ::setenv("PATH", oldPath.c_str(), 1);
  // PATH is restored before any assertion, because a failing ASSERT returns at once and would
  // leave it changed.
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->OSType, "linux");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vellicor::support::docker
