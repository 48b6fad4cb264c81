/*
 * Drives the YAML reader through a small sample record and checks the values, the error texts and
 * the packed form of a document. Text goes either through Unmarshal straight into records, or
 * through Parse into a node tree that DecodeDocument turns into records; Pack and Unpack carry
 * such a tree to bytes and back. The record takes part by way of a TypeName and a Decode overload
 * that lists its keys. Errors are mostly compared as whole messages, so both the wording and the
 * line counting are fixed here.
 */
#include "base/yaml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kirv::yaml {

// A small record in the manner of a rule file's, to drive the reader.
struct Entry {
  std::string name;
  std::vector<std::string> tags;
  // Optional, so that a missing or null value is not mistaken for false.
  std::optional<bool> on;
  int64_t count = 0;
  std::map<std::string, std::string> text;
  // A vector may be declared with its element type still incomplete, which lets a record hold
  // records of its own kind.
  std::vector<Entry> children;
  // Set through the third argument of Field. It tells a missing name from a null one, which both
  // leave name empty.
  Presence name_presence = Presence::kAbsent;
};

// The pointer serves to pick the overload and is not used. The word returned here shows up in
// errors, as "entry" or, for a list, "[]entry".
std::string TypeName(const Entry*) { return "entry"; }

// Ties each allowed key to the member it fills. A key not in this list is an error, so a new
// member needs its Field here before files may use it.
Status Decode(const Node& n, Entry* out) {
  return DecodeMapping(n, "entry",
                       {
                           Field("name", &out->name, &out->name_presence),
                           Field("tags", &out->tags),
                           Field("on", &out->on),
                           Field("count", &out->count),
                           Field("text", &out->text),
                           Field("children", &out->children),
                       });
}

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

Result<std::vector<Entry>> Read(std::string_view text) {
  std::vector<Entry> out;
  // Returns early with the error if reading fails. The Presence that Unmarshal reports is dropped
  // here; the test that needs it calls Unmarshal itself.
  KIRV_TRY(Unmarshal(text, &out));
  return out;
}

TEST(Yaml, DecodesARecordList) {
  auto r = Read(R"(# comment
- name: first
  tags: [a, "b c"]
  on: true
  count: -12
  text:
    en: English
    de: Deutsch
  children:
    - name: inner
      on: false
- name: 42
  tags:
    - x
)");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const Entry& a = (*r)[0];
  EXPECT_EQ(a.name, "first");
  EXPECT_THAT(a.tags, ElementsAre("a", "b c"));
  EXPECT_EQ(a.on, std::optional<bool>(true));
  EXPECT_EQ(a.count, -12);
  // std::map sorts by key, so "de" comes first although the text gives "en" first.
  EXPECT_THAT(a.text, ElementsAre(Pair("de", "Deutsch"), Pair("en", "English")));
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_EQ(a.children[0].on, std::optional<bool>(false));
  // Any scalar is text, as Go's decoder has it.
  EXPECT_EQ((*r)[1].name, "42");
  EXPECT_EQ((*r)[1].on, std::nullopt);
}

TEST(Yaml, NullIsToldApartFromAbsent) {
  // Three records: a name without a value, no name at all, and a name with a value.
  auto r = Read("- name:\n  on:\n- on: true\n- name: x\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].name_presence, Presence::kNull);
  EXPECT_EQ((*r)[0].name, "");
  EXPECT_EQ((*r)[0].on, std::nullopt);  // an empty value is null, not false
  EXPECT_EQ((*r)[1].name_presence, Presence::kAbsent);
  EXPECT_EQ((*r)[2].name_presence, Presence::kSet);
}

TEST(Yaml, NoDocumentIsAnEmptyResult) {
  const std::pair<std::string, Presence> cases[] = {
      {"", Presence::kAbsent},         {"# only a comment\n\n   # and another\n", Presence::kAbsent},
      {"---\n", Presence::kNull},      {"~\n", Presence::kNull},
      {"- name: x\n", Presence::kSet},
  };
  for (const auto& [text, want] : cases) {
    // Starts with one entry so that the outcomes differ: an absent document must leave the size at
    // 1, a null one must bring it to 0.
    std::vector<Entry> out{Entry{}};
    auto r = Unmarshal(text, &out);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << text;
    if (want == Presence::kAbsent) {
      EXPECT_EQ(out.size(), 1u) << "left alone: " << text;
    }
    if (want == Presence::kNull) {
      EXPECT_TRUE(out.empty()) << text;
    }
  }
}

TEST(Yaml, ByteOrderMarkIsAllowed) {
  // A hex escape takes in every hex digit that follows it. Here the dash ends \xBF; a letter from
  // a to f in its place would become part of the escape.
  auto r = Read("\xEF\xBB\xBF- name: a\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].name, "a");
}

TEST(Yaml, OnlyTheFirstDocumentIsRead) {
  // What follows the first document is broken YAML in two cases and holds an unknown key in
  // another, and none of it may raise an error. A leading marker, even with a space after it,
  // opens the first document and does not end an empty one.
  const std::string cases[] = {
      "- name: one\n---\n- name: two\n",
      "- name: one\n---\n{ this is [ not yaml\n",
      "- name: one\n...\n: : :\n",
      "--- \n- name: one\n--- \n- bad: key\n",
  };
  for (const std::string& text : cases) {
    auto r = Read(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << text;
    EXPECT_EQ((*r)[0].name, "one");
  }
}

TEST(Yaml, ErrorsNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      // Keys the record does not define.
      {"- name: a\n- name: b\n  size: 3\n", "yaml: line 3: field size not found in type entry"},
      {"- children:\n    - colour: red\n", "yaml: line 2: field colour not found in type entry"},
      // Keys given twice, at any depth.
      {"- name: a\n  name: b\n", "yaml: line 2: mapping key \"name\" already defined at line 1"},
      {"- text:\n    en: a\n    \"en\": b\n", "yaml: line 3: mapping key \"en\" already defined at line 2"},
      {"- name: a\n  tags: [x]\n  unused: {k: 1, k: 2}\n", "yaml: line 3: mapping key \"k\" already defined at line 3"},
      // Shapes that do not fit.
      {"- name: [a, b]\n", "yaml: line 1: cannot unmarshal !!seq into string"},
      {"- name:\n    k: v\n", "yaml: line 2: cannot unmarshal !!map into string"},
      {"- tags: x\n", "yaml: line 1: cannot unmarshal !!str `x` into []string"},
      {"- text: [a]\n", "yaml: line 1: cannot unmarshal !!seq into map[string]string"},
      {"name: x\n", "yaml: line 1: cannot unmarshal !!map into []entry"},
      {"- just text\n", "yaml: line 1: cannot unmarshal !!str `just text` into entry"},
      {"- children: [1]\n", "yaml: line 1: cannot unmarshal !!int `1` into entry"},
      // Only true and false are booleans.
      {"- on: yes\n", "yaml: line 1: cannot unmarshal !!str `yes` into bool"},
      {"- on: off\n", "yaml: line 1: cannot unmarshal !!str `off` into bool"},
      {"- on: True\n", "yaml: line 1: cannot unmarshal !!str `True` into bool"},
      {"- on: \"true\"\n", "yaml: line 1: cannot unmarshal !!str `true` into bool"},
      {"- on: 1\n", "yaml: line 1: cannot unmarshal !!int `1` into bool"},
      // Integers are plain whole numbers that fit.
      {"- count: \"12\"\n", "yaml: line 1: cannot unmarshal !!str `12` into int64"},
      {"- count: 1.5\n", "yaml: line 1: cannot unmarshal !!float `1.5` into int64"},
      {"- count: 9223372036854775808\n", "yaml: line 1: cannot unmarshal !!int `9223372...` into int64"},
      // Malformed YAML: the parser's words, with the line.
      {"- name: a\n  tags: [x, y\n", "yaml: line 3: end of sequence flow not found"},
      {"- name: a\n   on: b: c\n", "yaml: line 2: illegal map value"},
      {"- name: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      // Text YAML does not allow.
      {"- name: a\x01\n", "yaml: line 1: control characters are not allowed"},
      {"- name: a\n- name: \xff\n", "yaml: line 2: invalid UTF-8"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

TEST(Yaml, LongOrMultiLineValuesStayOnOneLineInErrors) {
  auto r = Read("- on: |\n    first line\n    second line\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: line 1: cannot unmarshal !!str `first l...` into bool");
  // The quoted key holds a real line break, and the message must show it as a backslash and an n.
  r = Read("- \"a\\nb\": 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: line 1: field a\\nb not found in type entry");
}

TEST(Yaml, IntegersInTheirForms) {
  // The minimum needs care: its magnitude, 2^63, is one more than int64_t can hold, so reading the
  // digits first and negating afterwards would overflow.
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"0x1F", 31},
      {"0o17", 15},
      {"!!int 5", 5},
  };
  for (const auto& [v, want] : cases) {
    auto r = Read("- count: " + v + "\n");
    ASSERT_TRUE(r) << v << ": " << r.error().Message();
    EXPECT_EQ((*r)[0].count, want) << v;
  }
}

TEST(Yaml, AliasesShareTheirAnchor) {
  auto r = Read("- name: &n shared\n  tags: &t [a, b]\n- name: *n\n  tags: *t\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[1].name, "shared");
  EXPECT_THAT((*r)[1].tags, ElementsAre("a", "b"));

  // An alias inside the node it names would never end.
  r = Read("- children: &c\n  - children: *c\n");
  // The anchor &c names the list and *c stands inside that list. The error gives the line of the
  // alias, 2, not the line of the anchor.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: line 2: an alias refers to a node that contains it");
}

TEST(Yaml, RunawayAliasingIsRefused) {
  // Each level doubles the last; twenty-five levels name tens of millions of
  // nodes in a few hundred bytes.
  std::string text = "a0: &a0 [x, x]\n";
  // Line i names the list before it twice, so a2 stands for four copies of a0 and a25 for 2^25, or
  // 33,554,432.
  for (int i = 1; i <= 25; i++) text += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  // Parse itself has to refuse this, before any decoding could walk the expanded tree.
  auto doc = Parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "yaml: document contains excessive aliasing");
}

TEST(Yaml, DeepNestingIsAnErrorNotACrash) {
  // A hundred thousand open brackets. A parser that called itself once per bracket without a limit
  // could run out of stack. The check below asks just for the line prefix and leaves the rest of
  // the wording free.
  std::string text(100000, '[');
  auto doc = Parse(text);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Message(), ::testing::StartsWith("yaml: line 1: "));
}

TEST(Yaml, NodesKeepTheirLines) {
  auto doc = Parse("# header\n\nkey:\n  - one\n  - two\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  const Node* root = doc->Root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Kind, NodeKind::kMapping);
  // A mapping keeps keys and values in turn in Items, so one pair makes two items: the key at 0
  // and its value at 1.
  ASSERT_EQ(root->Items.size(), 2u);
  EXPECT_EQ(root->Items[0]->Line, 3);
  const Node* list = root->Items[1];
  ASSERT_EQ(list->Kind, NodeKind::kSequence);
  EXPECT_EQ(list->Items[1]->Line, 5);
  EXPECT_EQ(list->Items[1]->Value, "two");
}

}  // namespace
}  // namespace kirv::yaml

namespace kirv::yaml {
namespace {

// Two node trees alike in every field, aliases followed.
void expectSameTree(const Node* a, const Node* b, const std::string& at) {
  // Either both are null or neither is; past the next line both can be read. An ASSERT in a helper
  // leaves just this call, so the caller goes on.
  ASSERT_EQ(a == nullptr, b == nullptr) << at;
  if (a == nullptr) return;
  EXPECT_EQ(a->Kind, b->Kind) << at;
  EXPECT_EQ(a->Line, b->Line) << at;
  EXPECT_EQ(a->Tag, b->Tag) << at;
  EXPECT_EQ(a->Value, b->Value) << at;
  // Equal sizes are required before the loop, which indexes both lists with the same i.
  ASSERT_EQ(a->Items.size(), b->Items.size()) << at;
  // The path grows with each level, as in root/0/1, so a failure says where the trees part. An
  // aliased node is compared once for each place that names it.
  for (size_t i = 0; i < a->Items.size(); i++) expectSameTree(a->Items[i], b->Items[i], at + "/" + std::to_string(i));
}

// The packed form reads back as the very tree parsed, shared aliases
// included, and decodes to the same records.
TEST(YamlPack, ReadsBackTheParsedTree) {
  // Covers the things packing could lose: quoted and plain scalars, a null, a hex number, and a
  // mapping shared through an anchor.
  const std::string text =
      "- name: a\n  tags: [x, \"y\", 'z']\n  on: true\n  count: 0x10\n  text: &t {en: hi, fr: ~}\n"
      "- name: b\n  text: *t\n  children:\n    - name: c\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().Message();
  const std::string packed = Pack(*doc);
  auto back = Unpack(packed);
  ASSERT_TRUE(back) << back.error().Message();
  expectSameTree(doc->Root(), back->Root(), "root");
  std::vector<Entry> fromText, fromPacked;
  ASSERT_TRUE(DecodeDocument(*doc, &fromText));
  ASSERT_TRUE(DecodeDocument(*back, &fromPacked));
  ASSERT_EQ(fromPacked.size(), 2u);
  // The second record's text comes from the alias *t, so this shows that the sharing survived.
  EXPECT_EQ(fromPacked[1].text, fromText[1].text);
  // The packed tree still holds 0x10 as text with its tag, and decoding turns it into 16.
  EXPECT_EQ(fromPacked[0].count, 16);

  // A document without content has no root, and the packed form must keep that apart from a null
  // node.
  auto empty = Parse("# nothing\n");
  ASSERT_TRUE(empty);
  const std::string packedEmpty = Pack(*empty);
  auto none = Unpack(packedEmpty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Root(), nullptr);
}

// Anything but a whole packed form is refused, never read past its end.
TEST(YamlPack, DamagedFormsAreRefused) {
  auto doc = Parse("a: [b, c]\n");
  ASSERT_TRUE(doc);
  const std::string good = Pack(*doc);
  // Works on a copy, so each case damages the good form in one place.
  auto patched = [&](size_t at, unsigned char byte) {
    std::string s = good;
    s[at] = static_cast<char>(byte);
    return s;
  };
  // The first node starts after the magic, the count and the root (16 bytes):
  // its kind, line, tag and value, then its item count.
  const struct {
    // The document has five nodes: the mapping, its key, the list and two items. Root 9 at byte 12
    // therefore points at none of them, and byte 16 is the kind of the first node. The cases "cut"
    // and "longer" are wrong by a single byte at the end.
    std::string name, form, error;
  } cases[] = {
      {"text", "a: [b, c]\n", "yaml: packed form: not packed"},
      {"cut", good.substr(0, good.size() - 1), "yaml: packed form: cut off"},
      {"longer", good + "x", "yaml: packed form: more after the last node"},
      {"root", patched(12, 9), "yaml: packed form: no such root"},
      {"kind", patched(16, 7), "yaml: packed form: a node out of range"},
  };
  for (const auto& c : cases) {
    auto got = Unpack(c.form);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kirv::yaml
