// End-to-end tests of `exec` on this machine for masking: no secret shows
// in any line the runner writes, whatever the secret's length and however
// long the line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "exec_testing.h"

namespace {

using namespace e2etest;

// What the steps printed: the text of each job line that carries a step's
// output ("[w.yml/<job>]   | <text>").
std::string stepOutput(const std::string& out) {
  std::string text;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t bar = line.find("]   | ");
    if (!line.starts_with("[") || bar == std::string::npos) continue;
    text += line.substr(bar + 6) + "\n";
  }
  return text;
}

// Two short secrets that begin alike, in a line of 90 bytes printed many
// times: every copy of both is hidden, wherever in the line it falls.
TEST(ExecMaskingTest, ShortSecretsThatBeginAlikeNeverShow) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          for i in $(seq 1 40); do
            printf '%*s PIN 4821 and CODE 4907 %s\n' $((i % 30)) '' "$(head -c $((60 - i % 30)) /dev/zero | tr '\0' x)"
          done
)Y"));
  auto r = repo.Exec({"-s", "PIN=4821", "-s", "CODE=4907"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string shown = stepOutput(r.out);
  EXPECT_TRUE(contains(shown, "PIN *** and CODE ***")) << shown.substr(0, 400);
  EXPECT_FALSE(contains(r.out + r.err, "4821")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "4907")) << r.out;
}

// An add-mask value is taken whatever bytes it holds, and no add-mask line
// shows its value, taken or not.
TEST(ExecMaskingTest, AddMaskTakesEveryValueAndNoLineShowsOne) {
  Repo repo;
  repo.Workflow("w.yml", "on: push\njobs:\n" + addMaskValuesJob("self-hosted"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& value : kAddMaskValues) EXPECT_FALSE(contains(r.out + r.err, value)) << value << "\n" << r.out;
  for (const auto& line : kAddMaskShown) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
}

// A token beside its scoped form and another secret, the token printed at
// a fixed column of a line: hidden in every one of 20 runs.
TEST(ExecMaskingTest, ATokenBesideItsScopedFormNeverShows) {
  ExpectTheTokenNeverShows(20, 4, [](Repo& repo, int) {
    repo.Workflow("w.yml", TokenLineWorkflow("w", "self-hosted"));
    return repo.Start(Repo::ExecArgs("-self-hosted", kTokenSecrets));
  });
}

// A secret of one byte that begins another ("9" and "99") at the end of
// lines of 64 KiB to 1 MiB that wait a moment before their line end.
TEST(ExecMaskingTest, AOneByteSecretThatBeginsAnotherNeverShowsAtALongLinesEnd) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          for n in 65536 300000 1048574; do
            head -c $n /dev/zero | tr '\0' a; printf 99; sleep 0.3; echo; printf 'a9'; sleep 0.3; echo
          done
)Y"));
  auto r = repo.Exec({"-s", "ONE=9", "-s", "TWO=99"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = stepOutput(r.out);
  EXPECT_GT(shown.size(), 1000000u);
  EXPECT_EQ(shown.find('9'), std::string::npos) << shown.substr(shown.find('9') > 40 ? shown.find('9') - 40 : 0, 80);
  EXPECT_TRUE(contains(shown, "a***\n")) << shown.substr(shown.size() - 40);
}

// A line of more than a partial line's worth (1 MiB) made of copies of a
// secret that overlap by its first byte, which is also its last: the
// runner hands the line on in parts, and no part shows a byte of it.
TEST(ExecMaskingTest, OverlappingCopiesOfASecretShowNothingAtTheCut) {
  struct Case {
    std::string secret;  // its first byte is its last, and "7" only in it
    std::string unit;    // the secret less its last byte
    int copies;
  } cases[] = {
      {"Z" + std::string(40, '7') + "Z", "Z" + std::string(40, '7'), 30000},
      {"Z7Z", "Z7", 600000},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.Workflow("w.yml",
                  OneJobWorkflow("w", "j", "self-hosted",
                                 "    steps:\n      - run: |\n          u='" + c.unit + "'; for i in $(seq 1 " +
                                     std::to_string(c.copies) + "); do printf %s \"$u\"; done; printf Z\n"));
    auto r = repo.Exec({"-s", "S=" + c.secret});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string shown = stepOutput(r.out);
    EXPECT_GT(shown.size(), 3u);
    EXPECT_EQ(shown.find('7'), std::string::npos)
        << c.secret.size() << "-byte secret shown at " << shown.find('7') << ": "
        << shown.substr(shown.find('7') > 40 ? shown.find('7') - 40 : 0, 80);
  }
}

// A job named by a matrix value that is also a secret: every line shows
// the name masked, the run's end line too, and the other jobs' names are
// padded to the width of the masked name.
TEST(ExecMaskingTest, AJobNamedByASecretIsMaskedInEveryLineAndWidth) {
  Repo repo;
  repo.Workflow("w.yml", R"(name: w
on: push
jobs:
  deploy:
    runs-on: self-hosted
    name: deploy ${{ matrix.host }}
    strategy:
      matrix:
        host: [db-Pr0dHost77]
    steps:
      - run: exit 1
  other:
    runs-on: self-hosted
    steps:
      - run: echo hi
)");
  auto r = repo.Exec({"-s", "HOST=db-Pr0dHost77"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.out + r.err, "Pr0dHost77")) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Error: Job 'w/deploy ***' failed")) << r.err;
  EXPECT_TRUE(contains(r.out, "[w/deploy ***] ")) << r.out;
  EXPECT_TRUE(contains(r.out, "[w/other     ] ")) << r.out;  // as wide as "w/deploy ***"

  // A job's own error keeps its cause beside the masked name.
  Repo own;
  own.Workflow("w.yml", R"(name: w
on: push
jobs:
  check:
    runs-on: self-hosted
    name: check ${{ matrix.host }}
    if: fromJSON('{')
    strategy:
      matrix:
        host: [db-Pr0dHost77]
    steps:
      - run: echo never
)");
  r = own.Exec({"-s", "HOST=db-Pr0dHost77"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.out + r.err, "Pr0dHost77")) << r.out << r.err;
  const std::string end = "Error: Job 'w/check ***' failed: ";
  ASSERT_TRUE(contains(r.err, end)) << r.err;
  EXPECT_TRUE(contains(r.err.substr(r.err.find(end)), "Error in if-expression")) << r.err;
}

}  // namespace
