#include "engine/pkg/filecollector/tar.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <map>
#include <set>

#include "engine/pkg/filecollector/filecollector.h"
#include "support/io/io.h"
#include "support/process/process.h"
#include "tests/fixtures/file_names.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::filecollector {
namespace {

namespace fs = std::filesystem;
using support::Error;
using testfixtures::FileNameTable;
using testfixtures::NamedFile;

struct Entry {
  TarType type = TarType::Other;
  std::string link;
  std::string body;
  bool operator==(const Entry&) const = default;
};

// Every entry of an archive by name; a failure fails the test.
std::map<std::string, Entry> readArchive(std::string archive) {
  support::StringReader in(std::move(archive));
  TarReader tr(in);
  std::map<std::string, Entry> out;
  while (true) {
    auto h = tr.Next();
    EXPECT_TRUE(h) << h.error().Message();
    if (!h || !*h) return out;
    Entry e{(*h)->Type, (*h)->Linkname, ""};
    auto body = support::ReadAll(tr);
    EXPECT_TRUE(body) << body.error().Message();
    if (body) e.body = *body;
    out[(*h)->Name] = e;
  }
}

// What the table gives as entries of a walk: a hard link is a file of its
// own with its target's content.
std::map<std::string, Entry> tableEntries(const std::string& prefix) {
  std::map<std::string, Entry> want;
  for (const NamedFile& f : FileNameTable()) {
    if (f.linkTo.empty() || f.hard) {
      want[prefix + f.path] = {TarType::Regular, "", f.hard ? f.linkTo : f.path};
    } else {
      want[prefix + f.path] = {TarType::Symlink, f.linkTo, ""};
    }
  }
  return want;
}

// The locale the process runs in unless it is told otherwise, set back
// whatever the test did.
struct LocaleReset {
  ~LocaleReset() { std::setlocale(LC_ALL, "C"); }
};

TEST(Tar, EveryNameComesBackAsItsBytesWhateverTheLocale) {
  LocaleReset reset;
  for (const char* locale : {"C", "C.UTF-8"}) {
    // The runner never sets a locale; a library that did must change
    // nothing either.
    if (!std::setlocale(LC_ALL, locale)) continue;
    SCOPED_TRACE(locale);
    support::StringWriter archive;
    std::map<std::string, Entry> want;
    {
      TarWriter tw(archive);
      for (const NamedFile& f : FileNameTable()) {
        TarHeader h{.Name = f.path, .Size = static_cast<int64_t>(f.path.size())};
        ASSERT_FALSE(tw.WriteHeader(h));
        ASSERT_FALSE(tw.Write(f.path));
        want[f.path] = {TarType::Regular, "", f.path};
        // A link of each kind to every name, named after it.
        for (TarType type : {TarType::Symlink, TarType::Hardlink}) {
          TarHeader link{
              .Name = f.path + (type == TarType::Symlink ? ".sym" : ".hard"), .Linkname = f.path, .Type = type};
          ASSERT_FALSE(tw.WriteHeader(link));
          want[link.Name] = {type, f.path, ""};
        }
      }
      ASSERT_FALSE(tw.Close());
    }
    EXPECT_EQ(readArchive(archive.str()), want);
  }
}

// Archives of other writers (GNU tar here, the Docker engine's alike) mark
// pax names as UTF-8 or give them raw; they come out as the bytes either
// way, in the C locale where nothing converts.
TEST(Tar, ReadsTheNamesOfOtherWriters) {
  testfixtures::TempDir tmp("tar_test");
  testfixtures::MakeFileNameTable(tmp / "src");
  for (const char* format : {"--format=pax", "--format=gnu"}) {
    SCOPED_TRACE(format);
    const std::string file = (tmp / "out.tar").string();
    auto r = support::process::Capture(
        support::Context::Background(),
        support::process::Command{.Path = "tar",
                                  .SearchPath = true,
                                  .Args = {"tar", format, "-cf", file, "-C", (tmp / "src").string(), "."},
                                  .Env = std::vector<std::string>{"LC_ALL=C"}});
    ASSERT_FALSE(r.Err) << r.Err.Message() << r.Stderr;
    auto bytes = support::ReadFile(file);
    ASSERT_TRUE(bytes);
    std::map<std::string, Entry> got = readArchive(*bytes);
    std::map<std::string, Entry> want = tableEntries("./");
    // GNU tar keeps the hard link as one: whichever of the two names comes
    // second links to the first.
    for (const NamedFile& f : FileNameTable()) {
      if (!f.hard) continue;
      std::string first = "./" + f.linkTo, second = "./" + f.path;
      if (got.count(second) && got[second].type == TarType::Regular) std::swap(first, second);
      want[second] = {TarType::Hardlink, first, ""};
    }
    for (auto it = got.begin(); it != got.end();) {
      it = it->second.type == TarType::Directory ? got.erase(it) : std::next(it);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Tar, CollectorsCarryEveryName) {
  testfixtures::TempDir tmp("tar_test");
  testfixtures::MakeFileNameTable(tmp / "src");

  support::StringWriter archive;
  {
    TarWriter tw(archive);
    TarCollector tc;
    tc.TarWriter = &tw;
    tc.DstDir = "w\xc3\xa9";
    ASSERT_FALSE(
        NewCopyDirCollector((tmp / "src/.").string(), false, &tc, nullptr).Collect(support::Context::Background()));
    ASSERT_FALSE(tw.Close());
  }
  EXPECT_EQ(readArchive(archive.str()), tableEntries("w\xc3\xa9/"));

  // Into a directory, through the host's copy.
  CopyCollector cc;
  cc.DstDir = (tmp / "dst").string();
  ASSERT_FALSE(
      NewCopyDirCollector((tmp / "src/.").string(), false, &cc, nullptr).Collect(support::Context::Background()));
  for (const NamedFile& f : FileNameTable()) {
    fs::path p = tmp / "dst" / f.path;
    if (!f.linkTo.empty() && !f.hard) {
      EXPECT_EQ(fs::read_symlink(p).string(), f.linkTo);
    } else {
      EXPECT_EQ(support::ReadFile(p.string()).value_or("missing"), f.hard ? f.linkTo : f.path);
    }
  }
}

TEST(Tar, FailuresAreErrors) {
  support::StringWriter archive;
  TarWriter tw(archive);
  // A name that no file system holds fails alone.
  EXPECT_TRUE(tw.WriteHeader(TarHeader{.Name = std::string("a\0b", 3)}));
  EXPECT_TRUE(tw.WriteHeader(TarHeader{.Name = ""}));
  EXPECT_TRUE(tw.WriteHeader(TarHeader{.Name = "h", .Type = TarType::Hardlink}));
  EXPECT_TRUE(tw.WriteHeader(TarHeader{.Name = "d", .Type = TarType::Other}));
  ASSERT_FALSE(tw.WriteHeader(TarHeader{.Name = "ok", .Size = 2}));
  EXPECT_TRUE(tw.Write("too long"));
  // The failure stays.
  EXPECT_TRUE(tw.WriteHeader(TarHeader{.Name = "next"}));
  EXPECT_TRUE(tw.Close());

  // A stream that cannot be written.
  struct broken final : support::Writer {
    support::Result<std::size_t> Write(std::string_view) override { return support::Fail(Error::New("disk full")); }
  } out;
  TarWriter failing(out);
  std::string body(20000, 'x');
  Error err = failing.WriteHeader(TarHeader{.Name = "big", .Size = static_cast<int64_t>(body.size())});
  if (!err) err = failing.Write(body);
  if (!err) err = failing.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");

  // Not an archive, and an archive cut short.
  auto readAll = [](std::string bytes) -> Error {
    support::StringReader in(std::move(bytes));
    TarReader tr(in);
    while (true) {
      auto h = tr.Next();
      if (!h) return h.error();
      if (!*h) return {};
      if (auto body = support::ReadAll(tr); !body) return body.error();
    }
  };
  EXPECT_TRUE(readAll(std::string(1024, 'z')));
  support::StringWriter whole;
  {
    TarWriter w(whole);
    ASSERT_FALSE(w.WriteHeader(TarHeader{.Name = std::string(300, '\xff'), .Size = 5000}));
    ASSERT_FALSE(w.Write(std::string(5000, 'y')));
  }
  EXPECT_TRUE(readAll(whole.str().substr(0, 3000)));
  EXPECT_FALSE(readAll(whole.str()));
  EXPECT_FALSE(readAll(""));
}

// A tree deeper than a path may be: the walk stops with an error that
// says so.
TEST(Tar, APathLongerThanTheSystemTakesFailsTheCopy) {
  testfixtures::TempDir tmp("tar_test");
  fs::path deep = testfixtures::MakeTooDeepTree(tmp.path());
  support::StringWriter archive;
  TarWriter tw(archive);
  TarCollector tc;
  tc.TarWriter = &tw;
  Error err = NewCopyDirCollector(deep.string(), false, &tc, nullptr).Collect(support::Context::Background());
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("file name too long"), std::string::npos) << err.Message();
  testfixtures::RemoveTree(deep);
}

}  // namespace
}  // namespace vellicor::filecollector
