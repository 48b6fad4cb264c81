/*
 * Pins the table of tools, its ids, titles and flags, and the lookup rules that decide which rows
 * a command can run. The tests read the table directly, through the row helper, or through a
 * Command, whose tool list a test replaces by binding its own RunSetup. Most expectations are
 * literals, so a deliberate change to the table has to be made here as well.
 */
#include <set>

#include <gtest/gtest.h>

#include "cli/detail.hpp"

namespace kirv::cli {
namespace {

TEST(Tools, TenRowsInOrder) {
  std::vector<std::string> ids, titles;
  for (const Tool& t : tools) {
    ids.push_back(t.id);
    titles.push_back(t.title);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"uninstall", "purge", "large", "dupes", "similar", "installer", "tidy",
                                           "trash", "backups", "login-items"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Uninstall an app", "Build folders", "Large old files", "Duplicate files",
                                              "Similar photos", "Old installers", "Empty folders and broken links",
                                              "Empty the Trash", "iPhone and iPad backups", "Login items"}));
  // Ids are the lookup key, and a search by id stops at the first match, so a repeated id would
  // hide the later row. The set drops duplicates and would then be smaller than the list.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Tools, FoldersAndApps) {
  std::set<std::string> folders, apps;
  for (const Tool& t : tools) {
    if (t.folders) folders.insert(t.id);
    if (t.app) apps.insert(t.id);
    // Only folder tools have default folders.
    if (!t.folders) {
      EXPECT_FALSE(t.defaultDirs) << t.id;
    }
  }
  EXPECT_EQ(folders, (std::set<std::string>{"purge", "large", "dupes", "similar", "installer", "tidy"}));
  EXPECT_EQ(apps, (std::set<std::string>{"uninstall"}));
}

// Returns the first row with this id, pointing into the table itself, or null for an unknown id.
// The tests dereference the result at once, so they must pass an id that the table holds.
const Tool* row(std::string_view id) {
  for (const Tool& t : tools)
    if (t.id == id) return &t;
  return nullptr;
}

TEST(Tools, ShortTexts) {
  EXPECT_EQ(row("purge")->shortText, "Find build folders in your projects (node_modules, target, ...)");
  EXPECT_EQ(row("installer")->shortText, "Find old .dmg, .pkg and .iso files");
  EXPECT_EQ(row("trash")->shortText, "Empty the Trash through quarantine, hidden files included");
  EXPECT_EQ(row("login-items")->shortText, "Stop things from starting at login");
}

TEST(Tools, ByIDIsExactAmongTheToolsThatCanRun) {
  Tool dupes = *row("dupes");
  // The copy gets a stub producer, so the lookup counts it as able to run whatever the table holds
  // for it.
  dupes.plan = [](const env::Env&, const std::vector<std::string>&, const std::string&) -> PlanFunc { return {}; };
  Command c;
  RunSetup s;
  s.Tools = [dupes] { return std::vector<Tool>{dupes}; };
  bindRunSetup(c, s);
  ASSERT_TRUE(toolByID(c, "dupes"));
  EXPECT_EQ(toolByID(c, "dupes")->title, "Duplicate files");
  EXPECT_FALSE(toolByID(c, "Dupes"));
  EXPECT_FALSE(toolByID(c, ""));
  EXPECT_FALSE(toolByID(c, "dupes "));
  // This id is in the table, but not in the list that the bound setup returns.
  EXPECT_FALSE(toolByID(c, "large"));
}

TEST(Tools, RowsWithoutAPlanProducerCannotRun) {
  Command c;
  for (const Tool& t : toolRows(c)) EXPECT_TRUE(t.plan) << t.id;
  for (const Tool& t : tools) {
    if (!t.plan) {
      EXPECT_FALSE(toolByID(c, t.id)) << t.id;
    }
  }
}

TEST(Tools, LargeLooksInTheHomeFolderAlone) {
  env::Env e = env::New("/Users/ann");
  auto dirs = row("large")->defaultDirs(e);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, std::vector<std::string>{"/Users/ann"});
}

TEST(Tools, RootsOfAsksAnewEachTime) {
  int calls = 0;
  // The result changes with each call, so a remembered first answer would give /h/1 twice.
  DirsFunc f = rootsOf([&calls](const env::Env& e) {
    ++calls;
    return std::vector<std::string>{e.Home + "/" + std::to_string(calls)};
  });
  env::Env e = env::New("/h");
  EXPECT_EQ(*f(e), std::vector<std::string>{"/h/1"});
  EXPECT_EQ(*f(e), std::vector<std::string>{"/h/2"});
}

}  // namespace
}  // namespace kirv::cli
