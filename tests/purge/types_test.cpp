/*
 * Checks how purge types are read from YAML files, validated and applied to file names. Trees
 * given as maps from path to content pass through loadTypes, while validate, text and hasMarker
 * are also called directly on a Type built in code. The built-in list is checked for its exact
 * ids, risks and translations, since its order decides which type claims a shared folder name.
 * Error messages are largely compared word for word, so a change of wording has to be made here
 * too.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "purge/purge.hpp"

namespace kirv::purge {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tree that cannot be built is recorded as a failure and replaced by an empty one, because a
// fatal assertion is not possible in a function that returns a value.
FileTree Tree(const std::map<std::string, std::string>& files) {
  auto t = FileTree::FromFiles(files);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : FileTree();
}

// Keeps the given order, so comparing the result also checks the sorting.
std::vector<std::string> IDs(const std::vector<Type>& types) {
  std::vector<std::string> ids;
  for (const Type& t : types) ids.push_back(t.ID);
  return ids;
}

// The error of loading a tree that must fail.
std::string LoadError(const std::map<std::string, std::string>& files) {
  // If the tree loads after all, the failure is recorded with the number of types, and the empty
  // text returned makes the caller's comparison fail too.
  auto r = loadTypes(Tree(files));
  EXPECT_FALSE(r) << "loaded " << (r ? r->size() : 0) << " types";
  return r ? std::string() : r.error().Message();
}

// The list item starts at the first column and the text ends with a line break, so it can be
// joined with itself or with further items into one longer list.
constexpr std::string_view nodeType = R"(
- id: node
  markers: [package.json]
  artifacts: [node_modules]
  risk: safe
  explain: {en: "Installed npm packages."}
)";

// A valid type from which the tests make faulty ones by changing single fields. It has to pass
// validate, or the error seen in a case might not come from that case's change.
Type Good() {
  return Type{
      "python-venv", {"pyproject.toml", "*.py"}, {".venv", "Obj"}, rules::kModerate, {{"en", "Virtual environments."}}};
}

// A new built-in type needs its id in this list at its sorted place, a higher count for its risk,
// and a text in each of the seven languages.
TEST(EmbeddedTypes, TheBuiltInListLoads) {
  auto types = embeddedTypes();
  ASSERT_TRUE(types) << types.error().Message();
  EXPECT_THAT(IDs(*types), ElementsAre("cabal", "cargo", "cmake", "cocoapods", "composer", "dart", "dotnet", "elixir",
                                       "godot", "gradle", "jupyter", "maven", "node", "pixi", "python", "python-venv",
                                       "sbt", "stack", "swift", "terraform", "unity", "unreal", "xcode", "zig"));
  // Anything that is not safe is counted as moderate. The two sums, 17 and 7, add up to the 24 ids
  // above.
  int safe = 0, moderate = 0;
  for (const Type& t : *types) {
    (t.Risk == rules::kSafe ? safe : moderate)++;
    for (std::string_view lang : {"en", "zh", "ja", "id", "es", "pt", "de"})
      EXPECT_TRUE(t.Explain.contains(std::string(lang))) << t.ID << " lacks " << lang;
  }
  EXPECT_EQ(safe, 17);
  EXPECT_EQ(moderate, 7);

  // The position relies on the sorting by id: cabal is 0 and cargo is 1.
  const Type& cargo = (*types)[1];
  EXPECT_THAT(cargo.Markers, ElementsAre("Cargo.toml"));
  EXPECT_THAT(cargo.Artifacts, ElementsAre("target", ".xwin-cache"));
  EXPECT_EQ(cargo.text("en"), "Rust build output. Rebuilt by the next cargo build.");
  EXPECT_EQ(cargo.text("zh"), "Rust 构建产物。下次 cargo build 时会重新生成。");
  EXPECT_EQ(cargo.text("ja"), "Rustのビルド成果物です。次回のcargo buildで再作成されます。");
  EXPECT_EQ(cargo.text("id"), "Hasil build Rust. Dibuat ulang oleh cargo build berikutnya.");
  EXPECT_EQ(cargo.text("es"), "Resultados de compilación de Rust. Se vuelven a generar con el próximo cargo build.");
  EXPECT_EQ(cargo.text("pt"), "Resultado de build do Rust. Recriado pelo próximo cargo build.");
  EXPECT_EQ(cargo.text("de"), "Rust-Build-Ausgaben. Werden vom nächsten cargo build neu erstellt.");
}

TEST(EmbeddedTypes, SharedArtifactNamesGoToTheFirstIDInOrder) {
  auto types = embeddedTypes();
  ASSERT_TRUE(types) << types.error().Message();
  // Collects the ids in list order. The first id returned is the one that wins when several types
  // have their marker in the same folder.
  auto claimants = [&](std::string_view artifact) {
    std::vector<std::string> ids;
    for (const Type& t : *types)
      for (const std::string& a : t.Artifacts)
        if (a == artifact) ids.push_back(t.ID);
    return ids;
  };
  // A folder with both CMakeLists.txt and build.gradle therefore gives its build to cmake. A new
  // type whose id sorts earlier and that names build would take it over.
  EXPECT_THAT(claimants("build"), ElementsAre("cmake", "dart", "gradle", "xcode"));
  EXPECT_THAT(claimants("target"), ElementsAre("cargo", "maven", "sbt"));
}

TEST(Validate, AGoodTypePasses) {
  auto st = validate(Good());
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(Validate, EveryFaultInOrder) {
  struct Case {
    std::string name;
    std::function<void(Type&)> change;
    std::string want;
  };
  // The pattern is part of the message. Every hyphen must stand between two non-empty groups, so
  // "python-venv" fits, while "python--venv" and "node-" do not.
  const std::string pattern = "^[a-z0-9]+(-[a-z0-9]+)*$";
  // The table goes through the fields in turn: id, markers, artifacts, risk, explain. The id
  // git-worktree is reserved because the search uses it as the source of worktree items. In the
  // "long s" case the letter U+017F equals "s" once case is ignored under Unicode rules, so the
  // name counts as src. Unknown risks survive Parse with their text, which lets validate quote
  // them.
  std::vector<Case> cases = {
      {"capital", [](Type& t) { t.ID = "Node"; }, "id \"Node\" must match " + pattern},
      {"leading hyphen", [](Type& t) { t.ID = "-node"; }, "id \"-node\" must match " + pattern},
      {"trailing hyphen", [](Type& t) { t.ID = "node-"; }, "id \"node-\" must match " + pattern},
      {"double hyphen", [](Type& t) { t.ID = "python--venv"; }, "id \"python--venv\" must match " + pattern},
      {"underscore", [](Type& t) { t.ID = "python_venv"; }, "id \"python_venv\" must match " + pattern},
      {"empty id", [](Type& t) { t.ID = ""; }, "id \"\" must match " + pattern},
      {"reserved", [](Type& t) { t.ID = "git-worktree"; }, "id \"git-worktree\" is reserved"},
      {"no markers", [](Type& t) { t.Markers.clear(); }, "markers is empty"},
      {"empty marker", [](Type& t) { t.Markers.push_back(""); }, "marker \"\" must be a name without \"/\""},
      {"slash marker", [](Type& t) { t.Markers = {"a/b.toml"}; }, "marker \"a/b.toml\" must be a name without \"/\""},
      {"bad glob",
       [](Type& t) {
         // A good pattern comes first, which shows that every marker is checked and that the
         // message names the faulty one. The bracket in "[abc" is never closed.
         t.Markers = {"*.py", "[abc"};
       },
       "marker \"[abc\": syntax error in pattern"},
      {"no artifacts", [](Type& t) { t.Artifacts.clear(); }, "artifacts is empty"},
      {"empty artifact", [](Type& t) { t.Artifacts = {""}; }, "artifact \"\" must be one folder name without \"/\""},
      {"slash artifact", [](Type& t) { t.Artifacts = {"project/target"}; },
       "artifact \"project/target\" must be one folder name without \"/\""},
      {"src",
       [](Type& t) {
         // The forbidden name comes second and in mixed case: it is compared without regard to
         // case and quoted as it was written.
         t.Artifacts = {"target", "SrC"};
       },
       "artifact \"SrC\" is not allowed"},
      {".git", [](Type& t) { t.Artifacts = {".GIT"}; }, "artifact \".GIT\" is not allowed"},
      {"dot", [](Type& t) { t.Artifacts = {"."}; }, "artifact \".\" is not allowed"},
      {"dot dot", [](Type& t) { t.Artifacts = {".."}; }, "artifact \"..\" is not allowed"},
      {"long s", [](Type& t) { t.Artifacts = {"\u017Frc"}; }, "artifact \"\u017Frc\" is not allowed"},
      {"risky", [](Type& t) { t.Risk = rules::kRisky; }, "risk \"risky\" is not one of safe, moderate"},
      {"capital risk", [](Type& t) { t.Risk = rules::Risk::Parse("Safe"); },
       "risk \"Safe\" is not one of safe, moderate"},
      {"empty risk", [](Type& t) { t.Risk = rules::Risk::Parse(""); }, "risk \"\" is not one of safe, moderate"},
      {"no en",
       [](Type& t) {
         // A translation alone is not enough, because English is the text used when another
         // language is missing.
         t.Explain = {{"de", "Virtuelle Umgebungen."}};
       },
       "explain.en is missing"},
      {"blank en",
       [](Type& t) {
         // A text of nothing but white space counts as missing.
         t.Explain = {{"en", " \t\n"}};
       },
       "explain.en is missing"},
      // The first fault wins.
      {"two faults",
       [](Type& t) {
         // Both the markers and the risk are wrong now, and only the markers are reported.
         t.Markers.clear();
         t.Risk = rules::kRisky;
       },
       "markers is empty"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from one case to the next.
    Type t = Good();
    c.change(t);
    auto st = validate(t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(Validate, NamesThatLookCloseButAreFine) {
  Type t = Good();
  // Forbidden names are compared as a whole: ".gitcache" only begins like .git, and "..." is
  // neither "." nor "..". Two names that differ only in case may stand side by side.
  t.Artifacts = {"obj", "Obj", "source", ".gitcache", "..."};
  auto st = validate(t);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(LoadTypes, NoTypeFilesGiveNoTypes) {
  // Having no types is a valid result, not an error. Other extensions are passed over, even .yaml,
  // and a file that is empty or holds only comments adds nothing.
  for (const auto& files : std::vector<std::map<std::string, std::string>>{
           {},
           {{"README.md", "types live in .yml files"}},
           {{"types.yaml", "- this: is not read"}},
           {{"empty.yml", ""}},
           {{"comments.yml", "# only a comment\n# and another\n"}},
       }) {
    auto r = loadTypes(Tree(files));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->empty());
  }
}

TEST(LoadTypes, OnlyTheFirstDocumentIsRead) {
  // The second document has a bad id and an unknown key, so reading it would make the load fail.
  auto r = loadTypes(Tree({{"types.yml", std::string(nodeType) + "---\n- id: Broken\n  what: ever\n"}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(IDs(*r), ElementsAre("node"));
}

TEST(LoadTypes, TypesOfAllFilesComeSortedByID) {
  // zig stands before cargo within b.yml, and the ids are spread over three files. The expected
  // order therefore comes only from sorting the combined list, and c.yml shows that nested folders
  // are read.
  auto r = loadTypes(Tree({
      {"b.yml", R"(
- id: zig
  markers: [build.zig]
  artifacts: [zig-out]
  risk: safe
  explain: {en: "Zig output."}
- id: cargo
  markers: [Cargo.toml]
  artifacts: [target]
  risk: safe
  explain: {en: "Rust output."}
)"},
      {"a.yml", std::string(nodeType)},
      {"more/deeper/c.yml", R"(
- id: dart
  markers: [pubspec.yaml]
  artifacts: [.dart_tool]
  risk: moderate
  explain: {en: "Dart tool cache."}
)"},
  }));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(IDs(*r), ElementsAre("cargo", "dart", "node", "zig"));
  // dart is the only moderate type here, so this also shows that the fields move with their id
  // when the list is sorted.
  EXPECT_EQ((*r)[1].Risk.Text(), "moderate");
  EXPECT_THAT((*r)[1].Markers, ElementsAre("pubspec.yaml"));
}

TEST(LoadTypes, DecodeErrorsNameTheFile) {
  struct Case {
    std::string yml;
    std::string mentions;  // what the reader's own message must name
  };
  // In turn: a misspelt key, a key that types do not have, a single text where a list is needed, a
  // mapping at the top level, and broken syntax. Unknown keys are errors, so a typing mistake
  // cannot silently drop a setting.
  std::vector<Case> cases = {
      {"- id: node\n  marker: [package.json]\n", "marker"},
      {std::string(nodeType) + "  regenerates: true\n", "regenerates"},
      {"- id: node\n  markers: package.json\n", "[]string"},
      {"id: node\n", "unmarshal"},
      {"- id: [node\n", "yaml:"},
  };
  for (const Case& c : cases) {
    std::string err = LoadError({{"sub/t.yml", c.yml}});
    // The file is named by its full path within the tree, followed by the YAML reader's own
    // message, of which only the telling part is compared.
    EXPECT_THAT(err, StartsWith("sub/t.yml: yaml: ")) << c.yml;
    EXPECT_THAT(err, HasSubstr(c.mentions)) << c.yml;
  }
}

TEST(LoadTypes, ABadTypeNamesFileNumberAndID) {
  // The first artifact is allowed and the second is not, so the fault lies in the second name of
  // the second type.
  std::string second = R"(
- id: python
  markers: ["*.py"]
  artifacts: [__pycache__, src]
  risk: safe
  explain: {en: "Bytecode."}
)";
  // The number counts from 1 within the file, so python after node is #2.
  EXPECT_EQ(LoadError({{"a.yml", std::string(nodeType) + second}}),
            "a.yml: type #2 \"python\": artifact \"src\" is not allowed");
}

// The order in which the files are written here has no effect, as the map sorts them: "a.yml"
// comes before "b/types.yml" and is the one named as the first definition.
TEST(LoadTypes, DuplicateIDs) {
  // Across files the later file in lexical order fails, naming the first.
  EXPECT_EQ(LoadError({{"b/types.yml", std::string(nodeType)}, {"a.yml", std::string(nodeType)}}),
            "b/types.yml: type \"node\": duplicate id, already defined in a.yml");
  // Within one file the second occurrence fails, naming the same file.
  EXPECT_EQ(LoadError({{"x.yml", std::string(nodeType) + std::string(nodeType)}}),
            "x.yml: type \"node\": duplicate id, already defined in x.yml");
}

TEST(TypeText, FallsBackToEnglish) {
  Type t = Good();
  // The texts carry surrounding white space to show that text() trims its result. The Spanish one
  // is blank after trimming and so counts as missing, just like French, which is not there at all.
  t.Explain = {{"en", "  Virtual environments.\n"}, {"de", " Virtuelle Umgebungen. "}, {"es", " \t "}};
  EXPECT_EQ(t.text("de"), "Virtuelle Umgebungen.");
  EXPECT_EQ(t.text("fr"), "Virtual environments.");
  EXPECT_EQ(t.text("es"), "Virtual environments.") << "a blank text falls back";
  EXPECT_EQ(t.text("en"), "Virtual environments.");

  t.Explain = {{"en", "Only English."}};
  for (std::string_view lang : {"en", "zh", "ja", "id", "es", "pt", "de"}) EXPECT_EQ(t.text(lang), "Only English.");
}

TEST(TypeHasMarker, GlobsOverNames) {
  Type t = Good();
  // The malformed "[" comes first, which shows that it does not keep the markers after it from
  // matching.
  t.Markers = {"[", "*.xcodeproj", "Podfile"};
  EXPECT_TRUE(t.hasMarker({"README.md", "App.xcodeproj"}));
  EXPECT_TRUE(t.hasMarker({"Podfile"}));
  // Each name fails for its own reason: case matters, the pattern must cover the whole name, and
  // "[" matches not even a file called exactly that.
  EXPECT_FALSE(t.hasMarker({"podfile", "App.xcodeproj.bak", "["})) << "a malformed marker matches nothing";
  EXPECT_FALSE(t.hasMarker({}));

  // The first pattern is \*.py once C++ has read the literal. The backslash makes the star an
  // ordinary character, so only a file really named "*.py" fits. The question mark stands for
  // exactly one character.
  t.Markers = {"\\*.py", "?.toml"};
  EXPECT_TRUE(t.hasMarker({"*.py"}));
  EXPECT_FALSE(t.hasMarker({"a.py"}));
  EXPECT_TRUE(t.hasMarker({"x.toml"}));
  EXPECT_FALSE(t.hasMarker({"xy.toml"}));
}

}  // namespace
}  // namespace kirv::purge
