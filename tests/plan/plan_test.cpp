#include "plan/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::plan {
namespace {

Plan sample() {
  Plan p;
  p.Kind = "clean";
  p.CreatedAt = FromUnixNano(1'778'248'987'250'000'000);  // a fraction of .25 s
  p.Home = "/Users/ann";
  Item a;
  a.ID = "0001";
  a.Source = "xcode.derived-data";
  a.Path = "/Users/ann/Library/Developer/Xcode/DerivedData/A&B";
  a.Bytes = 4096;
  a.Risk = rules::kModerate;
  a.Regenerates = true;
  a.Explain = "Xcode build output <fast>";
  a.Action = rules::kQuarantine;
  a.ProtectIf = {rules::Condition{"Xcode", ""}, rules::Condition{"", "3d"}};
  a.Identity = {16777220, 1234, 040755, 128, 1'778'000'000'000'000'001};
  a.Selected = true;
  Item b;
  b.ID = "0002";
  b.Source = "dupes";
  b.Path = "/Users/ann/Downloads/x (1).pdf";
  b.Risk = rules::kRisky;
  b.Action = rules::kQuarantine;
  b.KeepCopy = plan::KeepCopy{"/Users/ann/Downloads/x.pdf", {1, 2, 0100644, 10, 20}};
  b.CloneFrom = "/Users/ann/Downloads/x.pdf";
  b.Requires = "0001";
  b.Command = {"go", "clean", "-cache"};
  p.Items = {a, b};
  p.Skipped = {Skip{"/Users/ann/Library/Keychains", "rule", plan::kProtected, "protected:keychains"},
               Skip{"/x", "r", plan::kDuplicate, ""}};
  return p;
}

TEST(Plan, WriteShapeAndRoundTrip) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  StringWriter w;
  ASSERT_TRUE(Write(w, sample()));
  const std::string& s = w.str();
  EXPECT_EQ(
      s.rfind("{\n  \"schema_version\": 1,\n  \"kind\": \"clean\",\n  \"created_at\": \"2026-05-08T14:03:07.25Z\",\n",
              0),
      0u)
      << s;
  EXPECT_NE(s.find("DerivedData/A\\u0026B"), std::string::npos);
  EXPECT_NE(s.find("\"explain\": \"Xcode build output \\u003cfast\\u003e\""), std::string::npos);
  EXPECT_NE(s.find("\"protect_if\": [\n        {\n          \"process_running\": \"Xcode\"\n        },\n        {\n"
                   "          \"modified_within\": \"3d\"\n        }\n      ],"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.back(), '\n');
  auto back = Read(s);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Items.size(), 2u);
  EXPECT_EQ(back->Items[0].Path, sample().Items[0].Path);
  EXPECT_EQ(back->Items[0].Identity, sample().Items[0].Identity);
  EXPECT_EQ(back->Items[0].ProtectIf.size(), 2u);
  EXPECT_EQ(back->Items[0].ProtectIf[1].ModifiedWithin, "3d");
  EXPECT_EQ(back->Items[1].KeepCopy->Identity.Mode, 0100644u);
  EXPECT_EQ(back->Items[1].Requires, "0001");
  EXPECT_EQ(back->CreatedAt, sample().CreatedAt);
  StringWriter again;
  ASSERT_TRUE(Write(again, *back));
  EXPECT_EQ(again.str(), s);
}

// Risk, action and skip reason are read as named values; a word outside
// each set is kept as it was read, equals no known value, and is written
// back unchanged.
TEST(Plan, WordsOutsideTheSetsAreKeptAsRead) {
  Plan p = sample();
  p.Items[0].Risk = rules::Risk::Parse("extreme");
  p.Items[0].Action = rules::Action::Parse("shred");
  p.Skipped[0].Reason = SkipReason::Parse("too_new");
  StringWriter w;
  ASSERT_TRUE(Write(w, p));
  EXPECT_NE(w.str().find("\"risk\": \"extreme\""), std::string::npos) << w.str();
  auto back = Read(w.str());
  ASSERT_TRUE(back) << back.error().Message();
  const Item& it = back->Items[0];
  EXPECT_EQ(it.Risk.Text(), "extreme");
  EXPECT_FALSE(it.Risk.Known());
  EXPECT_NE(it.Risk, rules::kSafe);
  EXPECT_EQ(rules::RiskRank(it.Risk), 3);
  EXPECT_EQ(it.Action.Text(), "shred");
  EXPECT_NE(it.Action, rules::kQuarantine);
  EXPECT_NE(it.Action, rules::kOfficialCommand);
  EXPECT_EQ(back->Skipped[0].Reason.Text(), "too_new");
  EXPECT_EQ(back->Items[1].Risk, rules::kRisky);
  EXPECT_EQ(back->Skipped[1].Reason, kDuplicate);
  StringWriter again;
  ASSERT_TRUE(Write(again, *back));
  EXPECT_EQ(again.str(), w.str());

  // A risk that is not text is the reader's type error, as for any text field.
  std::string bad = w.str();
  bad.replace(bad.find("\"extreme\""), 9, "7");
  auto refused = Read(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("risk"), std::string::npos) << refused.error().Message();
}

TEST(Plan, ItemCopiesOwnTheirRareFields) {
  const Plan p = sample();
  Item copy = p.Items[1];
  copy.Command.edit()[0] = "rm";
  copy.KeepCopy->Path = "/elsewhere";
  copy.CloneFrom = "";
  copy.Requires = "0009";
  const Item& orig = p.Items[1];
  EXPECT_EQ(orig.Command, (std::vector<std::string>{"go", "clean", "-cache"}));
  EXPECT_EQ(orig.KeepCopy->Path, "/Users/ann/Downloads/x.pdf");
  EXPECT_EQ(orig.CloneFrom, "/Users/ann/Downloads/x.pdf");
  EXPECT_EQ(orig.Requires, "0001");
  EXPECT_TRUE(copy.CloneFrom.empty());

  // Assigning over an item replaces its fields with copies of the other's,
  // absent ones included; assigning an item to itself keeps them.
  copy = p.Items[0];
  EXPECT_FALSE(copy.KeepCopy);
  EXPECT_TRUE(copy.Command.empty());
  EXPECT_EQ(copy.ProtectIf.size(), 2u);
  copy = p.Items[1];
  const Item& self = copy;
  copy = self;
  EXPECT_EQ(copy.KeepCopy, orig.KeepCopy);
  EXPECT_EQ(copy.Command, orig.Command);

  // A move hands the values over without copying them.
  const std::string* kept = &copy.KeepCopy->Path;
  Item moved = std::move(copy);
  EXPECT_EQ(&moved.KeepCopy->Path, kept);
  static_assert(std::is_nothrow_move_constructible_v<Item>, "a list of items grows by moving them");
}

TEST(Plan, EmptyListsAndOptionalKeys) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  Plan p;
  p.Kind = "clean";
  p.CreatedAt = FromUnixNano(1'700'000'000'000'000'000);
  Item it;
  it.ID = "0001";
  p.Items = {it};
  StringWriter w;
  ASSERT_TRUE(Write(w, p));
  EXPECT_NE(w.str().find("\"skipped\": []"), std::string::npos);
  for (const char* key : {"\"command\"", "\"protect_if\"", "\"keep_copy\"", "\"clone_from\"", "\"requires\""})
    EXPECT_EQ(w.str().find(key), std::string::npos) << key;
  EXPECT_NE(w.str().find("\"identity\""), std::string::npos);
  EXPECT_NE(w.str().find("\"selected\": false"), std::string::npos);
  EXPECT_NE(w.str().find("\"created_at\": \"2023-11-14T22:13:20Z\""), std::string::npos) << w.str();
  // null lists read back as empty lists
  auto nulls = Read("{\"schema_version\": 1, \"items\": null, \"skipped\": null}");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_TRUE(nulls->Items.empty());
}

TEST(Plan, ReadRefusals) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{\"schema_version\": 1, \"note\": \"x\"}", "read plan: json: unknown field \"note\""},
      {"{\"schema_version\": 2}", "plan schema_version 2 is not supported (want 1)"},
      {"{\"kind\": \"clean\"}", "plan schema_version 0 is not supported (want 1)"},
      {"", "read plan: EOF"},
      {"{\"schema_version\": 1, \"items\": [{\"bytes\": \"big\"}]}",
       "read plan: json: cannot unmarshal string into field \"items[0].bytes\" of type int64"},
      // The items are decoded while the text is parsed, yet a bad key that
      // comes before "items" in the record wins wherever it stands.
      {"{\"items\": [{\"bytes\": \"big\"}], \"kind\": 5, \"schema_version\": 1}",
       "read plan: json: cannot unmarshal number 5 into field \"kind\" of type string"},
      {"{\"schema_version\": 1, \"items\": [{\"id\": \"1\"}, 5]}",
       "read plan: json: cannot unmarshal number 5 into field \"items[1]\" of type object"},
      {"{\"schema_version\": 1, \"items\": \"x\"}",
       "read plan: json: cannot unmarshal string into field \"items\" of type array"},
      {"{\"schema_version\": 1, \"skipped\": [{\"items\": [{}]}]}",
       "read plan: json: unknown field \"skipped[0].items\""},
      {"  \n ", "read plan: EOF"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Text after the first value is not read.
  EXPECT_TRUE(Read("{\"schema_version\": 1} {garbage"));
  // Bad JSON anywhere wins over a bad item before it.
  auto broken = Read("{\"schema_version\": 1, \"items\": [{\"bytes\": \"big\"}], ");
  ASSERT_FALSE(broken);
  const std::string msg = broken.error().Message();
  EXPECT_TRUE(msg.starts_with("read plan: json: byte ") && msg.find("syntax error") != std::string::npos) << msg;
  // A later "items" key replaces an earlier one, as it does in a tree.
  auto twice =
      Read("{\"schema_version\": 1, \"items\": [{\"bytes\": \"big\"}], \"items\": [{\"id\": \"0001\", \"items\": 1}]}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "read plan: json: unknown field \"items[0].items\"");
  auto last = Read("{\"schema_version\": 1, \"items\": [{\"bytes\": \"big\"}], \"items\": [{\"id\": \"0001\"}]}");
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_EQ(last->Items.size(), 1u);
  EXPECT_EQ(last->Items[0].ID, "0001");
}

// A path with a NUL byte passes every comparison as the whole text but
// names, to the system, the file before the NUL: "~/.claude.json\u0000" would
// move the protected ~/.claude.json. The reader refuses it, naming the item.
TEST(Plan, ReadRefusesNULInPaths) {
  Plan good = sample();
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::function<void(Plan&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"item path", [&](Plan& p) { p.Items[0].Path = "/Users/ann/.claude.json" + nul; },
       "read plan: item \"0001\": path \"/Users/ann/.claude.json\\x00\" holds a NUL byte"},
      {"clone source", [&](Plan& p) { p.Items[1].CloneFrom = "/Users/ann/keep.txt" + nul; },
       "read plan: item \"0002\": clone_from \"/Users/ann/keep.txt\\x00\" holds a NUL byte"},
      {"kept copy", [&](Plan& p) { p.Items[1].KeepCopy->Path = "/Users/ann/a" + nul + "b"; },
       "read plan: item \"0002\": keep_copy path \"/Users/ann/a\\x00b\" holds a NUL byte"},
      {"command", [&](Plan& p) { p.Items[1].Command.edit()[2] = "-cache" + nul; },
       "read plan: item \"0002\": command argument \"-cache\\x00\" holds a NUL byte"},
      {"skipped path", [&](Plan& p) { p.Skipped[1].Path = "/x" + nul; },
       "read plan: skipped path \"/x\\x00\" holds a NUL byte"},
      {"home", [&](Plan& p) { p.Home = "/Users/ann" + nul; }, "read plan: home \"/Users/ann\\x00\" holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Plan p = good;
    c.change(p);
    StringWriter w;
    ASSERT_TRUE(Write(w, p));
    ASSERT_NE(w.str().find("\\u0000"), std::string::npos) << c.name;
    auto got = Read(w.str());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// A stream that hands out its pieces one read at a time and then fails, as a
// pipe whose writer still holds it open would block.
class Pieces final : public Reader {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return Fail(Error::New("read past the end of the plan"));
    const std::string& p = pieces_[next_++];
    EXPECT_LE(p.size(), n);
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(Plan, ReadStopsAtTheEndOfTheFirstValue) {
  // Braces and quotes inside texts do not end the value; the closing brace
  // does, without another read.
  Pieces r({"  {\"schema_version\": 1, \"home\": \"/a}\\\"{[\", ", "\"items\": [{\"id\": \"]\"}]", "}\n"});
  auto got = Read(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Home, "/a}\"{[");
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].ID, "]");

  Pieces broken({"{\"schema_version\": 1,"});
  auto failed = Read(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "read plan: read past the end of the plan");
}

// A stream that starts a plan and then never ends its text, as stdin fed
// from a generator would.
class Endless final : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    static constexpr std::string_view head = "{\"home\": \"";
    size_t i = 0;
    for (; i < n && given_ < head.size(); i++) buf[i] = head[given_++];
    std::fill(buf + i, buf + n, 'a');
    given_ += n - i;
    return n;
  }
  size_t given() const { return given_; }

 private:
  size_t given_ = 0;
};

TEST(Plan, ReadStopsAtItsBound) {
  constexpr size_t max = 200000;  // more than one read's worth
  Endless endless;
  auto got = Read(endless, max);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read plan: more than 200000 bytes: too large for a plan");
  EXPECT_LE(endless.given(), max + 1);

  // A plan that ends on the bound's last byte is read.
  const std::string doc = R"({"schema_version": 1, "kind": "clean"})";
  const std::string exact = std::string(max - doc.size(), ' ') + doc;
  std::vector<std::string> pieces;
  for (size_t at = 0; at < exact.size(); at += 50000) pieces.push_back(exact.substr(at, 50000));
  Pieces whole(pieces);
  auto read = Read(whole, max);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Kind, "clean");
}

TEST(Plan, IdentityOfDoesNotFollowLinks) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "abc", 0644);
  ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
  auto f = IdentityOf(dir / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Mode, 0100644u);
  EXPECT_EQ(f->Size, 3);
  auto l = IdentityOf(dir / "l");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Mode & 0170000, 0120000u);
  EXPECT_NE(l->Ino, f->Ino);
  auto missing = IdentityOf(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace kirv::plan
