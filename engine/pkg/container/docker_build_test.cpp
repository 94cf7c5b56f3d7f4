/*
 * Tests ReadDockerignore, the matcher and createBuildContext without an engine. Contexts are
 * written into temporary directories and packed, and the resulting tar is read back with
 * libarchive into a map from entry name to body. Names come out of that std::map in sorted order,
 * which is the order the ElementsAre lists below must follow; for example ".dockerignore" sorts
 * before "Dockerfile".
 */
#include "engine/pkg/container/docker_build.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_pull.h"
#include "engine/pkg/container/docker_testing.h"
#include "tests/fixtures/file_names.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

using testing::CapturingContext;
using testfixtures::LogRecorder;
using testfixtures::TempDir;
using ::testing::ElementsAre;

// The entry names (and the body of each file) of a tar stream.
std::map<std::string, std::string> entries(support::docker::ReadCloser& r) {
  // Reads the whole stream into memory, stopping at the first read error or zero-length read.
  std::string tar;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    tar.append(buf, *n);
  }
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* e;
  // A repeated name keeps its last body. A symlink is recorded as "-> " plus its target, so a test
  // can tell a link apart from a file holding that text.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string body;
    if (archive_entry_filetype(e) == AE_IFLNK) body = std::string("-> ") + archive_entry_symlink(e);
    char b[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, b, sizeof b)) > 0) body.append(b, n);
    out[archive_entry_pathname(e)] = body;
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> names(const std::map<std::string, std::string>& m) {
  std::vector<std::string> v;
  for (const auto& [k, _] : m) v.push_back(k);
  return v;
}

TEST(Dockerignore, ReadAndMatch) {
  // The two comment lines and the blank line vanish. "  /abs/./x  " is trimmed, loses its leading
  // "/" and its "." element, and becomes "abs/x". The "!" stays in front of the trimmed "keep",
  // the doubled and trailing slashes in "sub//dir/" go, and "../up" is kept as written.
  EXPECT_THAT(ReadDockerignore("\xEF\xBB\xBF# c\n\n  /abs/./x  \n!  keep\nsub//dir/\n#x\n../up\n"),
              ElementsAre("abs/x", "!keep", "sub/dir", "../up"));
  auto pm = DockerignoreMatcher::New({"*.log", "!important.log", "build", "**/tmp", "docs/**/*.md", "a?c", "[ab]x"});
  ASSERT_TRUE(pm);
  // "sub/debug.log" is kept because "*" does not cross "/", and "x/build" because "build" matches
  // only from the root. "build/out/x" is excluded through its parent "build". "a/c" is kept
  // because "?" does not match "/".
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"debug.log", true},
                                                                     {"important.log", false},
                                                                     {"sub/debug.log", false},
                                                                     {"build", true},
                                                                     {"build/out/x", true},
                                                                     {"x/build", false},
                                                                     {"tmp", true},
                                                                     {"a/b/tmp/c", true},
                                                                     {"docs/x.md", true},
                                                                     {"docs/a/b/x.md", true},
                                                                     {"docs/x.txt", false},
                                                                     {"abc", true},
                                                                     {"a/c", false},
                                                                     {"bx", true},
                                                                     {"cx", false}}) {
    EXPECT_EQ(pm->MatchesOrParentMatches(path), want) << path;
  }
  // A bare "!" and an unclosed bracket are rejected when the matcher is made, not later when
  // matching.
  EXPECT_FALSE(DockerignoreMatcher::New({"!"}));
  EXPECT_FALSE(DockerignoreMatcher::New({"[unclosed"}));
}

TEST(BuildContext, DockerignoreExcludesButKeepsDockerfileAndItself) {
  TempDir dir("build-context");
  // The ignore file excludes both the Dockerfile and itself, yet both must still be packed.
  dir.Write(".dockerignore", "Dockerfile\n.dockerignore\n*.log\nsecret\n!secret/keep.txt\n**/tmp\n");
  dir.Write("Dockerfile", "FROM scratch\n");
  dir.Write("app.txt", "app");
  dir.Write("debug.log", "x");
  dir.Write("sub/x.log", "nested logs are not matched by *.log");
  dir.Write("sub/deep/tmp/file", "x");
  dir.Write("secret/a", "x");
  dir.Write("secret/keep.txt", "kept");
  std::filesystem::create_symlink("app.txt", dir.path() / "link");

  auto ctx = CapturingContext(std::make_shared<LogRecorder>());
  auto tar = createBuildContext(ctx, dir.path().string(), "Dockerfile");
  ASSERT_TRUE(tar) << tar.error().Message();
  auto got = entries(**tar);
  EXPECT_THAT(names(got), ElementsAre(".dockerignore", "Dockerfile", "app.txt", "link", "secret/keep.txt", "sub/",
                                      "sub/deep/", "sub/x.log"));
  EXPECT_EQ(got["Dockerfile"], "FROM scratch\n");
  // The symlink is packed as a link to app.txt, not as a copy of that file's contents.
  EXPECT_EQ(got["link"], "-> app.txt");

  // Without a .dockerignore everything goes; a Dockerfile path leading out
  // of the context is not packed.
  std::filesystem::remove(dir.path() / ".dockerignore");
  // The Dockerfile path climbs out of the context, so it must add nothing to the tar.
  auto all = createBuildContext(ctx, dir.path().string(), "../../etc/passwd");
  ASSERT_TRUE(all);
  auto allNames = names(entries(**all));
  // With nothing ignored this is the twelve names written above: Dockerfile, app.txt, debug.log,
  // link, secret/, secret/a, secret/keep.txt, sub/, sub/x.log, sub/deep/, sub/deep/tmp/ and
  // sub/deep/tmp/file.
  EXPECT_EQ(allNames.size(), 12u);
  // No name starts with "..", so nothing outside the context, including the Dockerfile path, was
  // packed.
  for (const auto& n : allNames) EXPECT_FALSE(n.starts_with("..")) << n;
}

// Every name of a context goes into the archive as its bytes; a path the
// system cannot name fails the packing rather than being left out.
TEST(BuildContext, CarriesEveryNameAndRefusesAPathTooDeep) {
  TempDir dir("build-context");
  dir.Write("Dockerfile", "FROM scratch\n");
  testfixtures::MakeFileNameTable(dir.path());
  auto ctx = CapturingContext(std::make_shared<LogRecorder>());
  auto tar = createBuildContext(ctx, dir.path().string(), "Dockerfile");
  ASSERT_TRUE(tar) << tar.error().Message();
  auto got = entries(**tar);
  for (const auto& f : testfixtures::FileNameTable()) {
    // The expected body is the path itself for an entry without a link, the link target for a hard
    // link, and "-> " plus the target for a symlink.
    std::string want = f.linkTo.empty() ? f.path : f.hard ? f.linkTo : "-> " + f.linkTo;
    EXPECT_EQ(got[f.path], want) << f.path;
  }

  std::filesystem::path deep = testfixtures::MakeTooDeepTree(dir.path());
  auto failed = createBuildContext(ctx, dir.path().string(), "Dockerfile");
  // The deep tree is removed before the assertions, so a failing ASSERT_FALSE, which returns from
  // the test, does not leave it behind.
  testfixtures::RemoveTree(deep);
  ASSERT_FALSE(failed);
  // The packing error carries the system's "file name too long" text instead of silently skipping
  // the path.
  EXPECT_NE(failed.error().Message().find("file name too long"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace vellicor::container
