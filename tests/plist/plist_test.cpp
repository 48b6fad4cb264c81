/*
 * Checks how property lists become values, in two layers. ParsePlist takes XML text, and its
 * results are mostly compared as compact JSON; its refusals are matched by message, including
 * those for declared entities and deep nesting. ReadPlist takes a path, parses XML directly,
 * passes other content through plutil first, and puts the path into its errors. For that layer a
 * fixture places a shell script named plutil first on PATH, and the script leaves a mark file that
 * tells whether it was run.
 */
#include "plist/plist.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "env/env.hpp"
#include "testkit/testkit.hpp"

namespace kirv::plist {
namespace {

// The body goes in unchecked, so callers can pass an empty or broken one; as a string_view carries
// its length, a NUL inside it survives.
std::string doc(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") +
         std::string(body) + "</plist>\n";
}

TEST(ParsePlist, ValuesOfEveryElement) {
  struct Case {
    std::string name, body, want;  // want: the value as compact JSON
  };
  // The raw strings in the want column hold JSON escapes, while the "\n\t" in the data case's body
  // are real characters. Reals keep a decimal point in the output, so -2e3 shows as -2000.0 and
  // stays distinct from an integer. A value with no key before it is stored under the empty key.
  const Case cases[] = {
      {"strings stay as written", "<string>  two  words </string>", R"("  two  words ")"},
      {"references resolve", "<string>a &lt;b&gt; &amp; &quot;c&apos; &#65;&#x42;&#x20AC;</string>",
       R"("a <b> & \"c' AB€")"},
      {"CDATA is text", "<string><![CDATA[<not markup>]]> end</string>", R"("<not markup> end")"},
      {"comments inside are passed over", "<string>a<!-- x -->b</string>", R"("ab")"},
      {"data and date stay text", "<array><data>\n\tAAEC\n</data><date>2024-01-02T03:04:05Z</date></array>",
       R"(["\n\tAAEC\n","2024-01-02T03:04:05Z"])"},
      {"integers are trimmed", "<array><integer> 42 </integer><integer>-9223372036854775808</integer></array>",
       R"([42,-9223372036854775808])"},
      {"reals", "<array><real>1.5</real><real> -2e3 </real></array>", R"([1.5,-2000.0])"},
      {"booleans in both forms", "<array><true/><false></false><true></true></array>", R"([true,false,true])"},
      {"empty containers", "<array><array/><dict/></array>", R"([[],{}])"},
      {"the later of one key wins", "<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>",
       R"({"a":"2"})"},
      {"a value before any key", "<dict><string>x</string></dict>", R"({"":"x"})"},
      {"a top-level list of one dict", "<array><dict><key>k</key><integer>1</integer></dict></array>", R"([{"k":1}])"},
      {"namespaces are ignored", R"(<p:dict xmlns:p="urn:x"><p:key>k</p:key><p:true/></p:dict>)", R"({"k":true})"},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParsePlist(doc(c.body));
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->dump(), c.want) << c.name;
  }
}

TEST(ParsePlist, ElementsBeforeThePlistTagArePassedOver) {
  // The value is taken from inside the plist element, which need not be the root; "no" stands
  // outside it and is dropped.
  Result<Value> v = ParsePlist("<wrap><string>no</string><plist><string>yes</string></plist></wrap>");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "yes");
}

TEST(ParsePlist, Refusals) {
  struct Case {
    std::string name, doc, want;  // want: how the message starts
  };
  // Failures of the document as a whole start with "not a property list: ", while an unknown
  // element or a bad number is reported without that prefix. The integer 9223372036854775808 is
  // one above the largest signed 64-bit value. The NUL case passes its length, 20, because the
  // literal would otherwise end at the NUL.
  const Case cases[] = {
      {"no plist element", "<?xml version=\"1.0\"?><dict/>", "not a property list: unexpected end of document"},
      {"an empty plist element", doc(""), "not a property list: unexpected end of document"},
      {"text without markup", "just text", "not a property list: "},
      {"broken markup", doc("<dict><key>a</dict>"), "not a property list: "},
      {"a NUL byte", doc(std::string("<string>a\0b</string>", 20)), "not a property list: the document holds a NUL"},
      {"invalid UTF-8", doc("<string>\xff</string>"), "not a property list: the document is not valid UTF-8"},
      {"a NUL by reference", doc("<string>&#0;</string>"), "not a property list: invalid character entity &#0;"},
      {"uid anywhere", doc("<dict><key>a</key><array><uid>1</uid></array></dict>"),
       "unknown property list element uid"},
      {"an integer out of range", doc("<array><integer>9223372036854775808</integer></array>"),
       "parse integer \"9223372036854775808\": value out of range"},
      {"an integer that is no number", doc("<integer>12a</integer>"), "parse integer \"12a\": invalid syntax"},
      {"a real that is no number", doc("<real>1.5.6</real>"), "parse real \"1.5.6\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParsePlist(c.doc);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().Message().starts_with(c.want)) << c.name << ": " << v.error().Message();
  }
}

// A document may declare entities; none is ever expanded (a reference to
// one is refused) and nothing outside the document is loaded.
TEST(ParsePlist, DeclaredEntitiesAreNeverExpanded) {
  testkit::TempDir dir;
  // The file really exists, so a reader that followed the outer entity would get its text and not
  // fail merely for want of a file.
  testkit::WriteFile(dir / "secret", "SECRET");
  const std::string head =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n  <!ENTITY inner \"EXPANDED\">\n"
      "  <!ENTITY outer SYSTEM \"file://" +
      dir / "secret" + "\">\n]>\n";
  for (std::string_view ref : {"&inner;", "&outer;"}) {
    Result<Value> v = ParsePlist(head + "<plist><string>" + std::string(ref) + "</string></plist>");
    ASSERT_FALSE(v) << ref;
    EXPECT_EQ(v.error().Message(), "not a property list: invalid character entity " + std::string(ref));
  }
  // Declared but not referenced: the declaration is passed over.
  Result<Value> v = ParsePlist(head + "<plist><string>plain</string></plist>");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "plain");
}

// A hostile file nests deep enough to exhaust the stack of a reader that
// recurses without a bound.
TEST(ParsePlist, DeepNestingIsRefusedNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "<array>";
  for (int i = 0; i < 100000; i++) deep += "</array>";
  // The stack is 262144 bytes, under 3 bytes for each of the 100000 levels, so the reader has to
  // stop at its bound to get through. The assertions inside the lambda end only the lambda when
  // they fail.
  testkit::OnSmallStack(256 << 10, [&] {
    Result<Value> v = ParsePlist("<plist>" + deep + "</plist>");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "property list nested deeper than 256 levels");
  });
  std::string ok;
  // Exactly MaxDepth nested arrays are still accepted, so the bound is inclusive.
  for (int i = 0; i < MaxDepth; i++) ok += "<array>";
  for (int i = 0; i < MaxDepth; i++) ok += "</array>";
  EXPECT_TRUE(ParsePlist("<plist>" + ok + "</plist>"));
}

// A fake plutil on PATH that knows one question: "-convert xml1 -o - -".
// Its "binary" form is the text "bplist" followed by the XML; input
// starting with "bad" fails as plutil would. Each run leaves a mark, so a
// test sees whether plutil was asked at all.
struct ReadPlistTest : ::testing::Test {
  testkit::TempDir dir;
  // Empty until SetUp, because its value needs the script's directory. Declared after dir, so it
  // is destroyed before the directory object.
  std::optional<testkit::ScopedEnv> path;
  // Made before SetUp changes PATH, so the tests count on plutil being looked up when ReadPlist
  // runs, not when the host is made.
  env::Host host = env::SystemHost();

  void SetUp() override {
    // The mark is written before the arguments are checked, so even a wrong call counts as a run.
    // Errors go to the error stream with a non-zero exit, and the spaces around "unexpected
    // character" are there to be trimmed by the caller. Mode 0755 makes the script executable.
    testkit::WriteFile(dir / "bin/plutil",
                       "#!/bin/sh\n"
                       "echo run >>\"" +
                           dir / "runs" +
                           "\"\n"
                           "[ \"$*\" = \"-convert xml1 -o - -\" ] || { echo \"bad arguments: $*\" >&2; exit 2; }\n"
                           "in=$(cat)\n"
                           "case \"$in\" in\n"
                           "  bad*) echo \"  unexpected character  \" >&2; exit 1;;\n"
                           "  bplist*) printf '%s' \"${in#bplist}\";;\n"
                           "  *) echo 'not binary' >&2; exit 1;;\n"
                           "esac\n",
                       0755);
    // The fake's directory comes first so that it wins over a real plutil; the system directories
    // stay so that the script finds cat.
    path.emplace("PATH", dir / "bin" + ":/usr/bin:/bin");
  }
  // The mark is not cleared within a test, so a check that plutil was not run must come before the
  // call that runs it.
  bool ranPlutil() { return testkit::Exists(dir / "runs"); }
};

TEST_F(ReadPlistTest, XMLIsReadWithoutPlutilOtherFormsThroughIt) {
  const std::string xml = dir / "xml.plist", bin = dir / "bin.plist";
  const std::string body =
      doc("<dict><key>CFBundleIdentifier</key><string>com.vendor.app</string>"
          "<key>Built</key><date>2024-05-06T07:08:09Z</date>"
          "<key>Icon</key><data>AAEC</data></dict>");
  // A byte order mark and white space stand before the XML, so the form cannot be told from the
  // first byte alone.
  testkit::WriteFile(xml, "\xEF\xBB\xBF\n  " + body);
  testkit::WriteFile(bin, "bplist" + body);
  // Keys come out in document order; sorting would put Built first.
  const std::string want = R"({"CFBundleIdentifier":"com.vendor.app","Built":"2024-05-06T07:08:09Z","Icon":"AAEC"})";

  Result<Value> v = ReadPlist(Context::Background(), host, xml);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->dump(), want);
  EXPECT_FALSE(ranPlutil());

  v = ReadPlist(Context::Background(), host, bin);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->dump(), want);
  EXPECT_TRUE(ranPlutil());
}

TEST_F(ReadPlistTest, ErrorsNameThePath) {
  struct Case {
    std::string file, content, want;
  };
  // The cases fail at different stages: "bad" in plutil itself, the uid after plutil has converted
  // it, and the unclosed dict in the direct XML reading, since the fake would have answered "not
  // binary". An array parses well but is refused because ReadPlist wants a dictionary at the top.
  const Case cases[] = {
      {dir / "bad.plist", "bad", dir / "bad.plist" + " is not a readable property list: unexpected character"},
      {dir / "list.plist", doc("<array/>"), dir / "list.plist" + " is not a dictionary: its top value is an array"},
      {dir / "broken.plist", "<plist><dict>",
       dir / "broken.plist" + " is not a readable property list: not a property list: "},
      {dir / "uid.plist", "bplist" + doc("<dict><key>a</key><uid>1</uid></dict>"),
       dir / "uid.plist" + " is not a readable property list: unknown property list element uid"},
  };
  for (const Case& c : cases) {
    testkit::WriteFile(c.file, c.content);
    Result<Value> r = ReadPlist(Context::Background(), host, c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  // A missing file must still be recognisable through IsNotExist, apart from a file that is there
  // but unreadable.
  Result<Value> r = ReadPlist(Context::Background(), host, dir / "missing.plist");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Message();
}

// What stands where a property list should be is read only when it is a
// regular file of reasonable size: a named pipe would hold the reader up
// (the call returns at once), a link to a device would fill the memory.
TEST_F(ReadPlistTest, RefusesWhatIsNoPlistFile) {
  const std::string pipe = dir / "pipe.plist", dev = dir / "zero.plist", big = dir / "big.plist";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);
  testkit::WriteFile(big, "");
  // Sets the size to 1048577 bytes, one past the limit, without writing any content.
  ASSERT_EQ(::truncate(big.c_str(), (1 << 20) + 1), 0);
  struct {
    std::string file, want;
  } cases[] = {
      {pipe, pipe + " is not a readable property list: not a regular file"},
      {dev, dev + " is not a readable property list: not a regular file"},
      {big, big + " is not a readable property list: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Result<Value> r = ReadPlist(Context::Background(), host, c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Checked after the loop, so it covers the three refusals together: each comes before plutil is
  // started.
  EXPECT_FALSE(ranPlutil());
}

TEST_F(ReadPlistTest, SaysWhyPlutilDidNotAnswer) {
  const std::string p = dir / "Info.plist";
  testkit::WriteFile(p, "bplist" + doc("<dict/>"));
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Result<Value> r = ReadPlist(ctx, host, p);
  ASSERT_FALSE(r);
  // Adding the path to the message must not hide the cause, so the error still matches
  // ErrCanceled.
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with(p + " is not a readable property list: ")) << r.error().Message();

  testkit::TempDir empty;
  // Overrides the fixture's PATH with an empty directory, so neither the fake nor a real plutil
  // can be found.
  testkit::ScopedEnv none("PATH", empty.path());
  r = ReadPlist(Context::Background(), host, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            p + " is not a readable property list: exec: \"plutil\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kirv::plist
