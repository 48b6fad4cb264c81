// Listing installed apps: bundles whose Info.plist is XML are read in
// process, the others through one plutil run each (here a stand-in that
// converts its own binary form). Prints the time per bundle of each kind and
// of the XML reader alone on a typical Info.plist.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "apps/apps.hpp"
#include "plist/plist.hpp"

namespace fs = std::filesystem;
using namespace kirv;

namespace {

constexpr int bundles = 200;

std::string infoPlist(int i) {
  std::string dict = fmt::format(
      "<key>CFBundleIdentifier</key><string>com.vendor.app{0}</string><key>CFBundleName</key><string>App {0}"
      "</string><key>CFBundleExecutable</key><string>app{0}</string><key>CFBundleShortVersionString</key>"
      "<string>1.{0}</string><key>BuildDate</key><date>2026-01-02T03:04:05Z</date>",
      i);
  // The size of a real Info.plist comes from the many keys an app declares.
  for (int k = 0; k < 60; k++)
    dict += fmt::format("<key>NSKey{}</key><array><string>value {}</string><true/></array>", k, k);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n";
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

double listMillis(const env::Env& e) {
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<apps::App>> got = apps::List(Context::Background(), e);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!got || got->size() != bundles) {
    fmt::print(stderr, "apps bench: listing failed\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / fmt::format("kirv-apps-bench-{}", ::getpid());
  fs::create_directories(dir / "bin");
  write(dir / "bin/plutil", "#!/bin/sh\nin=$(cat)\nprintf '%s' \"${in#bplist}\"\n");
  fs::permissions(dir / "bin/plutil", fs::perms::owner_all);
  std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  auto host = std::make_shared<env::Host>(env::SystemHost());
  env::Env e = env::New((dir / "home").string());
  e.Host = host;
  for (int i = 0; i < bundles; i++) {
    write(dir / "xml" / fmt::format("App{}.app/Contents/Info.plist", i), infoPlist(i));
    write(dir / "binary" / fmt::format("App{}.app/Contents/Info.plist", i), "bplist" + infoPlist(i));
  }
  host->AppDirs = {(dir / "xml").string()};
  const double xml = listMillis(e);
  host->AppDirs = {(dir / "binary").string()};
  const double binary = listMillis(e);

  const std::string doc = infoPlist(1);
  constexpr int reads = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; i++)
    if (!plist::ParsePlist(doc)) return 1;
  const double parse =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / reads;
  fs::remove_all(dir);

  fmt::print("apps-list xml-plists {} bundles: {:.1f} ms ({:.3f} ms per bundle)\n", bundles, xml, xml / bundles);
  fmt::print("apps-list plutil-plists {} bundles: {:.1f} ms ({:.3f} ms per bundle)\n", bundles, binary,
             binary / bundles);
  fmt::print("plist-parse {} bytes: {:.1f} us\n", doc.size(), parse);
  return 0;
}
