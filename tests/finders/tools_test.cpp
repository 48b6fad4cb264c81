/*
 * Tests how the finders get data out of plutil and hdiutil, with small shell scripts standing in
 * for both. A script is put in a folder that PATH then points to, the function under test runs it,
 * and the test compares both the parsed output and the arguments the script was given. The text
 * helpers below that, which pick image paths out of a property list and decode character
 * references, are called directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteFile;

// The paths hold named and numeric references, and the second key shares a line with its string,
// so neither the decoding nor the spacing between key and value can be taken for granted.
constexpr const char* hdiutilInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>images</key>
	<array>
		<dict>
			<key>image-path</key>
			<string>/Users/a/Downloads/Tom &amp; Jerry &#233;d.dmg</string>
		</dict>
		<dict>
			<key>image-path</key>   <string>/Users/a/Desktop/b&lt;2&gt;.iso</string>
		</dict>
	</array>
</dict>
</plist>
)";

TEST(PlistValue, RunsPlutilAndTrimsTheValue) {
  FakeBin bin;
  bin.Add("plutil", "printf '  14.2.1 \\n'\n");
  ScopedEnv path("PATH", bin.Path());
  auto v = PlistValue(Context::Background(), env::SystemHost(), "/b/Info.plist", "Product Version");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "14.2.1");
  // Arguments are compared one to a line, which shows that the key "Product Version" reaches
  // plutil as one argument despite its blank.
  EXPECT_EQ(bin.Args("plutil"), "-extract\nProduct Version\nraw\n-o\n-\n/b/Info.plist\n");
}

TEST(PlistValue, AFailingOrMissingPlutilIsAnError) {
  FakeBin bin;
  bin.Add("plutil", "echo 'No value at that key path' >&2\nexit 1\n");
  ScopedEnv path("PATH", bin.Path());
  auto v = PlistValue(Context::Background(), env::SystemHost(), "/b/Info.plist", "Nope");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "exit status 1");

  // PATH now names an empty folder, so the program cannot be found at all. That must be an error
  // as well, not an empty value.
  TempDir empty;
  ScopedEnv none("PATH", empty.path());
  EXPECT_FALSE(PlistValue(Context::Background(), env::SystemHost(), "/b/Info.plist", "Nope"));
}

TEST(Hdiutil, TheImagePathsOfItsInfo) {
  FakeBin bin;
  WriteFile(bin.dir / "info.plist", hdiutilInfo);
  // The / binds tighter than the +, so the path is joined first and then put between the quotes.
  bin.Add("hdiutil", "cat '" + bin.dir / "info.plist" + "'\n");
  ScopedEnv path("PATH", bin.Path());
  auto got = detail::hdiutilImages(Context::Background(), env::SystemHost());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"/Users/a/Downloads/Tom & Jerry éd.dmg", "/Users/a/Desktop/b<2>.iso"}));
  EXPECT_EQ(bin.Args("hdiutil"), "info\n-plist\n");
}

TEST(Hdiutil, AFailureSaysSo) {
  FakeBin bin;
  bin.Add("hdiutil", "exit 3\n");
  ScopedEnv path("PATH", bin.Path());
  auto got = detail::hdiutilImages(Context::Background(), env::SystemHost());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hdiutil info: exit status 3");

  TempDir empty;
  ScopedEnv none("PATH", empty.path());
  got = detail::hdiutilImages(Context::Background(), env::SystemHost());
  ASSERT_FALSE(got);
  // The "hdiutil info: " prefix must not hide the cause: Is still finds it beneath the added text.
  EXPECT_TRUE(got.error().Is(proc::ErrNotFound)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("hdiutil info: ")) << got.error().Message();
}

// A key whose value is not a string gives no path, but an empty string does give one, an empty
// path.
TEST(ImagePaths, NoneInOtherOutput) {
  EXPECT_TRUE(imagePaths("").empty());
  EXPECT_TRUE(imagePaths("<key>image-path</key><integer>3</integer>").empty());
  EXPECT_EQ(imagePaths("<key>image-path</key><string></string>"), std::vector<std::string>{""});
}

// Decoding is a single pass, so "&amp;amp;" becomes "&amp;" and not "&". Numeric references that
// name no valid character (zero, the surrogate D800, a number past the Unicode range) become
// U+FFFD.
TEST(UnescapeRefs, NamedAndNumericReferences) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a &amp; b", "a & b"},       {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43;", "ABC"}, {"&#233", "é"},  // the semicolon may be missing
      {"&#0;", "\uFFFD"},           {"&#xD800;", "\uFFFD"},
      {"&#99999999999;", "\uFFFD"}, {"&nbsp; &amp &#; &#x; &", "&nbsp; &amp &#; &#x; &"},  // left as they are
      {"&amp;amp;", "&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::unescapeRefs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kirv::finders
