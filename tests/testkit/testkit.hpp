// Helpers shared by the test binaries.
#pragma once

#include <string>
#include <string_view>

namespace kirv::testkit {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes content to path (creating parent folders), with the given mode.
void WriteFile(const std::string& path, std::string_view content, int mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path, int mode = 0755);

}  // namespace kirv::testkit
