// The packed forms of the built-in rule files that the build makes are the
// files themselves: the same node trees, and the same rules, protection
// entries and artifact types once decoded.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/yaml.hpp"
#include "builtin/builtin.hpp"
#include "rules/rules.hpp"

namespace kirv {
namespace {

// Every node alike, in document order: kind, line, tag, value, items.
std::string shape(const yaml::Node* n) {
  if (n == nullptr) return "none";
  std::string out = fmt::format("({} {} {} {}", static_cast<int>(n->Kind), n->Line, n->Tag, text::Quote(n->Value));
  for (const yaml::Node* item : n->Items) out += " " + shape(item);
  return out + ")";
}

// The built-in files with their texts only, as a rule bundle would be.
FileTree textsOnly() {
  std::map<std::string, std::string> files;
  EXPECT_TRUE(builtin::FS().Walk(".", [&](const std::string& p, bool is_dir) -> Status {
    if (!is_dir) files[p] = KIRV_TRY(builtin::FS().ReadFile(p));
    return Ok();
  }));
  auto tree = FileTree::FromFiles(files);
  EXPECT_TRUE(tree);
  return tree ? *tree : FileTree();
}

TEST(Packed, EveryRuleFileIsPackedAsItParses) {
  int files = 0;
  auto walked = builtin::FS().Walk(".", [&](const std::string& p, bool is_dir) -> Status {
    if (is_dir || !p.ends_with(".yml")) {
      if (!is_dir) {
        EXPECT_FALSE(builtin::FS().Packed(p)) << p;
      }
      return Ok();
    }
    files++;
    std::optional<std::string_view> packed = builtin::FS().Packed(p);
    EXPECT_TRUE(packed) << p << " has no packed form";
    if (!packed) return Ok();
    yaml::Document fromText = KIRV_TRY(yaml::Parse(KIRV_TRY(builtin::FS().ReadFile(p))));
    yaml::Document fromPacked = KIRV_TRY(yaml::Unpack(*packed));
    EXPECT_EQ(shape(fromPacked.Root()), shape(fromText.Root())) << p;
    return Ok();
  });
  ASSERT_TRUE(walked) << walked.error().Message();
  EXPECT_GE(files, 3);
}

// Decoding works on the same trees, so equal trees give equal records; the
// cleanup rules are compared whole all the same.
TEST(Packed, TheCleanupRulesLoadAsFromTheirTexts) {
  auto packed = builtin::FS().Sub("cleaners");
  auto texts = textsOnly().Sub("cleaners");
  ASSERT_TRUE(packed && texts);
  ASSERT_FALSE(texts->Packed("apps.yml"));
  auto fromPacked = rules::Load(*packed);
  auto fromTexts = rules::Load(*texts);
  ASSERT_TRUE(fromPacked) << fromPacked.error().Message();
  ASSERT_TRUE(fromTexts) << fromTexts.error().Message();
  ASSERT_EQ(fromPacked->size(), fromTexts->size());
  for (size_t i = 0; i < fromTexts->size(); i++)
    EXPECT_EQ(rules::ToJSON((*fromPacked)[i]), rules::ToJSON((*fromTexts)[i])) << (*fromTexts)[i].ID;
}

}  // namespace
}  // namespace kirv
