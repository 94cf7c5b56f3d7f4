#include "support/mask/mask.h"

#include "support/mask/mask_testing.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace vellicor::support::mask {
namespace {

TEST(Masker, HidesTheUnionOfEverySecretSpan) {
  struct Case {
    std::vector<std::string> masks;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {{"ab", "abcd"}, "abcd", "***"},  // the shorter one added first does not win
      {{"abcd", "ab"}, "abcd ab", "*** ***"},
      {{"abc", "bcd"}, "abcd", "***"},  // overlapping: both hidden
      {{"abc", "bcdefgh"}, "abcdefgh", "***"},
      {{"abc", "bcdefgh"}, "xabcdefghy", "x***y"},
      {{"bc", "abcd"}, "abcde", "***e"},     // inside a longer one
      {{"aa"}, "aaaaa", "***"},              // overlapping occurrences of one secret
      {{"ab", "cd"}, "abcd-ab", "***-***"},  // touching runs are one
      {{"***"}, "x***y", "x***y"},
      {{"s3"}, "s3s3-s", "***-s"},
      {{"a.*b", "(x|"}, "za.*b(x|y", "z***y"},  // metacharacters are plain bytes
      {{std::string("n\0l", 3)}, std::string("an\0lb", 5), "a***b"},
      {{""}, "nothing", "nothing"},
      {{}, "plain", "plain"},
      {{"tok"}, "", ""},
  };
  for (const auto& c : cases) {
    Masker m;
    for (const auto& s : c.masks) (void)m.Add(s);  // whether it was new does not matter here
    EXPECT_EQ(m.Replace(c.in), c.want) << c.in;
  }
}

TEST(Masker, MultiLineSecretMasksEachLineWorthMasking) {
  Masker m;
  EXPECT_TRUE(m.Add("first-line\r\nsecond-line\n\n  \nthird\n{\n  },\nab\n\"a\": 1"));
  EXPECT_EQ(m.Replace("a first-line b"), "a *** b");
  EXPECT_EQ(m.Replace("second-line"), "***");
  EXPECT_EQ(m.Replace("third"), "***");
  EXPECT_EQ(m.Replace("\"a\": 1"), "***");
  // Blank, short and punctuation-only lines of the secret mask nothing alone.
  EXPECT_EQ(m.Replace("x  y { }, ab"), "x  y { }, ab");
  EXPECT_FALSE(m.Add(""));
  EXPECT_FALSE(m.Add("third"));  // already there
  EXPECT_EQ(m.Masks().size(), 5u);
}

TEST(Masker, LineWorthMasking) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"  ", false},
      {"ab", false},
      {" ab ", false},
      {"{", false},
      {"},", false},
      {"  }", false},
      {"[]{}", false},
      {"abc", true},
      {"a}b", true},
      {"x1", false},
      {"\xc3\xa9\xc3\xa9", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"--x", true},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(LineWorthMasking(line), want) << line;
}

TEST(Masker, AddingAfterMaskingRebuildsTheMatcher) {
  Masker m;
  (void)m.Add("one-secret");
  EXPECT_EQ(m.Replace("one-secret two-secret"), "*** two-secret");
  (void)m.Add("two-secret");
  EXPECT_EQ(m.Replace("one-secret two-secret"), "*** ***");
}

TEST(Masker, CopiesGoTheirOwnWay) {
  Masker a;
  (void)a.Add("first-secret");
  EXPECT_EQ(a.Replace("first-secret"), "***");  // builds the matcher the copy shares
  Masker b = a;
  (void)b.Add("second-secret");
  EXPECT_EQ(b.Replace("first-secret second-secret"), "*** ***");
  EXPECT_EQ(a.Replace("first-secret second-secret"), "*** second-secret");
  a = b;
  EXPECT_EQ(a.Replace("second-secret"), "***");
}

// The obviously right way: mark every byte that any mask covers, then turn
// each run of marked bytes into one replacement.
std::string referenceReplace(const std::vector<std::string>& secrets, std::string_view text) {
  std::vector<std::string> masks;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    masks.push_back(s);
    std::size_t start = 0;
    while (s.find('\n') != std::string::npos && start <= s.size()) {
      std::size_t end = std::min(s.find('\n', start), s.size());
      std::string line = s.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (LineWorthMasking(line)) masks.push_back(line);
      start = end + 1;
    }
  }
  std::vector<bool> hidden(text.size(), false);
  for (const auto& m : masks) {
    for (std::size_t i = 0; i + m.size() <= text.size(); ++i) {
      if (text.substr(i, m.size()) == m) {
        for (std::size_t k = i; k < i + m.size(); ++k) hidden[k] = true;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += MaskReplacement;
    }
  }
  return out;
}

TEST(Masker, AgreesWithTheReferenceOnRandomSecrets) {
  std::mt19937 rng(14);
  const std::string alphabet = "abc.*+?()[]{}|\\^$\n\r ";
  auto pick = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> secrets;
    int n = 1 + rng() % 8;
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        case 0: secrets.push_back(pick(1 + rng() % 6)); break;
        case 1:  // a prefix or a suffix of one already there
          if (!secrets.empty()) {
            const auto& o = secrets[rng() % secrets.size()];
            std::size_t k = rng() % (o.size() + 1);
            secrets.push_back(rng() % 2 ? o.substr(0, k) : o.substr(k));
            break;
          }
          [[fallthrough]];
        case 2: secrets.push_back(pick(3) + "\n" + pick(4) + "\r\n" + pick(2)); break;
        default: secrets.push_back(pick(1 + rng() % 3)); break;
      }
    }
    std::string text;
    for (int i = 0; i < 20; ++i) {
      text += rng() % 2 ? secrets[rng() % secrets.size()] : pick(rng() % 5);
    }
    Masker m;
    for (const auto& s : secrets) (void)m.Add(s);  // repeats are allowed
    std::string want = referenceReplace(secrets, text);
    ASSERT_EQ(m.Replace(text), want) << "round " << round;
    ASSERT_EQ(MaskerTesting::ReplaceByAutomaton(m, text), want) << "round " << round;
  }
}

// Masks added one at a time, with text masked after each add, as a step's
// add-mask lines come: the matcher is then made of parts, and the union of
// their spans must be what one matcher over all of them gives.
TEST(Masker, MasksAddedOneAtATimeAgreeWithTheReference) {
  std::mt19937 rng(21);
  const std::string alphabet = "abcd-_";
  auto pick = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // The job's secrets first, masked with at once: the first part, which has
  // a literal database, beside the parts of the masks added after it.
  std::vector<std::string> secrets;
  Masker m;
  for (int i = 0; i < 200; ++i) {
    secrets.push_back(pick(4 + rng() % 8));
    (void)m.Add(secrets.back());
  }
  std::string text = secrets[0];
  ASSERT_EQ(m.Replace(text), "***");
  for (int i = 0; i < 2000; ++i) {
    // Some secrets overlap earlier ones, so that spans of different parts
    // overlap and touch.
    std::string s = rng() % 3 == 0 ? secrets[rng() % secrets.size()].substr(2) + pick(3) : pick(4 + rng() % 8);
    secrets.push_back(s);
    (void)m.Add(s);
    if (i % 4 == 0) text += pick(rng() % 6) + secrets[rng() % secrets.size()];
    std::string line = secrets[rng() % secrets.size()] + pick(2) + s;
    if (i < 400 || i % 10 == 0) ASSERT_EQ(m.Replace(line), referenceReplace(secrets, line)) << "add " << i;
    if (i % 500 == 499) {
      ASSERT_EQ(m.Replace(text), referenceReplace(secrets, text)) << "add " << i;
      ASSERT_EQ(MaskerTesting::ReplaceByAutomaton(m, text), referenceReplace(secrets, text)) << "add " << i;
    }
  }
  Masker all;
  for (const auto& s : secrets) (void)all.Add(s);
  EXPECT_EQ(m.Replace(text), all.Replace(text));
  EXPECT_EQ(m.Replace(text), referenceReplace(secrets, text));
}

// Where a text that goes on may be cut: never inside an occurrence, and
// not where a secret that starts before the cut could still go on.
TEST(Masker, SafeCut) {
  const std::string secret = "0123456789";  // 10 bytes: no cut in the last 9
  struct Case {
    std::vector<std::string> masks;
    std::string text;
    std::size_t want;
  } cases[] = {
      {{}, std::string(40, 'x'), 40},
      {{secret}, std::string(40, 'x'), 31},
      {{secret}, std::string(30, 'x') + "012345", 27},                // a secret begun at the end waits
      {{secret}, std::string(25, 'x') + secret + "xxxxx", 25},        // one across the cut goes whole
      {{secret}, std::string(31, 'x') + secret, 31},                  // one that ends the text
      {{secret, "x0"}, std::string(25, 'x') + secret + "xxxxx", 24},  // the run of both
      {{"xxxx"}, std::string(40, 'x'), 40},                           // the whole text is hidden
      {{secret}, "0123", 4},                                          // shorter than a secret
  };
  for (const auto& c : cases) {
    Masker m;
    for (const auto& s : c.masks) (void)m.Add(s);
    EXPECT_EQ(m.SafeCut(c.text), c.want) << c.text;
  }
}

// Secrets that end one another over a run of one byte: every byte ends
// every one of them, more matches than the literal database is let report,
// so the automaton takes over. Only the result is checked; the time is in
// mask_bench.
TEST(Masker, SecretsEndingOneAnother) {
  std::vector<std::string> secrets;
  Masker m;
  for (int n = 3; n < 60; ++n) {
    secrets.push_back(std::string(n, 'a'));
    (void)m.Add(secrets.back());  // all new
  }
  secrets.push_back("ba");
  (void)m.Add("ba");
  std::string text = "x" + std::string(20000, 'a') + "yaaz" + std::string(10, 'a') + "ba";
  EXPECT_EQ(m.Replace(text), "x***yaaz***");
  EXPECT_EQ(m.Replace(text), referenceReplace(secrets, text));
}

TEST(Masker, ManySecretsSharingPrefixes) {
  Masker m;
  std::vector<std::string> secrets;
  for (int i = 0; i < 2000; ++i) {
    secrets.push_back("prefix-shared-by-all-" + std::to_string(i * 7919));
    EXPECT_TRUE(m.Add(secrets.back()));
  }
  for (int i = 0; i < 2000; ++i) EXPECT_FALSE(m.Add(secrets[i]));
  std::string text;
  for (int i = 0; i < 2000; i += 3) text += "<" + secrets[i] + ">";
  std::string want;
  for (int i = 0; i < 2000; i += 3) want += "<***>";
  EXPECT_EQ(m.Replace(text), want);
}

TEST(Masker, MasksFromSeveralThreadsWhileAdding) {
  Masker m;
  (void)m.Add("base-secret");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) (void)m.Add("later-" + std::to_string(i));
        EXPECT_EQ(m.Replace("a base-secret b"), "a *** b");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Replace("later-199"), "***");
}

}  // namespace
}  // namespace vellicor::support::mask
