// Internal parts of the tidy search, shared with its tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tidy/tidy.hpp"

namespace kirv::tidy::detail {

// One search over any number of roots.
class Walker {
 public:
  Walker(const Context& ctx, const env::Env& e);

  // Checks one root and searches it unless an earlier root was the same.
  Status walkRoot(const std::string& given);

  // Whether the search keeps out of this folder whatever is in it: the home
  // folder's Library, the state folder, bundles, Photos libraries, .git
  // and node_modules.
  bool excluded(const std::string& folder) const;

  Found found;

 private:
  // What is known of a folder while its entries go by.
  struct OpenFolder {
    std::string path;
    bool empty = true;
    std::vector<std::string> emptyChildren;
  };

  // The reason a root may not be searched, checking it and each folder
  // above it, as written and where links lead; empty when it may be.
  std::string refusal(const std::string& root) const;
  // Walks one root, deciding for each folder whether it is empty when the
  // walk leaves it.
  Status scan(const std::string& root);
  void left();
  void checkLink(const std::string& path);
  void checkFile(const std::string& path, const platform::FileInfo& info);
  void add(std::string path, std::string_view kind, std::string target = "");

  const Context& ctx_;
  std::string home_;
  finders::SkipRule keptOut_;
  std::set<std::string> seen_;      // the roots searched
  std::set<std::string> recorded_;  // the paths found
  std::vector<OpenFolder> open_;    // the folders the walk is in, root first
};

}  // namespace kirv::tidy::detail
