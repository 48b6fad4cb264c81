#include "protect/protect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "platform/fsops.hpp"
#include "protect/detail.hpp"
#include "rules/rules.hpp"
#include "safefile/safefile.hpp"
#include "testkit/testkit.hpp"

namespace kirv::protect {

void PrintTo(const Verdict& v, std::ostream* os) { *os << (v.Blocked ? "blocked " : "free ") << v.Reason; }

namespace {

// Blocked with that reason, by the list the reason names.
Verdict blocked(std::string reason) {
  Blocker by = reason.starts_with("whitelisted:") ? Blocker::kWhitelist : Blocker::kProtection;
  return {true, std::move(reason), by};
}
const Verdict kFree{};

// A home folder of its own for each test, with its state folder inside.
class ProtectTest : public ::testing::Test {
 protected:
  ProtectTest() : e(env::New(home.path())) {}

  std::string at(std::string_view rel) const { return path::Join({home.path(), rel}); }

  Checker load() {
    auto c = Load(e);
    if (!c) ADD_FAILURE() << c.error().Message();
    return c ? *c : Checker{};
  }

  testkit::TempDir home;
  env::Env e;
};

TEST_F(ProtectTest, BuiltinListLoads) {
  FileTree tree = builtin::FS().Sub("protect").value();
  EXPECT_TRUE(ValidateFS(tree));

  std::vector<Entry> entries;
  ASSERT_TRUE(yaml::Unmarshal(tree.ReadFile("core.yml").value(), &entries));
  EXPECT_EQ(entries.size(), 44u);
  size_t paths = 0, allows = 0;
  std::set<std::string> ids;
  for (const Entry& entry : entries) {
    paths += entry.Paths.size();
    allows += entry.Allow.size();
    ids.insert(entry.ID);
    for (const char* lang : {"en", "zh", "ja", "id", "es", "pt", "de"})
      EXPECT_TRUE(entry.Reason.contains(lang) && !entry.Reason.at(lang).empty()) << entry.ID << " " << lang;
  }
  EXPECT_EQ(paths, 92u);
  EXPECT_EQ(allows, 1u);
  EXPECT_EQ(ids.size(), 44u);
  EXPECT_EQ(entries.front().ID, "jetbrains");
  EXPECT_EQ(entries.back().ID, "dev-credentials");
}

TEST_F(ProtectTest, ReasonsInTheRunsLanguage) {
  Checker en = load();
  EXPECT_EQ(en.Reason("ollama"), "Ollama AI models");
  EXPECT_EQ(en.Reason("no-such-entry"), "");
  e.Lang = "de";
  EXPECT_EQ(load().Reason("ollama"), "KI-Modelle von Ollama");
  e.Lang = "xx";
  EXPECT_EQ(load().Reason("ollama"), "Ollama AI models");
}

// Everything above a protected path is blocked too, so "/" and the home
// folder get the reason of the first entry.
TEST_F(ProtectTest, FoldersAboveProtectedPathsAreBlocked) {
  Checker c = load();
  EXPECT_EQ(c.CheckSource("/", ""), blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(home.path(), "large"), blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(home.path() + "/", "large"), blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(at("Library"), "system.caches"), blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(at("Library/Caches"), "system.caches"), blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(at("Library/Caches/JetBrains/IntelliJIdea/caches"), "dev.jetbrains-cache"),
            blocked("protected:jetbrains"));
  EXPECT_EQ(c.CheckSource(at("Library/Caches/com.apple.Safari"), "x"), kFree);
}

TEST_F(ProtectTest, LetterCaseDoesNotMatter) {
  Checker c = load();
  EXPECT_EQ(c.CheckSource(at("LIBRARY/keychains"), "large"), blocked("protected:keys"));
  EXPECT_EQ(c.CheckSource(at("Library/Keychains/login.keychain-db"), "large"), blocked("protected:keys"));
  EXPECT_EQ(c.CheckSource(at("Library/KeychainsOld"), "large"), kFree);
  EXPECT_EQ(c.CheckSource(at("Pictures/Trip.PhotosLibrary/x"), "large"), blocked("protected:photos"));
}

// Only the common leading segments are compared: a sibling of a protected
// folder is free.
TEST_F(ProtectTest, SiblingsAreFree) {
  Checker c = load();
  EXPECT_EQ(c.CheckSource(at("Library/Application Support/Code/User"), "vscode.cache"), blocked("protected:vscode"));
  EXPECT_EQ(c.CheckSource(at("Library/Application Support/Code/Cache"), "vscode.cache"), kFree);
  EXPECT_EQ(c.CheckSource(at("Library/Application Support/Code/Cache/data_0"), "vscode.cache"), kFree);
}

// The backups command may take one device backup, and nothing above or
// inside one; no other source may take it.
TEST_F(ProtectTest, BackupsExceptionOnlyAtItsDepth) {
  Checker c = load();
  const std::string backups = at("Library/Application Support/MobileSync/Backup");
  EXPECT_EQ(c.CheckSource(backups + "/00008110-001A", "backups"), kFree);
  EXPECT_EQ(c.CheckSource(backups + "/00008110-001A", "large"), blocked("protected:iphone-backups"));
  EXPECT_EQ(c.CheckSource(backups + "/00008110-001A", ""), blocked("protected:iphone-backups"));
  EXPECT_EQ(c.CheckSource(backups, "backups"), blocked("protected:iphone-backups"));
  EXPECT_EQ(c.CheckSource(backups + "/00008110-001A/Manifest.db", "backups"), blocked("protected:iphone-backups"));
  EXPECT_EQ(c.CheckSource(at("Library/Application Support/MobileSync"), "backups"),
            blocked("protected:iphone-backups"));
}

TEST_F(ProtectTest, RelativePathsAreBlocked) {
  Checker c = load();
  for (const char* p : {"", ".", "Library/Caches/x", "~/Library/Caches/x"})
    for (const char* source : {"", "backups", "system.caches"})
      EXPECT_EQ(c.CheckSource(p, source), blocked("protected:relative-path")) << p;
}

TEST_F(ProtectTest, WhitelistLinesBlockWhateverTheSource) {
  testkit::WriteFile(e.WhitelistFile(), "# keep these\n\n  ~/Projects/keep-*  \n/opt/data\n~/\u00e9tudes\n");
  Checker c = load();
  EXPECT_EQ(c.CheckSource(at("Projects/keep-me"), "purge:node_modules"), blocked("whitelisted:~/Projects/keep-*"));
  EXPECT_EQ(c.CheckSource(at("Projects/keep-me/node_modules/x"), "backups"), blocked("whitelisted:~/Projects/keep-*"));
  EXPECT_EQ(c.CheckSource(at("Projects/Keep-ME"), "large"), blocked("whitelisted:~/Projects/keep-*"));
  EXPECT_EQ(c.CheckSource(at("Projects/other/node_modules"), "purge:node_modules"), kFree);
  EXPECT_EQ(c.CheckSource("/opt/data/x", "large"), blocked("whitelisted:/opt/data"));
  EXPECT_EQ(c.CheckSource("/opt/database", "large"), kFree);
  // One folder on a case-insensitive disk, whatever the letters.
  EXPECT_EQ(c.CheckSource(at("\u00c9TUDES/x"), "large"), blocked("whitelisted:~/\u00e9tudes"));
}

// The Mac's disks hand names back decomposed (NFD) and ignore letter case:
// an entry typed composed matches the name as stored, and the other way
// round, in a pattern's glob segment too.
TEST_F(ProtectTest, WhitelistMatchesComposedAndDecomposedNames) {
  testkit::WriteFile(e.WhitelistFile(), "~/Caf\u00e9 Photos\n~/Projects/R\u00e9sum\u00e9-*\n~/cafe\u0301 decomposed\n");
  Checker c = load();
  const std::pair<std::string, std::string> cases[] = {
      {"Cafe\u0301 Photos/img.jpg", "whitelisted:~/Caf\u00e9 Photos"},
      {"CAF\u00c9 PHOTOS", "whitelisted:~/Caf\u00e9 Photos"},
      {"Projects/RE\u0301SUME\u0301-2024", "whitelisted:~/Projects/R\u00e9sum\u00e9-*"},
      {"Caf\u00e9 Decomposed/x", "whitelisted:~/cafe\u0301 decomposed"},
  };
  for (const auto& [rel, reason] : cases) EXPECT_EQ(c.CheckSource(at(rel), "large"), blocked(reason)) << rel;
  EXPECT_EQ(c.CheckSource(at("Cafe Photos"), "large"), kFree) << "an accent is part of the name";
}

// Protection follows the real place of a path: a folder linked into the
// home folder, or a home folder reached through a link, changes nothing.
TEST_F(ProtectTest, LinkedFoldersAreSeenThrough) {
  testkit::TempDir outside;
  testkit::MakeDirs(at("Library/Keychains"));
  // A path reached through a linked parent folder.
  ASSERT_EQ(::symlink(at("Library").c_str(), (outside / "lib").c_str()), 0);
  Checker c = load();
  EXPECT_EQ(c.CheckSource(outside / "lib/Keychains", "large"), blocked("protected:keys"));
  // The last element is never resolved: a link is moved, not its target.
  ASSERT_EQ(::symlink(at("Library/Keychains").c_str(), (outside / "keys-link").c_str()), 0);
  EXPECT_EQ(c.CheckSource(outside / "keys-link", "large"), kFree);

  // The home folder itself given through a link: the real spelling is
  // protected as well.
  ASSERT_EQ(::symlink(home.path().c_str(), (outside / "home").c_str()), 0);
  e.Home = outside / "home";
  Checker viaLink = load();
  EXPECT_EQ(viaLink.CheckSource(at("Library/Keychains"), "large"), blocked("protected:keys"));
  EXPECT_EQ(viaLink.CheckSource(outside / "home/Library/Keychains", "large"), blocked("protected:keys"));
}

TEST_F(ProtectTest, LinkedProtectedFoldersAreSeenThrough) {
  testkit::TempDir outside;
  // ~/Library/Mail is really elsewhere, through a linked ~/Library.
  testkit::MakeDirs(outside / "lib/Mail");
  ASSERT_EQ(::symlink((outside / "lib").c_str(), at("Library").c_str()), 0);
  // A photo library moved to another disk and linked back.
  testkit::MakeDirs(outside / "disk/Trip.photoslibrary");
  testkit::MakeDirs(at("Pictures"));
  ASSERT_EQ(::symlink((outside / "disk/Trip.photoslibrary").c_str(), at("Pictures/Trip.photoslibrary").c_str()), 0);
  Checker c = load();
  EXPECT_EQ(c.CheckSource(outside / "lib/Mail/V10", "large"), blocked("protected:mail"));
  EXPECT_EQ(c.CheckSource(outside / "disk/Trip.photoslibrary/database", "large"), blocked("protected:photos"));
  EXPECT_EQ(c.CheckSource(outside / "disk/other", "large"), kFree);
}

// The verdicts for a folder's entries, worked out once for the folder, are
// those CheckSource gives for each entry's path: above, at and below
// protected folders, at an exception's depth and next to it, for whitelist
// lines, for any letter case and form of a name, and through a linked
// folder.
TEST_F(ProtectTest, AFoldersVerdictsAreThoseOfItsEntries) {
  testkit::TempDir outside;
  testkit::MakeDirs(at("Library/Keychains"));
  testkit::MakeDirs(at("Projects"));
  testkit::MakeDirs(at("Library/Application Support/MobileSync/Backup"));
  ASSERT_EQ(::symlink(at("Library").c_str(), (outside / "lib").c_str()), 0);
  ASSERT_EQ(::symlink(at("Projects").c_str(), (outside / "work").c_str()), 0);
  testkit::WriteFile(e.WhitelistFile(), "~/Projects/keep-*\n~/Caf\u00e9\n");
  Checker c = load();
  const std::string backups = at("Library/Application Support/MobileSync/Backup");
  const std::string folders[] = {"/",
                                 home.path(),
                                 at("Library"),
                                 at("LIBRARY/keychains"),
                                 at("Library/Caches"),
                                 backups,
                                 backups + "/00008110-001A",
                                 at("Projects"),
                                 at("Projects/keep-me"),
                                 outside / "lib",
                                 outside / "work",
                                 outside.path()};
  const char* names[] = {"Library",     "Keychains", "login.keychain-db", "00008110-001A",
                         "Manifest.db", "keep-me",   "Keep-ME",           "other",
                         "Cafe\u0301",  "lib"};
  const char* sources[] = {"", "backups", "large"};
  int blockedOnes = 0, freeOnes = 0;
  for (const std::string& folder : folders) {
    // A folder that is not there is matched as written, as CheckSource does.
    const std::string real = platform::RealPath(folder).value_or(folder);
    const FolderCheck inFolder = c.InFolder(folder, real);
    for (const char* name : names)
      for (const char* source : sources) {
        const std::string p = path::Join({folder, name});
        const Verdict want = c.CheckSource(p, source);
        EXPECT_EQ(inFolder.CheckSource(name, source), want) << p << " for " << source;
        (want.Blocked ? blockedOnes : freeOnes)++;
      }
  }
  EXPECT_GT(blockedOnes, 0);
  EXPECT_GT(freeOnes, 0);
}

// A load resolves each folder on the way once; the list it compiles is the
// one a fresh realpath for every path gives, whatever the links among the
// folders: linked parents, a relative link that climbs out of a linked
// folder, a chain, a loop, a missing folder and a file where a folder would
// be.
TEST_F(ProtectTest, TheFolderCacheCompilesTheSameList) {
  testkit::TempDir outside;
  testkit::MakeDirs(outside / "lib/Mail");
  testkit::MakeDirs(outside / "Documents/notes");
  testkit::MakeDirs(outside / "disk/Trip.photoslibrary");
  testkit::MakeDirs(at("Pictures"));
  testkit::WriteFile(at("afile"), "x");
  const std::pair<std::string, std::string> links[] = {
      {outside / "lib", at("Library")},
      {outside / "disk/Trip.photoslibrary", at("Pictures/Trip.photoslibrary")},
      {"Library/../Documents", at("twisty")},  // ".." taken after the link, as realpath does
      {"c2", at("c1")},
      {"c3", at("c2")},
      {"Library", at("c3")},
      {"loop2", at("loop1")},
      {"loop1", at("loop2")},
      {home.path(), outside / "home"},
  };
  for (const auto& [target, link] : links) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  for (const char* line : {"~/twisty/notes", "~/c1/Mail/x", "~/loop1/inner", "~/missing/deeper/x", "~/afile/x",
                           "~/Library/Mail/../Mail/y", "~/c1/*/z", "/"})
    ASSERT_TRUE(AddWhitelist(e, line)) << line;

  for (const std::string& h : {home.path(), outside / "home"}) {
    e.Home = h;
    auto cached = detail::loadResolving(e, detail::Resolving::kCached);
    auto each = detail::loadResolving(e, detail::Resolving::kEachPath);
    ASSERT_TRUE(cached && each);
    const std::vector<std::string> got = detail::inspect::patterns(*cached);
    EXPECT_EQ(got, detail::inspect::patterns(*each)) << h;
    // The links were followed at all: the resolved spellings are there.
    const std::string resolved = text::NameKey(path::Join({outside.path(), "Documents/notes"}).substr(1));
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& p) { return p.ends_with(resolved); }));
  }
}

// The home folder is text, never a pattern: whatever characters its path
// holds, every entry and every "~/" whitelist line below it still matches,
// and a folder that its characters would match as a pattern is not taken
// for it.
TEST(HomeWithPatternCharacters, IsMatchedAsText) {
  struct Case {
    std::string home;       // below a temporary folder
    std::string lookalike;  // what the home's characters match as a pattern
  };
  const Case cases[] = {
      {"Data [2]/Users/ann", "Data 2/Users/ann"},
      {"x [1]/ann", "x 1/ann"},
      {"a*b/ann", "axyb/ann"},
      {"q?/ann", "qz/ann"},
      {"back\\slash/ann", "backslash/ann"},
      {"[ab]/ann", "a/ann"},
      {"open[/ann", "openx/ann"},  // no valid pattern at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    testkit::TempDir root;
    const std::string home = root / c.home;
    testkit::MakeDirs(home + "/Library");
    env::Env e = env::New(home);
    testkit::WriteFile(e.WhitelistFile(), "~/keep.txt\n~/Projects/keep-*\n");
    auto loaded = Load(e);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const Checker& checker = *loaded;
    EXPECT_EQ(checker.CheckSource(home + "/.ssh", "large"), blocked("protected:keys"));
    EXPECT_EQ(checker.CheckSource(home + "/.ssh/id_ed25519", "large"), blocked("protected:keys"));
    EXPECT_EQ(checker.CheckSource(home + "/Library/Keychains", "system.caches"), blocked("protected:keys"));
    EXPECT_EQ(checker.CheckSource(home + "/.claude.json", "large"), blocked("protected:claude"));
    EXPECT_EQ(checker.CheckSource(home + "/keep.txt", "large"), blocked("whitelisted:~/keep.txt"));
    EXPECT_EQ(checker.CheckSource(home + "/Projects/keep-me", "purge:node_modules"),
              blocked("whitelisted:~/Projects/keep-*"));
    EXPECT_EQ(checker.CheckSource(home + "/Library/Caches/com.apple.Safari", "x"), kFree);
    EXPECT_EQ(checker.CheckSource(root / (c.lookalike + "/.ssh"), "large"), kFree);
  }
}

// The real spellings of a home with such characters are text as well: the
// home reached through a link, and a linked folder inside it.
TEST(HomeWithPatternCharacters, LinkedSpellingsAreText) {
  testkit::TempDir root;
  const std::string home = root / "x [1]/ann";
  testkit::MakeDirs(home);
  testkit::MakeDirs(root / "lib [2]/Mail");
  ASSERT_EQ(::symlink((root / "lib [2]").c_str(), (home + "/Library").c_str()), 0);
  ASSERT_EQ(::symlink(home.c_str(), (root / "link").c_str()), 0);
  env::Env e = env::New(root / "link");
  auto c = Load(e);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->CheckSource(home + "/.ssh", "large"), blocked("protected:keys"));
  EXPECT_EQ(c->CheckSource(root / "link/.ssh", "large"), blocked("protected:keys"));
  EXPECT_EQ(c->CheckSource(root / "lib [2]/Mail/V10", "large"), blocked("protected:mail"));
  EXPECT_EQ(c->CheckSource(root / "lib 2/Mail/V10", "large"), kFree);
}

TEST_F(ProtectTest, ExtraFilesAndLines) {
  auto tree = FileTree::FromFiles({{"extra.yml", R"(- id: "games"
  paths: ["~/Games/*/saves"]
  reason: {en: "Saved games"}
)"}}).value();
  e.ProtectExtra = [&](const env::Env&) -> Result<ExtraFiles> { return ExtraFiles{tree, {"~/keep"}}; };
  Checker c = load();
  EXPECT_EQ(c.CheckSource(at("Games/Quest/saves/1.sav"), "large"), blocked("protected:games"));
  EXPECT_EQ(c.CheckSource(at("Games/Quest/cache"), "large"), kFree);
  EXPECT_EQ(c.CheckSource(at("keep/x"), "large"), blocked("whitelisted:~/keep"));
  EXPECT_EQ(c.Reason("games"), "Saved games");
  EXPECT_EQ(c.CheckSource(at("Games"), "large"), blocked("protected:games"));
  // Built-in entries come first.
  EXPECT_EQ(c.CheckSource(home.path(), "large"), blocked("protected:jetbrains"));
}

TEST_F(ProtectTest, LoadFailures) {
  {
    e.ProtectExtra = [](const env::Env&) -> Result<ExtraFiles> { return Fail(Error::New("bad settings")); };
    EXPECT_EQ(Load(e).error().Message(), "bad settings");
  }
  {
    auto tree = FileTree::FromFiles({{"core.yml", "- id: jetbrains\n  paths: [\"~/x\"]\n  reason: {en: x}\n"}}).value();
    e.ProtectExtra = [&](const env::Env&) -> Result<ExtraFiles> { return ExtraFiles{tree, {}}; };
    // Ids are unique within one load of files; the bundle is loaded apart
    // from the built-in list.
    EXPECT_TRUE(Load(e));
    tree = FileTree::FromFiles({{"empty.yml", ""}}).value();
    EXPECT_EQ(Load(e).error().Message(), "rule bundle: protect: empty.yml: EOF");
  }
  {
    e.ProtectExtra = [](const env::Env&) -> Result<ExtraFiles> { return ExtraFiles{std::nullopt, {"Documents"}}; };
    EXPECT_EQ(Load(e).error().Message(),
              "whitelist " + e.WhitelistFile() + ": \"Documents\": use an absolute path or one starting with ~/");
  }
  e.ProtectExtra = nullptr;
  // The system would read such a line only up to its NUL byte.
  testkit::WriteFile(e.WhitelistFile(), std::string("~/ok\n~/keep.txt") + '\0' + "\n");
  EXPECT_EQ(Load(e).error().Message(),
            "whitelist " + e.WhitelistFile() + ": \"~/keep.txt\\x00\": a path cannot hold a NUL byte");
  testkit::WriteFile(e.WhitelistFile(), "~/ok\n~/**/node_modules\n");
  EXPECT_EQ(Load(e).error().Message(), "whitelist " + e.WhitelistFile() + ": \"~/**/node_modules\": ** is not allowed");
  ::unlink(e.WhitelistFile().c_str());
  testkit::MakeDirs(e.WhitelistFile());
  EXPECT_EQ(Load(e).error().Message(), "read " + e.WhitelistFile() + ": is a directory");
}

TEST(ValidateFS, Refusals) {
  const std::string en = "  reason: {en: x}\n";
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {{{"empty.yml", ""}}, "protect: empty.yml: EOF"},
      {{{"a.yml", "# only a comment\n"}}, "protect: a.yml: EOF"},
      {{{"README.md", "x"}}, "protect: no protection files found"},
      {{{"sub/a.yml", "[]"}}, "protect: no protection files found"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n  colour: red\n"}},
       "protect: a.yml: yaml: line 3: field colour not found in type entry"},
      {{{"a.yml", "id: x\n"}}, "protect: a.yml: yaml: line 1: cannot unmarshal !!map into []entry"},
      {{{"a.yml", "- paths: [\"~/x\"]\n" + en}}, "protect: a.yml: entry without id"},
      {{{"a.yml", "- id: x\n" + en}}, "protect: a.yml: entry \"x\" has no paths"},
      {{{"a.yml", "- id: x\n  paths: [\"/x\"]\n" + en}}, "protect: a.yml: entry \"x\": path \"/x\" must start with ~/"},
      {{{"a.yml", "- id: x\n  paths: [\"~/**\"]\n" + en}}, "protect: a.yml: entry \"x\": \"~/**\": ** is not allowed"},
      {{{"a.yml", "- id: x\n  paths: [\"~/.ssh\\0\"]\n" + en}},
       "protect: a.yml: entry \"x\": \"~/.ssh\\x00\": a path cannot hold a NUL byte"},
      {{{"a.yml", "- id: x\n  paths: [\"~/a[\"]\n" + en}},
       "protect: a.yml: entry \"x\": \"~/a[\": syntax error in pattern"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n  reason: {de: x}\n"}}, "protect: a.yml: entry \"x\" has no reason.en"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n  reason: {en: \"\"}\n"}},
       "protect: a.yml: entry \"x\" has no reason.en"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n" + en + "  allow: [{source: xcode.cache, paths: [\"~/x/*\"]}]\n"}},
       "protect: a.yml: entry \"x\": allow source \"xcode.cache\" must be a dedicated command (one of backups, "
       "messages, uninstall, reset, large, trash, installer, dupes, similar, tidy, packages, optimize, login-items, "
       "analyze), never a rule id"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n" + en + "  allow: [{source: large}]\n"}},
       "protect: a.yml: entry \"x\": allow for \"large\" has no paths"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n" + en + "  allow: [{source: large, paths: [\"x/*\"]}]\n"}},
       "protect: a.yml: entry \"x\": allow path \"x/*\" must start with ~/"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n" + en + "  allow: [{source: large, paths: [\"~/x/[\"]}]\n"}},
       "protect: a.yml: entry \"x\": allow: \"~/x/[\": syntax error in pattern"},
      {{{"a.yml", "- id: x\n  paths: [\"~/x\"]\n" + en}, {"b.yml", "- id: x\n  paths: [\"~/y\"]\n" + en}},
       "protect: b.yml: duplicate id \"x\""},
  };
  for (const Case& c : cases) {
    FileTree tree = FileTree::FromFiles(c.files).value();
    Status st = ValidateFS(tree);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Sub-folders and other files are left alone.
  EXPECT_TRUE(ValidateFS(FileTree::FromFiles({{"a.yml", "[]"}, {"sub/b.yml", "bad: ["}, {"README.md", ""}}).value()));
}

TEST(WhitelistEntry, Checks) {
  for (const char* ok : {"~", "~/x", "/", "/opt/*", "~/Projects/keep-*", "~/a b"})
    EXPECT_TRUE(CheckWhitelistEntry(ok)) << ok;
  const std::pair<std::string, std::string> bad[] = {
      {"", "empty whitelist entry"},
      {"~/a\nb", "\"~/a\\nb\": an entry is one line"},
      {"~/a\r", "\"~/a\\r\": an entry is one line"},
      {"#~/x", "\"#~/x\": an entry cannot start with #"},
      {"Documents", "\"Documents\": use an absolute path or one starting with ~/"},
      {"~ann/x", "\"~ann/x\": use an absolute path or one starting with ~/"},
      {" ~/x", "\" ~/x\": use an absolute path or one starting with ~/"},
      {"~/**/x", "\"~/**/x\": ** is not allowed"},
      {"/a/[b", "\"/a/[b\": syntax error in pattern"},
      {std::string("~/keep.txt\0", 11), "\"~/keep.txt\\x00\": a path cannot hold a NUL byte"},
  };
  for (auto [entry, want] : bad) EXPECT_EQ(CheckWhitelistEntry(entry).error().Message(), want) << entry;
}

TEST_F(ProtectTest, AddWhitelist) {
  // The state folder is made on the way, private to the user.
  ASSERT_TRUE(AddWhitelist(e, "  ~/x  "));
  struct stat st;
  ASSERT_EQ(::stat(e.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(e.WhitelistFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "~/x\n");

  // Already listed (spelled with blanks around it in the file): nothing is
  // written, not even the missing final newline.
  testkit::WriteFile(e.WhitelistFile(), "# mine\n  ~/x \n~/y", 0600);
  ASSERT_TRUE(AddWhitelist(e, "~/x"));
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "# mine\n  ~/x \n~/y");
  // A new line goes after a final newline that is added first.
  ASSERT_TRUE(AddWhitelist(e, "/opt/*"));
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "# mine\n  ~/x \n~/y\n/opt/*\n");
  EXPECT_EQ(ReadWhitelist(e).value(), (std::vector<std::string>{"~/x", "~/y", "/opt/*"}));

  EXPECT_EQ(AddWhitelist(e, "~/**/x").error().Message(), "\"~/**/x\": ** is not allowed");
  EXPECT_EQ(AddWhitelist(e, "Documents").error().Message(),
            "\"Documents\": use an absolute path or one starting with ~/");
  EXPECT_EQ(AddWhitelist(e, "   ").error().Message(), "empty whitelist entry");
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "# mine\n  ~/x \n~/y\n/opt/*\n");
}

TEST_F(ProtectTest, AddWhitelistNeverWritesThroughALink) {
  testkit::TempDir outside;
  testkit::MakeDirs(e.StateDir, 0700);
  testkit::WriteFile(outside / "target", "");
  ASSERT_EQ(::symlink((outside / "target").c_str(), e.WhitelistFile().c_str()), 0);
  Status st = AddWhitelist(e, "~/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(safefile::ErrRefused)) << st.error().Message();
  EXPECT_EQ(testkit::ReadFile(outside / "target"), "");
}

TEST_F(ProtectTest, RemoveWhitelist) {
  // No file: nothing to remove, nothing written, no error.
  ASSERT_TRUE(RemoveWhitelist(e, "~/x"));
  struct stat st;
  EXPECT_NE(::stat(e.StateDir.c_str(), &st), 0);

  const std::string before = "# ~/x stays: comments are never removed\n# ~/x\n  ~/x\t\n~/keep  \n~/x\n";
  testkit::WriteFile(e.WhitelistFile(), before, 0600);
  ASSERT_TRUE(RemoveWhitelist(e, "~/absent"));
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), before);

  ASSERT_TRUE(RemoveWhitelist(e, " ~/x "));
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "# ~/x stays: comments are never removed\n# ~/x\n~/keep  \n");
  EXPECT_EQ(RemoveWhitelist(e, "").error().Message(), "empty whitelist entry");
  EXPECT_EQ(RemoveWhitelist(e, " \t").error().Message(), "empty whitelist entry");
  // A commented line is not an entry, even when asked for by its text.
  ASSERT_TRUE(RemoveWhitelist(e, "# ~/x"));
  EXPECT_EQ(testkit::ReadFile(e.WhitelistFile()), "# ~/x stays: comments are never removed\n# ~/x\n~/keep  \n");
}

TEST_F(ProtectTest, ReadWhitelist) {
  EXPECT_TRUE(ReadWhitelist(e).value().empty());
  testkit::WriteFile(e.WhitelistFile(), "\r\n  # c\n~/a \n\n\t/b\n");
  EXPECT_EQ(ReadWhitelist(e).value(), (std::vector<std::string>{"~/a", "/b"}));
}

// A name that the glob of one segment matches, so a rule's pattern becomes
// one path it could really produce.
std::string sample(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); i++) {
    char ch = pattern[i];
    if (ch == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') i++;
      out += "kirvsample";
    } else if (ch == '?') {
      out += 'k';
    } else if (ch == '[') {
      size_t end = pattern.find(']', i);
      out += pattern[i + 1] == '^' ? 'k' : pattern[i + 1];
      i = end;
    } else if (ch == '\\') {
      out += pattern[++i];
    } else {
      out += ch;
    }
  }
  return out;
}

// No built-in cleanup rule may point at what the protection list keeps:
// such a rule would only ever produce skipped items.
TEST_F(ProtectTest, BuiltinRulesAreNotProtected) {
  std::vector<rules::Rule> all = rules::Load(builtin::FS().Sub("cleaners").value()).value();
  ASSERT_FALSE(all.empty());
  Checker c = load();
  for (const rules::Rule& r : all)
    for (const std::string& p : r.Paths) {
      const std::string concrete = e.Expand(sample(p));
      EXPECT_EQ(c.CheckSource(concrete, r.ID), kFree) << r.ID << ": " << p << " as " << concrete;
    }
}

TEST(Entry, JSON) {
  Entry entry{"x", {"~/x"}, {{"en", "X"}}, {}};
  EXPECT_EQ(json::Encode(ToJSON(entry)), R"({"id":"x","paths":["~/x"],"reason":{"en":"X"}})");
  entry.Allow.push_back({"backups", {"~/x/*"}});
  EXPECT_EQ(json::Encode(ToJSON(entry)),
            R"({"id":"x","paths":["~/x"],"reason":{"en":"X"},"allow":[{"source":"backups","paths":["~/x/*"]}]})");
}

}  // namespace
}  // namespace kirv::protect
