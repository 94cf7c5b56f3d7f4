/*
 * Tests of the YAML package: text goes through Parse into Node trees whose kinds, tags, styles and
 * positions are checked, then through ToValue, Emit and FromValue for conversions and round trips.
 * Other tests cover error messages and their Mark payload, the depth and alias limits on hostile
 * input, independence of copies after a replacement, Decoder messages, and many threads reading
 * one tree at once. Most tests use the parse helper, which yields the document's content rather
 * than the Document node.
 */
#include "support/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "support/yaml/decode.h"

namespace vellicor::support::yaml {
namespace {

using support::Value;

// Records a failure with the parser's message and returns the zero node on error, so later
// assertions fail rather than dereference an empty Result. On success Resolve() unwraps the
// Document to its content.
Node parse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? doc->Resolve() : Node();
}

TEST(YamlParse, TreeKeepsOrderStylesAndPositions) {
  Node m = parse("z: 1\na: 'q'\nm:\n  - \"x\"\n  - [p, {k: v}]\nlit: |\n  hi\n");
  ASSERT_EQ(m.kind(), Kind::Mapping);
  ASSERT_EQ(m.PairCount(), 4u);
  EXPECT_EQ(m.KeyAt(0).Value(), "z");
  EXPECT_EQ(m.KeyAt(1).Value(), "a");
  EXPECT_EQ(m.KeyAt(2).Value(), "m");
  EXPECT_EQ(m.ValueAt(1).style(), SingleQuotedStyle);
  const Node& seq = *m.Get("m");
  ASSERT_EQ(seq.kind(), Kind::Sequence);
  EXPECT_EQ(seq.Line(), 4);
  EXPECT_EQ(seq.Column(), 3);
  EXPECT_EQ(seq.Children()[0].style(), DoubleQuotedStyle);
  EXPECT_EQ(seq.Children()[1].style(), FlowStyle);
  EXPECT_EQ(seq.Children()[1].Children()[1].Get("k")->Value(), "v");
  EXPECT_EQ(m.Get("lit")->Value(), "hi\n");
  EXPECT_EQ(m.Get("lit")->style(), LiteralStyle);
  EXPECT_EQ(m.Get("nope"), nullptr);
}

TEST(YamlParse, CoreSchemaTagsAndValues) {
  struct Case {
    const char* text;
    std::string_view tag;
    Value value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each text is placed after "v: ", so plain, quoted and tagged forms all resolve as a mapping
  // value. "yes" and "on" stay !!str under the core schema, and twenty nines overflow an integer
  // and resolve to a float. "!!int '7'" shows that an explicit tag wins over quoting, and the bare
  // "!" tag gives !!str.
  const Case cases[] = {
      {"1", IntTag, Value(1)},
      {"-12", IntTag, Value(-12)},
      {"0x1F", IntTag, Value(31)},
      {"0o17", IntTag, Value(15)},
      {"1.5", FloatTag, Value(1.5)},
      {"1e3", FloatTag, Value(1000.0)},
      {".5", FloatTag, Value(0.5)},
      {"-.inf", FloatTag, Value(-inf)},
      {"99999999999999999999", FloatTag, Value(1e20)},
      {"true", BoolTag, Value(true)},
      {"False", BoolTag, Value(false)},
      {"~", NullTag, Value()},
      {"null", NullTag, Value()},
      {"", NullTag, Value()},
      {"'1'", StrTag, Value("1")},
      {"\"true\"", StrTag, Value("true")},
      {"yes", StrTag, Value("yes")},
      {"on", StrTag, Value("on")},
      {"0x", StrTag, Value("0x")},
      {"1.2.3", StrTag, Value("1.2.3")},
      {"!!str 1", StrTag, Value("1")},
      {"!!int '7'", IntTag, Value(7)},
      {"! 1", StrTag, Value("1")},
  };
  for (const auto& c : cases) {
    Node n = parse(std::string("v: ") + c.text).Get("v")->Resolve();
    EXPECT_EQ(n.Tag(), c.tag) << c.text;
    auto v = ToValue(n);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN is checked apart from the table because NaN never compares equal to itself.
  auto nan = ToValue(parse("v: .nan").Get("v")->Resolve());
  ASSERT_TRUE(nan && nan->IsFloat());
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

TEST(YamlParse, ToValueOfCollections) {
  // The alias f converts to the same object as its anchored target d.
  auto v = ToValue(parse("a: [1, '1', x]\nb: {c: ~}\nd: &x {e: 1}\nf: *x\n"));
  ASSERT_TRUE(v.has_value());
  Value want(Value::Object{{"a", Value(Value::Array{1, "1", "x"})},
                           {"b", Value(Value::Object{{"c", Value()}})},
                           {"d", Value(Value::Object{{"e", 1}})},
                           {"f", Value(Value::Object{{"e", 1}})}});
  EXPECT_EQ(*v, want);
  auto bad = ToValue(parse("a: 1\nb:\n  !!int x: 2\n").Get("b")->Resolve().KeyAt(0), "f.yml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "f.yml: line 3, column 3: cannot decode !!int `x`");
}

TEST(YamlParse, ErrorsCarryFileAndLine) {
  struct Case {
    const char* text;
    const char* want;  // start of the message
  };
  // Only the start of each message is compared. In "&x [*x]" the alias stands inside the node its
  // anchor is still defining, and the parser reports it as an unknown anchor.
  const Case cases[] = {
      {"a: b\nc: [1, 2\n", "ci.yml: line 3, column 1: did not find expected ',' or ']'"},
      {"a:\n  b: 1\n c: 2\n", "ci.yml: line 3, column 2: did not find expected key"},
      {"a: *nope\n", "ci.yml: line 1, column 4: unknown anchor 'nope' referenced"},
      {"a: &x [*x]\n", "ci.yml: line 1, column 8: unknown anchor 'x' referenced"},
      {"a: \"\\q\"\n", "ci.yml: line 1, column 5: found unknown escape character"},
      {"a: \xff\n", "ci.yml: line 1, column 4: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text, {.file = "ci.yml"});
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_TRUE(doc.error().Message().starts_with(c.want)) << doc.error().Message();
    EXPECT_TRUE(Is(doc.error(), SyntaxError));
    ASSERT_NE(As<Mark>(doc.error()), nullptr);
    EXPECT_EQ(As<Mark>(doc.error())->file, "ci.yml");
  }
}

TEST(YamlParse, EmptyInputIsEndOfInput) {
  // Empty text, a lone comment and blank space all hold no document and give EndOfInput with the
  // text "EOF".
  for (const char* text : {"", "# only a comment\n", "   \n"}) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(Is(doc.error(), EndOfInput));
    EXPECT_EQ(doc.error().Message(), "EOF");
  }
  auto docs = ParseAll("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->size(), 2u);
  // Only the first document is read: a broken second one does not matter.
  EXPECT_TRUE(Parse("a: 1\n---\n[\n").has_value());
}

TEST(YamlParse, HostileInputFailsQuickly) {
  // Ten levels, each a sequence of ten aliases of the level before, so a9 reaches about 10^10
  // scalars. That is far beyond aliasBudget (1,000,000) plus aliasRatio times the roughly hundred
  // nodes written.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string p = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int j = 0; j < 9; ++j) laughs += ", " + p;
    laughs += "]\n";
  }
  auto doc = Parse(laughs);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("excessive aliasing"), std::string::npos);

  // Three inputs nest past maxDepth 512: 100000 open brackets, 100000 open braces, and 2000 block
  // entries each indented one space more than the last.
  for (const std::string& deep : {std::string(100000, '['), std::string(100000, '{'), [] {
                                    std::string s;
                                    for (int i = 0; i < 2000; ++i) s += std::string(i, ' ') + "- \n";
                                    return s;
                                  }()}) {
    auto d = Parse(deep);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().Message().find("nests deeper than 512 levels"), std::string::npos) << d.error().Message();
  }
  // Moderate reuse of anchors is fine.
  EXPECT_TRUE(Parse("s: &s [a, b]\nx: [*s, *s, *s, *s]\n").has_value());
}

TEST(YamlEmit, RoundTripsAndQuotesTexts) {
  const char* text =
      "name: ci\non:\n  push:\n    branches: [main]\njobs:\n  b:\n    n: 1\n    s: '1'\n    t: \"true\"\n"
      "    e: ''\n    z: ~\n    multi: |\n      line 1\n      line 2\n    anchored: &k {a: 1}\n    again: *k\n"
      "    tagged: !!str 12\n    custom: !thing x\n";
  Node doc = parse(text);
  auto out = Emit(doc);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Equal ignores styles and positions, so re-parsing the output checks content only. The find
  // confirms the alias is written back as an alias, not expanded.
  Node back = parse(*out);
  EXPECT_TRUE(Equal(doc, back)) << *out;
  EXPECT_NE(out->find("again: *k"), std::string::npos) << *out;

  // The text "1" must be quoted on output to stay !!str, and the float 2.0 gets "!!float" because
  // a plain "2" would resolve to !!int. The nested sequence is written without indent under its
  // key.
  Node built = Node::Mapping({Node::String("a"), Node::String("1"), Node::String("b"), FromValue(Value(2.0)),
                              Node::String("c"), FromValue(Value(Value::Array{1, "x", Value()}))});
  auto s = Emit(built);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "a: \"1\"\nb: !!float 2\nc:\n- 1\n- x\n- null\n");
  auto v = ToValue(parse(*s));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Value::Object{{"a", "1"}, {"b", 2.0}, {"c", Value(Value::Array{1, "x", Value()})}}));
  EXPECT_FALSE(Emit(Node()).has_value());

  // The expected text shows that a field with an empty JSON key is written under its field name.
  auto rec = Emit(FromValue(Value(Value::Record{"T", {{"Zeta", "z", 1}, {"Outputs", "", Value::Object{{"a", "x"}}}}})));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, "z: 1\nOutputs:\n  a: x\n");
}

TEST(YamlNode, CopiesAreIndependent) {
  Node m = parse("a: [1, 2]\n");
  // The copy shares m's data until SetChildren makes new data, so m still holds its sequence.
  Node copy = m;
  std::vector<Node> kids = copy.Children();
  kids[1] = Node::String("replaced");
  copy.SetChildren(std::move(kids));
  EXPECT_EQ(m.Get("a")->kind(), Kind::Sequence);
  EXPECT_EQ(copy.Get("a")->Value(), "replaced");
  Node zero;
  // A zero node accepts a replacement of its value.
  zero.SetValue("success()");
  EXPECT_EQ(zero.Value(), "success()");
  EXPECT_EQ(m.String(), "{a: [1, 2]}");
  // Flow text quotes a string that contains ": " so it does not read as a mapping.
  EXPECT_EQ(Node::String("a: b").String(), "\"a: b\"");
}

TEST(YamlDecoder, MismatchAndDuplicateKeysNamePosition) {
  Decoder d("w.yml");
  Node m = parse("a: x\nb:\n  k: v\na: y\n");
  std::string s;
  Error e = d.Text(*m.Get("b"), s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "w.yml: line 3, column 3: cannot unmarshal !!map into string");
  e = d.Fields(m, "record", [](std::string_view, const Node&) { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "w.yml: line 4, column 1: mapping key \"a\" already defined at line 1");

  struct BoolCase {
    const char* text;
    bool ok;
    bool want;
  };
  // As these cases expect, a plain "yes" decodes as true, while a quoted 'yes' and the integer 2
  // are refused. A quoted 'false' is still accepted.
  for (const BoolCase& c : {BoolCase{"true", true, true}, BoolCase{"'false'", true, false}, BoolCase{"yes", true, true},
                            BoolCase{"'yes'", false, false}, BoolCase{"2", false, false}}) {
    // The starting value is the opposite of the expected one, so a successful decode must actually
    // write it.
    bool b = !c.want;
    Error err = d.Bool(*parse(std::string("v: ") + c.text).Get("v"), b);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.want) << c.text;
    }
  }
}

TEST(YamlNode, ManyReadersAtOnce) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "k" + std::to_string(i) + ": {a: [1, 2, '3'], b: &x" + std::to_string(i) + " z, c: *x" + std::to_string(i) +
            "}\n";
  // 200 mappings, each with its own anchor and alias, so every reader also resolves aliases.
  Node doc = parse(text);
  auto want = ToValue(doc);
  ASSERT_TRUE(want.has_value());
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so their reads overlap. Each thread writes only
  // its own slot of ok, so the counts need no lock.
  std::latch start(kThreads);
  std::vector<int> ok(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        Node mine = doc;  // copies share data
        auto v = ToValue(mine);
        auto out = Emit(mine);
        if (v && *v == *want && out) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 20);
}

}  // namespace
}  // namespace vellicor::support::yaml
