// Kirv's side of the duplicate-search benchmark: runs the search the way
// `kirv dupes --json --min-size 1 DIR` does and prints the groups in the
// shape of that command's JSON document (data.groups: the kept path, the
// extras with their bytes, the sum), nothing moved or planned.
//
//   kirv_dupes_find [--min-size BYTES] DIR...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "dupes/dupes.hpp"
#include "env/env.hpp"

int main(int argc, char** argv) {
  using namespace kirv;
  dupes::Options opts;
  opts.MinSize = 1;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--min-size" && i + 1 < argc) {
      opts.MinSize = std::strtoll(argv[++i], nullptr, 10);
    } else {
      roots.push_back(a);
    }
  }
  auto e = env::FromOS();
  if (!e) {
    fmt::print(stderr, "kirv_dupes_find: {}\n", e.error().Message());
    return 1;
  }
  auto found = dupes::Find(Context::Background(), *e, roots, opts);
  if (!found) {
    fmt::print(stderr, "kirv_dupes_find: {}\n", found.error().Message());
    return 1;
  }
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const dupes::Group& g : found->Groups) {
    nlohmann::ordered_json extras = nlohmann::ordered_json::array();
    for (const dupes::File& f : g.Extras) extras.push_back({{"path", f.Path}, {"bytes", f.Bytes}});
    groups.push_back({{"keep", {{"path", g.Keep.Path}}}, {"extras", extras}, {"bytes", dupes::extraBytes(g)}});
  }
  nlohmann::ordered_json doc = {
      {"schema_version", 1}, {"command", "dupes"}, {"ok", true}, {"data", {{"groups", groups}}}};
  std::string out = doc.dump(2) + "\n";
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
