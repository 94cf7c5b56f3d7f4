#include "support/mask/mask.h"

#include "support/mask/mask_testing.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace vellicor::support::mask {
namespace {

// Every path of the matcher the masker may take: the table as the masker
// builds it, the table at a small depth (most masks then confirmed by the
// long-mask table), and the compact form at both depths.
struct Path {
  const char* name;
  AutomatonLimits limits;
};
const Path kPaths[] = {
    {"table", {}},
    {"table, depth 3", {3, std::size_t{16} << 20, false}},
    {"compact", {32, 0, true}},
    {"compact, depth 2", {2, 0, true}},
};

// A masker of the masks on a path.
Masker onPath(const Path& path, const std::vector<std::string>& masks) {
  Masker m;
  MaskerTesting::SetLimits(m, path.limits);
  for (const auto& s : masks) (void)m.Add(s);  // repeats are allowed
  return m;
}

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
std::vector<bool> referenceHidden(const std::vector<std::string>& secrets, std::string_view text) {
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
  return hidden;
}

std::string referenceReplace(const std::vector<std::string>& secrets, std::string_view text) {
  const std::vector<bool> hidden = referenceHidden(secrets, text);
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
    std::string want = referenceReplace(secrets, text);
    for (const Path& path : kPaths) {
      ASSERT_EQ(onPath(path, secrets).Replace(text), want) << path.name << ", round " << round;
    }
  }
}

std::string randomText(std::mt19937& rng, const std::string& alphabet, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A token, its scoped form (the token with more after it) and another
// secret of 9 bytes or more.
std::vector<std::string> tokenSet(std::mt19937& rng) {
  const std::string token = randomText(rng, kAlnum, 12 + rng() % 29);
  return {token, token + randomText(rng, kAlnum, 1 + rng() % 20), randomText(rng, kAlnum, 9 + rng() % 24)};
}

// The matcher against brute force, on every path: sets of masks from 1
// byte to 16 KiB over small alphabets that share first bytes, prefixes
// and suffixes; fixed sets of short ones that begin alike; tokens beside
// their scoped forms. Each set's occurrences are placed after every
// padding of 0 to 1,024 bytes, in buffers at random alignments; the same
// masks are also added after a first masking, as add-mask lines come.
TEST(Masker, FindsEveryOccurrenceAtEveryOffsetAndAlignment) {
  std::mt19937 rng(46);
  // One secret of about 1, 4 and 16 KiB in three of the sets, the others
  // short or around the automaton's depths.
  auto length = [&](int round, int i) -> std::size_t {
    if (round % 10 == 9 && i == 1) return (std::size_t{1} << (2 * (round / 10) + 10)) - rng() % 64;
    return rng() % 4 ? 1 + rng() % 8 : 9 + rng() % 60;
  };
  std::vector<std::vector<std::string>> sets = {
      {"ab", "ac"},
      {"4821", "4907"},
      {"9", "99"},
      {"f1le6c3gj6XePA9vk", "f1le6c3gj6XePA9vkH85JpGgiyUuFgxwpCsq", "yzqkB3IBmRrTPkq2Ow9cet"}};
  for (int round = 0; round < 30; ++round) {
    const std::string alphabet = round % 3 ? "abc9" : "ab";
    std::vector<std::string> set;
    for (int i = 2 + rng() % 4; i > 0; --i) {
      std::string s = randomText(rng, alphabet, length(round, i));
      if (!set.empty() && rng() % 2) {
        const std::string& o = set[rng() % set.size()];
        switch (rng() % 3) {
          case 0: s = o.substr(0, 1) + s; break;                     // the same first byte
          case 1: s = o.substr(0, 1 + rng() % o.size()) + s; break;  // a prefix of another
          default: s += o.substr(rng() % o.size()); break;           // a suffix of another
        }
      }
      set.push_back(s.substr(0, std::max<std::size_t>(1, std::min<std::size_t>(s.size(), 64 << 10))));
    }
    sets.push_back(set);
  }
  for (int i = 0; i < 6; ++i) sets.push_back(tokenSet(rng));
  std::string buffer;
  for (std::size_t n = 0; n < sets.size(); ++n) {
    const auto& set = sets[n];
    std::vector<Masker> maskers, later;
    for (const Path& path : kPaths) {
      maskers.push_back(onPath(path, set));
      // The same masks added after a first masking: a part of their own.
      later.push_back(onPath(path, {"#unrelated#"}));
      EXPECT_EQ(later.back().Replace("-"), "-");
      for (const auto& s : set) (void)later.back().Add(s);
    }
    // The occurrences: each secret once, separated by bytes of no secret.
    std::string body;
    for (const auto& s : set) body += s + "-";
    body += set[rng() % set.size()];
    const std::string pad = randomText(rng, n < 3 ? "abc9" : "abc9-", 1024);
    for (std::size_t k = 0; k <= 1024; ++k) {
      const std::size_t align = rng() % 64;
      buffer.assign(align, '#');
      buffer += pad.substr(0, k) + body;
      const std::string_view text = std::string_view(buffer).substr(align);
      const std::string want = BruteForceReplace(set, text);
      // The texts of long secrets cost the most: the other paths look at
      // some of their offsets.
      const bool all = body.size() < 1000;
      for (std::size_t p = 0; p < maskers.size(); ++p) {
        if (p > 0 && !all && k % 8 != 0) continue;
        ASSERT_EQ(maskers[p].Replace(text), want)
            << kPaths[p].name << ", set " << n << " (" << set[0].substr(0, 20) << ", ...), offset " << k;
        if (all || k % 32 == 0) {
          ASSERT_EQ(later[p].Replace(text), want) << kPaths[p].name << ", set " << n << ", added later, offset " << k;
        }
      }
    }
  }
}

// A token printed once in a line of 40 to 300 bytes at a random place,
// beside its scoped form and another secret, the line at a random
// alignment: the token never shows, on any path.
TEST(Masker, ATokenBesideItsScopedFormNeverShows) {
  std::mt19937 rng(51);
  std::string buffer;
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::string> set = tokenSet(rng);
    const std::size_t size = 40 + rng() % 261;
    const std::string& token = set[0];
    std::string line = randomText(rng, kAlnum + " :-()", std::max(size, token.size()) - token.size());
    line.insert(rng() % (line.size() + 1), token);
    const std::size_t align = rng() % 64;
    buffer.assign(align, ' ');
    buffer += line;
    const std::string_view text = std::string_view(buffer).substr(align);
    const std::string want = BruteForceReplace(set, text);
    ASSERT_EQ(want.find(token), std::string::npos);
    for (const Path& path : kPaths) {
      ASSERT_EQ(onPath(path, set).Replace(text), want) << path.name << ": " << line;
    }
  }
}

// Masks that repeat themselves or nearly do, longer than the automaton's
// depth, over texts of their bytes: runs of overlapping copies (found a
// period at a time), copies a byte apart from a run, and masks whose
// checks fail late at every place (looked for on their own past a bound),
// against brute force on every path.
TEST(Masker, PeriodicAndNearlyPeriodicLongMasks) {
  auto times = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::vector<std::string> masks;
    std::string text;
  };
  const std::string a = times("a", 40 << 10);
  const std::vector<Case> cases = {
      {{times("a", 16000)}, a + "b" + times("a", 15999) + "b" + times("a", 16000)},
      {{times("a", 8000) + "b" + times("a", 7999)}, a + "b" + a.substr(0, 9000)},
      {{times("a", 600) + "c"}, a + "c"},
      {{times("ab", 40) + "c", times("ab", 45)}, times("ab", 5000) + "c" + times("ab", 44) + "a"},
      {{times("abc", 12), times("abc", 11) + "ab", "cab"}, times("abc", 100) + "x" + times("abc", 11) + "abx"},
      {{times("xy", 20) + "x", times("y", 50)}, times("xy", 1000) + times("y", 60) + times("xy", 21)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string want = BruteForceReplace(cases[c].masks, cases[c].text);
    for (const Path& path : kPaths) {
      EXPECT_EQ(onPath(path, cases[c].masks).Replace(cases[c].text), want) << path.name << ", case " << c;
    }
  }
}

// Sets whose table would pass the bound take a smaller depth, or the
// compact form, and mask the same.
TEST(Masker, LargeSetsKeepTheirMatcherWithinItsBound) {
  std::mt19937 rng(8);
  std::vector<std::string> masks;
  for (int i = 0; i < 3000; ++i) masks.push_back(randomText(rng, kAlnum, 8 + rng() % 30));
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += randomText(rng, kAlnum + " ", 50) + masks[rng() % masks.size()].substr(1) + masks[i] + "\n";
  const std::string want = BruteForceReplace(masks, text);
  for (std::size_t bound : {std::size_t{16} << 20, std::size_t{1} << 20, std::size_t{64} << 10}) {
    Masker m = onPath({"bounded", {32, bound, false}}, masks);
    EXPECT_EQ(m.Replace(text), want) << bound;
    const auto parts = MaskerTesting::Parts(m);
    ASSERT_EQ(parts.size(), 1u);
    if (parts[0].tabled) {
      EXPECT_LE(parts[0].states * parts[0].classes * 4, bound);
    } else {
      EXPECT_LE(parts[0].states * 16, std::max<std::size_t>(bound, 3000 * 8));
    }
  }
  EXPECT_TRUE(MaskerTesting::Parts(onPath({"default", {}}, masks))[0].tabled);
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
    if (i < 400 || i % 10 == 0) {
      ASSERT_EQ(m.Replace(line), referenceReplace(secrets, line)) << "add " << i;
    }
    if (i % 500 == 499) {
      ASSERT_EQ(m.Replace(text), referenceReplace(secrets, text)) << "add " << i;
    }
  }
  Masker all;
  for (const auto& s : secrets) (void)all.Add(s);
  EXPECT_EQ(m.Replace(text), all.Replace(text));
  EXPECT_EQ(m.Replace(text), referenceReplace(secrets, text));
}

// A text handed on in two parts, as the line writer hands on a long line:
// cut where the masker says, each part then masked again on its own (as
// the job logger's formatter masks every entry), what the cut said of the
// rest's first bytes carried over to the second part.
std::string maskedInParts(const Masker& m, std::string_view text, std::string_view rest, std::size_t* at = nullptr) {
  std::string head;
  const Masker::Cut cut = m.SafeCut(text, 0, false, head);
  if (at) *at = cut.at;
  std::string shown = m.Replace(head.empty() ? text.substr(0, cut.at) : std::string_view(head)) + "|";
  const std::string second = std::string(text.substr(cut.at)) + std::string(rest);
  std::string tail;
  const Masker::Cut end = m.SafeCut(second, cut.covered, true, tail);
  EXPECT_EQ(end.at, second.size());
  shown += m.Replace(tail.empty() ? std::string_view(second) : std::string_view(tail));
  return shown;
}

// Runs of "*" as one "***", and no "|": how a text reads with the
// replacements of both parts side by side.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') continue;
    if (c == '*') {
      if (out.size() >= 3 && out.ends_with("***")) continue;
      if (!out.empty() && out.back() == '*') {
        out += c;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Where a text that goes on may be cut: never where a secret may still
// begin behind the cut.
TEST(Masker, SafeCut) {
  const std::string secret = "0123456789";
  struct Case {
    std::vector<std::string> masks;
    std::string text;
    std::size_t want;
  } cases[] = {
      {{}, std::string(40, 'x'), 40},
      {{secret}, std::string(40, 'x'), 40},                           // nothing may begin a secret
      {{secret}, std::string(30, 'x') + "012345", 30},                // a secret begun at the end waits
      {{secret}, std::string(25, 'x') + secret + "xxxxx", 40},        // one within the text goes whole
      {{secret}, std::string(31, 'x') + secret, 31},                  // one that ends the text waits too
      {{secret, "x0"}, std::string(25, 'x') + secret + "xxxxx", 39},  // an "x" may begin "x0"
      {{secret, "5678"}, std::string(30, 'x') + "0123456", 30},       // the earliest that may go on counts
      {{"xxxx"}, std::string(40, 'x'), 36},                           // inside a run: the rest's start is covered
      {{"ab", "bcbc"}, std::string(30, 'x') + "abcbcb", 33},
      {{secret}, "0123", 0},  // all of it may begin a secret
  };
  for (const auto& c : cases) {
    Masker m;
    for (const auto& s : c.masks) (void)m.Add(s);
    EXPECT_EQ(m.SafeCut(c.text), c.want) << c.text;
  }
  // A cut inside a run hands the part on masked and says how much of the
  // rest the run covers.
  Masker m;
  (void)m.Add("xyx");
  std::string head;
  const Masker::Cut cut = m.SafeCut("..xyxyxyx", 0, false, head);
  EXPECT_EQ(cut.at, 6u);  // the last "xyx" waits: it may begin another
  EXPECT_EQ(head, "..***");
  EXPECT_EQ(cut.covered, 3u);
  head.clear();
  EXPECT_EQ(m.SafeCut("xyx..", 3, true, head).at, 5u);
  EXPECT_EQ(head, "***..");
}

// A line of more than a partial line's worth, cut where the masker says
// and each part masked alone, as the job log and the service's rows mask
// them, shows nothing of any secret: secrets that begin like others, a
// short one repeated across the cut, three that overlap, the last going on
// after the cut, and copies of one secret that overlap so that none ends
// where another begins.
TEST(Masker, PartsOfALongLineShowNoSecret) {
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  constexpr std::size_t kPart = std::size_t{64} << 10;  // the line writer's parts are 1 MiB; the rule is the same
  const std::string pq = "p" + std::string(40, 'Q');
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text, rest;
  } cases[] = {
      {"a short secret begins a longer one",
       {"aaaa", "aaaaSECRETTAIL-Zq7"},
       std::string(kPart + 4, 'a'),
       "SECRETTAIL-Zq7"},
      {"prefixes of each other", {"Zq7-abc", "Zq7-abcdefgh-long"}, repeat("Zq7-abc", kPart + 3), "defgh-long"},
      {"a short secret repeated across the cut", {"Xy9"}, repeat("Xy9", kPart + 2) + "Xy", "9Xy9"},
      {"three overlapping", {"Kw3Pj", "3PjX8", "X8mQ7-tail-long"}, repeat("Kw3PjX8", kPart), "mQ7-tail-long"},
      {"a secret whose first byte is its last", {pq + "p"}, repeat(pq, kPart), "p"},
      {"xyx", {"xyx"}, repeat("xy", kPart), "x"},
  };
  for (const auto& c : cases) {
    Masker m;
    for (const auto& s : c.secrets) (void)m.Add(s);
    std::size_t at = 0;
    const std::string shown = maskedInParts(m, c.text, c.rest, &at);
    EXPECT_GE(at, 1u) << c.name;
    EXPECT_EQ(shown.find_first_not_of("*|"), std::string::npos) << c.name << ": " << shown.substr(0, 80);
  }
}

// Random secrets over two or three letters and texts made of them: the
// parts at the cut, each masked alone with what the cut carried over, read
// as the text masked whole, however it goes on (with the rest of any
// secret, or anything else).
TEST(Masker, SafeCutHoldsForAnyContinuation) {
  std::mt19937 rng(33);
  auto pick = [&](const std::string& alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    const std::string alphabet = round % 2 ? "ab" : "abc";
    std::vector<std::string> secrets;
    for (int i = 1 + rng() % 3; i > 0; --i) {
      if (!secrets.empty() && rng() % 3 == 0) {
        secrets.push_back(secrets.back() + pick(alphabet, 1 + rng() % 4));  // one begins another
      } else {
        secrets.push_back(pick(alphabet, 1 + rng() % 6));
      }
    }
    std::string text;
    while (text.size() < 10 + rng() % 50)
      text += rng() % 3 ? secrets[rng() % secrets.size()] : pick(alphabet, 1 + rng() % 3);
    Masker m;
    for (const auto& s : secrets) (void)m.Add(s);
    const std::size_t cut = m.SafeCut(text);
    ASSERT_LE(cut, text.size());
    if (cut == 0) {
      // Nothing may go: the whole text begins a secret.
      EXPECT_TRUE(std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) { return s.starts_with(text); }))
          << text;
      continue;
    }
    std::vector<std::string> rests{"", pick(alphabet, 6)};
    for (const auto& s : secrets) {
      for (std::size_t k = 1; k < s.size(); ++k) rests.push_back(s.substr(k) + pick(alphabet, 2));
    }
    for (const auto& rest : rests) {
      ASSERT_EQ(squeezed(maskedInParts(m, text, rest)), squeezed(referenceReplace(secrets, text + rest)))
          << "round " << round << ": " << text << " + " << rest << " cut at " << cut;
    }
  }
}

// Masks of 64 KiB and more hide as the others do, alone, overlapping
// themselves and beside short ones, and keep a cut behind where they may
// begin.
TEST(Masker, LongMasks) {
  std::mt19937 rng(5);
  std::string random(100 << 10, ' ');
  for (char& c : random) c = static_cast<char>('a' + rng() % 26);
  const std::string big = random.substr(0, 70 << 10);
  const std::string periodic = [] {
    std::string p;
    while (p.size() < (80 << 10)) p += "ab";
    return p;
  }();
  Masker m;
  (void)m.Add("short-secret");
  (void)m.Add(big);
  (void)m.Add(periodic);
  EXPECT_EQ(m.Replace("x" + big + "y" + big.substr(0, 100) + big + "-short-secret"),
            "x***y" + big.substr(0, 100) + "***-***");
  EXPECT_EQ(m.Replace("<" + periodic + "ababab>"), "<***>");
  EXPECT_EQ(m.Replace(big.substr(1)), big.substr(1));
  // Copies that overlap a period at a time, and the next copy after a run
  // of them ends.
  EXPECT_EQ(m.Replace("<" + periodic + "abx" + periodic + "a" + periodic + ">"), "<***x***a***>");
  EXPECT_EQ(m.Replace(big + big.substr(0, 99) + big), "***" + big.substr(0, 99) + "***");
  // Cuts: behind the start of a long mask begun at the end, nothing of a
  // text that may wholly begin one, and the end of a text that holds one.
  const std::string plain(1 << 20, '.');
  EXPECT_EQ(m.SafeCut(plain + big.substr(0, 5000)), plain.size());
  EXPECT_EQ(m.SafeCut(periodic.substr(0, 60 << 10)), 0u);
  EXPECT_EQ(m.SafeCut(plain + big + "."), plain.size() + big.size() + 1);
}

// Secrets that end one another over a run of one byte: every byte ends
// every one of them. Only the result is checked; the time is in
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

// Masks added one at a time, each followed by masking, make parts; once
// masking with them has cost about what one part would take to build,
// they become one, and mask the same.
TEST(Masker, PartsBecomeOneOnceTheyCostMore) {
  std::mt19937 rng(12);
  std::vector<std::string> masks;
  Masker m;
  for (int i = 0; i < 300; ++i) {
    masks.push_back(randomText(rng, kAlnum, 8 + rng() % 16));
    (void)m.Add(masks.back());
    EXPECT_EQ(m.Replace(masks.back()), "***");
  }
  EXPECT_GT(MaskerTesting::Parts(m).size(), 1u);
  std::string line = randomText(rng, kAlnum + " ", 200) + masks[7] + " " + masks[250];
  const std::string want = BruteForceReplace(masks, line);
  for (int i = 0; i < 100000 && MaskerTesting::Parts(m).size() > 1; ++i) ASSERT_EQ(m.Replace(line), want);
  EXPECT_EQ(MaskerTesting::Parts(m).size(), 1u);
  EXPECT_EQ(m.Replace(line), want);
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

// Threads masking while one adds masks: a secret longer than the
// automaton's depth (whose periods the first copy found works out), in a
// run of copies too, while the parts are built again and become one.
TEST(Masker, MasksFromSeveralThreadsWhileAdding) {
  Masker m;
  const std::string base = "base-secret-of-the-job-base-secret-of-the-job";
  (void)m.Add(base);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, &base, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) (void)m.Add("later-" + std::to_string(i) + "-of-the-step");
        EXPECT_EQ(m.Replace("a " + base + " b"), "a *** b");
        EXPECT_EQ(m.Replace(base.substr(0, 23) + base + "!"), "***!");  // copies a period apart
        EXPECT_EQ(m.SafeCut("a base-sec"), 2u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Replace("later-199-of-the-step"), "***");
}

}  // namespace
}  // namespace vellicor::support::mask
