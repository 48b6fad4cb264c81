/*
 * Checks JSON in both directions: values written as compact, indented or streamed text, and text
 * read back into values and typed records. Expected output stands in tables byte for byte, so a
 * change of one escape, digit or space fails here. Streaming is held to the text of EncodeIndent
 * by streamAs, which drives Stream and Tree with the same calls. For decoding, DecodePlan parses
 * the text and passes the value to the Decode overloads, which read Plan and its items through an
 * ObjectReader and stop at the first error, whose message carries the field path.
 */
#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kirv::json {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Json, ScalarsAsGoWritesThem) {
  // The integer limits need both signed and unsigned storage: the largest uint64_t does not fit
  // int64_t, and passing either limit through a double would lose its last digits.
  const std::pair<Value, std::string> cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(int64_t{0}), "0"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      // Floats: shortest digits, plain notation from 1e-6 up to 1e21.
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(3.0), "3"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(-2.75), "-2.75"},
      {Value(123456789.125), "123456789.125"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e16), "10000000000000000"},
      {Value(1.2345678901234568e20), "123456789012345680000"},
      {Value(-9.5e17), "-950000000000000000"},
      {Value(0.00001), "0.00001"},
      {Value(2.5e-5), "0.000025"},
      {Value(1e-6), "0.000001"},
      {Value(0.000001234), "0.000001234"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(-2.5e-8), "-2.5e-8"},
      {Value(1.5e-10), "1.5e-10"},
      {Value(1e100), "1e+100"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      // Go refuses these; the encoder writes null rather than fail.
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(Encode(v), want);
    // A scalar has nothing to indent, so the two encoders may differ only by the final newline.
    EXPECT_EQ(EncodeIndent(v), want + "\n");
  }
}

TEST(Json, StringsAsGoEscapesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      // Everything else is written as it is, DEL and C1 controls included.
      {"\x7f\u009b\u00e9\u65e5\U0001F600\ufffd", "\"\x7f\u009b\u00e9\u65e5\U0001F600\ufffd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(Value(in)), want) << want;
}

TEST(Json, ContainersCompactAndIndented) {
  // The keys go in as b, a, c so that sorted output would fail: members must keep insertion order.
  // The key "<k>" shows that keys are escaped like string values.
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, Value::object({{"x", Value::array()}}), "s"});
  v["c"] = Value::object();
  v["<k>"] = Value::array({Value::array()});
  EXPECT_EQ(Encode(v), R"({"b":1,"a":[1,{"x":[]},"s"],"c":{},"\u003ck\u003e":[[]]})");
  // Empty containers stay on one line as [] or {} at whatever depth, while an array holding an
  // empty array is still broken over lines.
  EXPECT_EQ(EncodeIndent(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    },\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"\\u003ck\\u003e\": [\n"
            "    []\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(EncodeIndent(Value::object()), "{}\n");
  EXPECT_EQ(EncodeIndent(Value::array()), "[]\n");
  EXPECT_EQ(Encode(Value::array()), "[]");
}

// Streams v with containers opened by hand down to depth levels and whole
// values below them.
template <typename Sink>
void streamAs(Sink& s, const Value& v, int levels) {
  // A scalar is put whole even with levels left. With levels 1, {"a":[1]} becomes BeginObject, Key
  // a, Put [1], EndObject; with levels 0 it is a single Put.
  if (levels == 0 || !v.is_structured()) {
    s.Put(v);
    return;
  }
  if (v.is_object()) {
    s.BeginObject();
    for (const auto& [k, e] : v.items()) {
      // The key goes right before its value, which may itself be a container opened by hand.
      s.Key(k);
      streamAs(s, e, levels - 1);
    }
    s.EndObject();
  } else {
    s.BeginArray();
    for (const Value& e : v) streamAs(s, e, levels - 1);
    s.EndArray();
  }
}

TEST(Json, StreamWritesWhatEncodeIndentWritesAndTreeBuildsTheValue) {
  // Each item takes about 80 bytes when indented, so the document holding this list comes to some
  // 240,000 bytes, more than the 131,072 that bounds a single write in the next test. The & makes
  // escaping part of the long run too.
  Value big = Value::array();
  for (int i = 0; i < 3000; i++) big.push_back(Value::object({{"id", i}, {"path", "/a & b/" + std::to_string(i)}}));
  const Value docs[] = {
      Value::object(),
      Value::array(),
      Value(7),
      Value::object({{"b", 1},
                     {"a", Value::array({1, Value::object({{"x", Value::array()}}), "s"})},
                     {"c", Value::object()},
                     {"<k>", Value::array({Value::array()})}}),
      Value::object({{"items", Value::array()}, {"skipped", Value::array({Value::object()})}}),
      Value::object({{"schema_version", 1}, {"data", Value::object({{"result", Value::object({{"moved", big}})}})}}),
  };
  for (const Value& v : docs) {
    // Four levels are enough to open the root, data, result and the moved list of the last
    // document by hand, leaving its items to Put. Level 0 hands over the whole document at once.
    for (int levels = 0; levels <= 4; levels++) {
      StringWriter w;
      Stream s(w);
      streamAs(s, v, levels);
      // Finish comes before the text is compared, since output is written in pieces and the end of
      // it may still be pending.
      ASSERT_TRUE(s.Finish());
      EXPECT_EQ(w.str(), EncodeIndent(v)) << "levels " << levels;
      Tree t;
      streamAs(t, v, levels);
      // Comparing the encoded text makes the order of keys count as well as their values.
      EXPECT_EQ(EncodeIndent(t.Take()), EncodeIndent(v)) << "levels " << levels;
    }
  }
}

TEST(Json, StreamWritesInPiecesAndKeepsTheFirstError) {
  // Records the size of each write and can fail on a chosen one. The size is stored before the
  // check, so failAt counts from 1 and the failing write is recorded too; -1 matches no count.
  struct Counting final : Writer {
    std::vector<size_t> writes;
    int failAt = -1;
    Status Write(std::string_view s) override {
      writes.push_back(s.size());
      if (static_cast<int>(writes.size()) == failAt) return Fail(Error::New("disk full"));
      return {};
    }
  };
  // An item is over 200 bytes, so 2000 of them exceed 400,000 bytes and cannot pass in a few
  // writes under the limit checked below.
  Value item = Value::object({{"path", std::string(200, 'p')}});
  auto write = [&](Counting& w) {
    Stream s(w);
    s.BeginArray();
    for (int i = 0; i < 2000; i++) s.Put(item);
    s.EndArray();
    // The status of Finish is the only place where this helper sees a failed write; the loop goes
    // on putting items after it.
    return s.Finish();
  };
  Counting ok;
  ASSERT_TRUE(write(ok));
  EXPECT_GT(ok.writes.size(), 4u);
  // The last write is left out of the bound. Writing the condition as i + 1 < size also avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < ok.writes.size(); i++) EXPECT_LT(ok.writes[i], size_t{1} << 17);

  Counting bad;
  bad.failAt = 2;
  Status st = write(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // Exactly two writes means that nothing more reached the writer after the failure, although most
  // items were still to come.
  EXPECT_EQ(bad.writes.size(), 2u);
}

TEST(Json, ParseKeepsOrderAndNumbers) {
  // These texts are already in the encoder's own form, compact and with its escapes, so parsing
  // and encoding must return them unchanged. Both integer limits would come back altered if they
  // were read as doubles.
  const std::string texts[] = {
      R"({"z":1,"a":[true,null,"x"],"m":{}})",
      R"([-9223372036854775808,18446744073709551615,1.5,0.1,1e+21])",
      R"("\u003c\u2028")",
  };
  for (const std::string& text : texts) {
    auto v = Parse(" \n\t" + text + "\n");
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(Encode(*v), text);
  }
}

TEST(Json, ParseErrorsAreOneLowerCaseLine) {
  const std::string bad[] = {
      "", "{", "[1,]", "{} x", "tru", "{\"a\" 1}", "\"a\nb\"", "\"a\x1b[2Jb\"", "\"\xff\"", "1e999", "{'a': 1}",
  };
  for (const std::string& text : bad) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    const std::string& m = v.error().Message();
    EXPECT_THAT(m, StartsWith("json: ")) << m;
    // Some inputs hold a raw newline or escape byte; quoting them unchanged would break the
    // message into lines or send control codes to a terminal.
    EXPECT_EQ(m.find_first_of("\n\r\x1b"), std::string::npos) << m;
    EXPECT_THAT(m, Not(EndsWith(".")));
  }
  auto v = Parse("[1,\n tru]");
  ASSERT_FALSE(v.has_value());
  // Bytes count from 1 and the newline counts as one: in "[1,\n tru]" the t is byte 6 and the ]
  // that breaks the literal is byte 9.
  EXPECT_THAT(v.error().Message(), StartsWith("json: byte 9: syntax error"));
}

// A small format: a plan with a list of items, each with a list of tags and
// a grid of numbers.
struct Item {
  std::string path;
  int64_t size = 0;
  std::vector<std::string> tags;
  // The starting text is a marker: if it survives decoding, the field was not written.
  std::string requires_id = "unset";
  Presence requires_seen = Presence::kAbsent;
};

struct Plan {
  int64_t version = 0;
  double ratio = 0;
  bool dry = false;
  std::vector<Item> items;
  std::vector<std::vector<int64_t>> grid;
};

// Decodes one element of the items list; path arrives as "items[1]" or the like and prefixes field
// names in errors. KIRV_TRY returns on the first error, so out may be partly filled then.
Status Decode(const Value& v, const std::string& path, Item* out) {
  auto r = KIRV_TRY(ObjectReader::Open(v, path));
  KIRV_TRY(r.Required("path", &out->path));
  KIRV_TRY(r.Required("size", &out->size));
  KIRV_TRY(r.Optional("tags", &out->tags));
  out->requires_seen = KIRV_TRY(r.Optional("requires", &out->requires_id));
  // Done comes after all the fields have been asked for, as only then can a name nobody asked for
  // be reported as unknown.
  return r.Done();
}

Status Decode(const Value& v, const std::string& path, Plan* out) {
  auto r = KIRV_TRY(ObjectReader::Open(v, path));
  KIRV_TRY(r.Required("version", &out->version));
  KIRV_TRY(r.Optional("ratio", &out->ratio));
  KIRV_TRY(r.Optional("dry", &out->dry));
  KIRV_TRY(r.Required("items", &out->items));
  KIRV_TRY(r.Optional("grid", &out->grid));
  return r.Done();
}

Result<Plan> DecodePlan(std::string_view text) {
  Value v = KIRV_TRY(Parse(text));
  Plan p;
  // The empty path marks the root: its fields are named plainly, as "version", and an error about
  // the root itself says "value" instead of a field.
  KIRV_TRY(Decode(v, "", &p));
  return p;
}

TEST(JsonReader, DecodesNestedRecordsAndLists) {
  auto p = DecodePlan(R"({
    "version": 2, "ratio": 1, "dry": true,
    "items": [
      {"path": "/a", "size": 10, "tags": ["x", "y"], "requires": null},
      {"path": "/b", "size": 18446744073, "requires": "i1"},
      {"path": "/c", "size": -1, "tags": []}
    ],
    "grid": [[1, 2], [], [3]]
  })");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->version, 2);
  // The text has the integer 1; a double field accepts it, while an integer field refuses 1.5.
  EXPECT_EQ(p->ratio, 1.0);
  EXPECT_TRUE(p->dry);
  ASSERT_EQ(p->items.size(), 3u);
  EXPECT_EQ(p->items[0].path, "/a");
  EXPECT_EQ(p->items[0].size, 10);
  EXPECT_THAT(p->items[0].tags, ElementsAre("x", "y"));
  // Null and absent are told apart, and neither touches the field.
  EXPECT_EQ(p->items[0].requires_seen, Presence::kNull);
  EXPECT_EQ(p->items[0].requires_id, "unset");
  EXPECT_EQ(p->items[1].requires_seen, Presence::kSet);
  EXPECT_EQ(p->items[1].requires_id, "i1");
  // This size needs more than 32 bits, so a narrower step on the way would change it.
  EXPECT_EQ(p->items[1].size, 18446744073);
  EXPECT_EQ(p->items[2].requires_seen, Presence::kAbsent);
  EXPECT_EQ(p->items[2].requires_id, "unset");
  EXPECT_EQ(p->items[2].size, -1);
  EXPECT_THAT(p->grid, ElementsAre(ElementsAre(1, 2), ElementsAre(), ElementsAre(3)));
}

TEST(JsonReader, RefusesWithTheFieldPath) {
  // Whole messages are compared. Names match by case, so "Size" is unknown beside "size", and
  // 9223372036854775808 is one above the int64_t maximum and must be refused, not wrapped to a
  // negative number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": 1, "items": [], "colour": "red"})", R"(json: unknown field "colour")"},
      {R"({"version": 1, "items": [{"path": "/a", "size": 1}, {"path": "/b", "size": 1, "Size": 2}]})",
       R"(json: unknown field "items[1].Size")"},
      {"{\"version\": 1, \"items\": [], \"a\\nb\": 0}", R"(json: unknown field "a\nb")"},
      {R"({"version": 1, "items": [{"path": "/a", "size": 1}, {"path": "/b", "size": 1}, {"path": "/c", "size": 1},
          {"path": "/d", "size": "12"}]})",
       R"(json: cannot unmarshal string into field "items[3].size" of type int64)"},
      {R"({"version": 1, "items": [{"size": 1}]})", R"(json: missing field "items[0].path")"},
      {R"({"items": []})", R"(json: missing field "version")"},
      {R"({"version": null, "items": []})", R"(json: cannot unmarshal null into field "version" of type int64)"},
      {R"({"version": 1.5, "items": []})", R"(json: cannot unmarshal number 1.5 into field "version" of type int64)"},
      {R"({"version": 9223372036854775808, "items": []})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "version" of type int64)"},
      {R"({"version": 1, "dry": "yes", "items": []})",
       R"(json: cannot unmarshal string into field "dry" of type bool)"},
      {R"({"version": 1, "ratio": "1", "items": []})",
       R"(json: cannot unmarshal string into field "ratio" of type float64)"},
      {R"({"version": 1, "items": {}})", R"(json: cannot unmarshal object into field "items" of type array)"},
      {R"({"version": 1, "items": [[]]})", R"(json: cannot unmarshal array into field "items[0]" of type object)"},
      {R"({"version": 1, "items": [{"path": "/a", "size": 1, "tags": ["x", 2]}]})",
       R"(json: cannot unmarshal number 2 into field "items[0].tags[1]" of type string)"},
      {R"({"version": 1, "items": [], "grid": [[1], [true]]})",
       R"(json: cannot unmarshal bool into field "grid[1][0]" of type int64)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& [text, want] : cases) {
    auto p = DecodePlan(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().Message(), want);
  }
}

}  // namespace
}  // namespace kirv::json

namespace kirv::json {
namespace {

TEST(JsonMore, UnsignedAndFirstValue) {
  uint64_t u = 0;
  uint32_t m = 0;
  // The call is qualified because the Decode overloads for Item and Plan in this unnamed namespace
  // would hide the library's from ordinary lookup.
  EXPECT_TRUE(kirv::json::Decode(Value(18446744073709551615ULL), "dev", &u));
  EXPECT_EQ(u, 18446744073709551615ULL);
  EXPECT_FALSE(kirv::json::Decode(Value(-1), "dev", &u));
  EXPECT_TRUE(kirv::json::Decode(Value(33188), "mode", &m));
  EXPECT_EQ(m, 33188u);
  // 4294967296 is one above the uint32_t maximum; cut to 32 bits it would pass as 0.
  EXPECT_FALSE(kirv::json::Decode(Value(4294967296ULL), "mode", &m));
  // ParseFirst stops after one complete value, where Parse refuses text such as "{} x". Input with
  // only blanks gives the plain message "EOF", while a value that breaks off is an error.
  auto first = ParseFirst("{\"a\": 1} trailing garbage");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_EQ(ParseFirst("  \n").error().Message(), "EOF");
  EXPECT_FALSE(ParseFirst("{\"a\": "));
}

}  // namespace
}  // namespace kirv::json
