/*
 * Table tests for the text helpers: each case table runs through the function under test in a
 * loop, with SCOPED_TRACE or a streamed message naming the failing case. Expected bytes are
 * spelled as hex escapes, split into adjacent literals wherever a letter follows an escape, since
 * a C++ hex escape would otherwise absorb that letter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/text/ascii.h"
#include "support/text/hex.h"
#include "support/text/json.h"
#include "support/text/path.h"
#include "support/text/percent.h"
#include "support/text/quote.h"
#include "support/text/unicode.h"
#include "support/text/utf8.h"

namespace vellicor::support::text {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool valid;
  // Read only for valid cases; invalid ones expect RuneError.
  char32_t rune;  // when valid
  std::size_t size;
};

TEST(TextDecodeRune, Table) {
  // Valid rows sit on the edges of each length and around the surrogate gap. Invalid rows hit each
  // check in DecodeRune: the C0, C1 and F5+ leads, the raised second-byte floor after E0 and F0,
  // the lowered ceiling after ED and F4, truncation, a lone continuation and a bad one.
  const DecodeCase cases[] = {
      {"ascii", "A", true, 'A', 1},
      {"nul", std::string("\0", 1), true, 0, 1},
      {"two bytes", "\xC3\xA9", true, 0xE9, 2},
      {"lowest two bytes", "\xC2\x80", true, 0x80, 2},
      {"three bytes", "\xE2\x82\xAC", true, 0x20AC, 3},
      {"below surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
      {"above surrogates", "\xEE\x80\x80", true, 0xE000, 3},
      {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"overlong nul", "\xC0\x80", false, 0, 1},
      {"overlong two bytes", "\xC1\xBF", false, 0, 1},
      {"overlong three bytes", "\xE0\x80\x80", false, 0, 1},
      {"overlong three bytes top", "\xE0\x9F\xBF", false, 0, 1},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, 0, 1},
      {"overlong four bytes top", "\xF0\x8F\xBF\xBF", false, 0, 1},
      {"first surrogate", "\xED\xA0\x80", false, 0, 1},
      {"last surrogate", "\xED\xBF\xBF", false, 0, 1},
      {"truncated two", "\xC3", false, 0, 1},
      {"truncated three", "\xE2\x82", false, 0, 1},
      {"truncated four", "\xF0\x9F\x98", false, 0, 1},
      {"lone continuation", "\x80", false, 0, 1},
      {"bad continuation", "\xE2\x28\xA1", false, 0, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0, 1},
      {"lead F5", "\xF5\x80\x80\x80", false, 0, 1},
      {"lead FF", "\xFF", false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.valid, c.valid);
    // Every invalid case expects size 1, so a caller resumes at the next byte.
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.value, c.valid ? c.rune : RuneError);
    EXPECT_EQ(ValidUTF8(c.bytes), c.valid);
    // Embedding the bytes between ASCII text checks that ValidUTF8 agrees with DecodeRune
    // mid-text, not only at the start.
    EXPECT_EQ(ValidUTF8("ok " + c.bytes + " ok"), c.valid);
  }
}

TEST(TextDecodeRune, AtAnOffset) {
  // The character starts at index 1, after an ASCII letter.
  std::string s = "a\xE2\x82\xAC";
  Rune r = DecodeRune(s, 1);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, 0x20ACu);
  EXPECT_EQ(r.size, 3u);
}

TEST(TextAppendRune, RoundTripsAndReplacesWhatUTF8CannotHold) {
  // These are the first and last values of the one- to four-byte lengths, so every branch of
  // AppendRune is round-tripped.
  for (char32_t r : {char32_t(0x41), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF), char32_t(0x10000), MaxRune}) {
    std::string out;
    AppendRune(out, r);
    Rune back = DecodeRune(out);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.size, out.size());
  }
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  // A surrogate and a value past MaxRune each become the three replacement bytes.
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextToValidUTF8, ReplacesEachRunOnce) {
  // Each run collapses to one mark: the two bytes after a, the two after b and the truncated pair
  // at the end.
  EXPECT_EQ(ToValidUTF8("a\xC0\x80"
                        "b\xFF\xFE"
                        "c\xE2\x82",
                        "?"),
            "a?b?c?");
  EXPECT_EQ(ToValidUTF8("caf\xC3\xA9", "?"), "caf\xC3\xA9");
  // Three: a, one two-byte character, and an invalid byte counted alone.
  EXPECT_EQ(RuneCount("a\xC3\xA9\xFF"), 3u);
}

TEST(TextToValidUTF8, ReplacesEachInvalidRunByOneMark) {
  // The surrogate row gives one "?": ED's second byte fails, and the two bytes after it are lone
  // continuations in the same run. In the last row z breaks the run, giving two marks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},        {"h\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x90\xb3", "h\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x90\xb3"},
      {"a\xff\xfe b", "a? b"},   {"\xc3", "?"},  // cut short at the end
      {"\xc0\xaf", "?"},                         // overlong
      {"\xed\xa0\x80x", "?x"},                   // surrogate
      {"\xf4\x90\x80\x80", "?"},                 // beyond U+10FFFF
      {"\x80z\x80", "?z?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToValidUTF8(in, "?"), want);
}

struct JSONCase {
  const char* name;
  std::string in;
  std::string shortForm;
  std::string unicodeForm;
};

TEST(TextAppendJSONString, GoldenBytes) {
  const JSONCase cases[] = {
      {"plain", "hello", R"("hello")", R"("hello")"},
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls", std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html characters", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")", R"("\u003ca href=x\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"utf-8 kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xC0\x80\xED\xA0\x80", R"("a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")",
       R"("a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "x\xE2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // QuoteJSON without a mode must match the Short form.
    EXPECT_EQ(QuoteJSON(c.in), c.shortForm);
    EXPECT_EQ(QuoteJSON(c.in, JSONControl::Unicode), c.unicodeForm);
    // Starting from "[" checks that AppendJSONString appends after existing content and leaves it
    // intact.
    std::string appended = "[";
    AppendJSONString(appended, c.in);
    EXPECT_EQ(appended, "[" + c.shortForm);
  }
}

TEST(TextCleanPath, Table) {
  // "../../x/.." keeps both leading ".." because nothing real precedes them, while x is popped;
  // "/a/b/../../.." stops at the root.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"../../x/..", "../.."},
      {"a/b/c/", "a/b/c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("a", "b/../c"), "a/c");
  EXPECT_EQ(JoinPath("", ""), "");
  // A single non-empty side is still cleaned, dropping the trailing slash.
  EXPECT_EQ(JoinPath("", "x/"), "x");
  EXPECT_EQ(JoinPath("/a/", ""), "/a");
}

TEST(TextDirPath, Table) {
  // DirPath cuts after the last slash and then cleans: "a//b" gives "a//" then "a", and "a/../b/c"
  // gives "a/../b/" then "b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"b", "."},         {"/", "/"},    {"/a", "/"},    {"/a/b", "/a"},
      {"a/b/", "a/b"}, {"/a/b/.", "/a/b"}, {"a//b", "a"}, {"../x", ".."}, {"a/../b/c", "b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(DirPath(in), want) << in;
}

TEST(TextPathWithin, Table) {
  struct Case {
    const char* base;
    const char* path;
    bool within;
  };
  // The "/rx" row fails because the prefix tested is "/r/"; the last row cleans to "/r/a/b" before
  // comparing.
  const Case cases[] = {
      {"/r", "/r", true},       {"/r/", "/r/a/../b", true},
      {"/r", "/rx", false},     {"/r", "/r/../x", false},
      {"/", "/anything", true}, {".", "a/b", true},
      {".", "..", false},       {".", "../a", false},
      {".", "/a", false},       {"/r/a", "/r/a/../../r/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.base, c.path), c.within) << c.base << " " << c.path;
}

TEST(TextPathBelow, Table) {
  struct Case {
    const char* base;
    const char* path;
    bool below;
  };
  // An empty path cleans to ".", which equals base ".", so it is not below it.
  const Case cases[] = {
      {"/r", "/r", false}, {"/r/", "/r/a/..", false}, {"/r", "/r/a", true}, {"/r", "/rx", false},
      {"/", "/", false},   {"/", "/a", true},         {".", ".", false},    {".", "", false},
      {".", "a", true},    {".", "../a", false},      {".", "/a", false},   {"a/b", "a/b/c/../d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathBelow(c.base, c.path), c.below) << c.base << " " << c.path;
}

TEST(TextASCII, FoldsOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("HeLLo-\xC3\x89"), "hello-\xC3\x89");
  EXPECT_EQ(ToUpperASCII("abc-z\xC3\xA9"), "ABC-Z\xC3\xA9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  // The two strings differ only in bit 0x20 of a non-ASCII byte, which ASCII folding must not
  // treat as case.
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));
  // '@' and '`' also differ by 32 but are not letters.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_TRUE(HasPrefixFoldASCII("Bearer xyz", "bearer "));
  EXPECT_FALSE(HasPrefixFoldASCII("Bear", "bearer"));
}

TEST(TextPercentEscape, Table) {
  struct Case {
    std::string in;
    const char* keep;
    const char* want;
  };
  // '.' is neither letter nor digit, so it is escaped unless kept, and "%" itself escapes to %25.
  // Inputs holding a NUL use the length constructor so the byte is not lost at the end of a C
  // string.
  const Case cases[] = {
      {"", "", ""},
      {"aZ09", "", "aZ09"},
      {"a b", "", "a%20b"},
      {"a/b.c", "/", "a/b%2Ec"},
      {"%", "", "%25"},
      {std::string("\x00\x7F\xFF", 3), "", "%00%7F%FF"},
      {"\xC3\xA9", "", "%C3%A9"},
      {std::string("a\0b", 3), "-", "a%00b"},
      {"x@y:1", "@:", "x@y:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEscape(c.in, c.keep), c.want) << c.in;
}

TEST(TextHex, EncodesAndReads) {
  // The length argument keeps the leading NUL.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(HexEncode("\xAB", HexCase::Upper), "AB");
  std::string out;
  AppendHex(out, 0x2028, 4);
  AppendHex(out, 0x1F600, 8, HexCase::Upper);
  // 0x2028 gives "2028", then 0x1F600 padded to eight upper-case digits appends "0001F600".
  EXPECT_EQ(out, "20280001F600");
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
}

TEST(TextToLowerRune, Table) {
  // Rows expecting the input back (0xD7, 0x0101, 0x4E00, MaxRune) check characters without a
  // different lower-case form. Some mappings change the UTF-8 length, as 0x212A to 'k' does.
  const std::pair<char32_t, char32_t> cases[] = {
      {'A', 'a'},         {'z', 'z'},         {0xC0, 0xE0},     {0xD7, 0xD7},     {0x130, 'i'},
      {0x178, 0xFF},      {0x187, 0x188},     {0x189, 0x256},   {0x1C4, 0x1C6},   {0x1C5, 0x1C6},
      {0x391, 0x3B1},     {0x3A3, 0x3C3},     {0x3C3, 0x3C3},   {0x410, 0x430},   {0x10A0, 0x2D00},
      {0x13A0, 0xAB70},   {0x1E9E, 0xDF},     {0x212A, 'k'},    {0x2126, 0x3C9},  {0xFF21, 0xFF41},
      {0x10400, 0x10428}, {0x1E900, 0x1E922}, {0x0101, 0x0101}, {0x4E00, 0x4E00}, {MaxRune, MaxRune},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ToLowerRune(in), want) << std::hex << static_cast<unsigned>(in);
}

TEST(TextToLower, WholeTexts) {
  EXPECT_EQ(ToLower("\xC6\x87X"), "\xC6\x88x");  // U+0187
  EXPECT_EQ(ToLower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  // The invalid byte survives while the letters around it are lowered.
  EXPECT_EQ(ToLower("A\xFF"
                    "B"),
            "a\xFF"
            "b");
  EXPECT_TRUE(EqualFold("\xC6\x87", "\xC6\x88"));
  EXPECT_TRUE(EqualFold("Stra\xC3\x9F"
                        "E",
                        "stra\xC3\x9F"
                        "e"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  // An invalid byte matches only the identical byte.
  EXPECT_TRUE(EqualFold("a\xFF", "A\xFF"));
  EXPECT_FALSE(EqualFold("a\xFF", "a\xFE"));
  // DecodeRune reports RuneError for both, but one is valid and one is not, so they differ.
  EXPECT_FALSE(EqualFold("\xEF\xBF\xBD", "\xFF"));
}

TEST(TextIsPrint, FollowsGoUnicodeIsPrint) {
  // Apart from the ASCII space no space prints: 0xA0, 0x1680, 0x2000, 0x200A, 0x202F and 0x3000
  // all expect false.
  const std::pair<char32_t, bool> cases[] = {
      {' ', true},     {'~', true},      {0x1F, false},     {0x7F, false},   {0x85, false},   {0xA0, false},
      {0xA1, true},    {0xAD, false},    {0xE9, true},      {0x300, true},   {0x1680, false}, {0x2000, false},
      {0x200A, false}, {0x200B, false},  {0x2028, false},   {0x202F, false}, {0x3000, false}, {0x3001, true},
      {0x4E00, true},  {0xD800, false},  {0xE000, false},   {0xFEFF, false}, {0xFFFD, true},  {0xFFFE, false},
      {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false}, {0x0378, false},
  };
  for (auto [r, want] : cases) EXPECT_EQ(IsPrint(r), want) << std::hex << static_cast<unsigned>(r);
}

TEST(TextAppendEscapedRune, Table) {
  struct Case {
    char32_t r;
    char quote;
    bool asciiOnly;
    std::string want;
  };
  const Case cases[] = {
      {'a', '"', false, "a"},
      {'"', '"', false, "\\\""},
      {'"', '\'', false, "\""},
      {'\'', '\'', false, "\\'"},
      {'\\', '"', false, "\\\\"},
      {'\n', '"', false, "\\n"},
      {'\v', '"', false, "\\v"},
      {0x01, '"', false, "\\x01"},
      {0x7F, '"', false, "\\x7f"},
      {0xE9, '"', false, "\xC3\xA9"},
      {0xE9, '"', true, "\\u00e9"},
      {0xA0, '"', false, "\\u00a0"},
      {0x2000, '"', false, "\\u2000"},
      {0x3000, '"', false, "\\u3000"},
      {0x1F600, '"', true, "\\U0001f600"},
      {0xE0001, '"', false, "\\U000e0001"},
      {0xD800, '"', false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscapedRune(out, c.r, c.quote, c.asciiOnly);
    EXPECT_EQ(out, c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

}  // namespace
}  // namespace vellicor::support::text
