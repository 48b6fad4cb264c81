// Helpers shared by the test binaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace kirv::testkit {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away. Its path is clean and free of symbolic
// links (macOS gives TMPDIR with a final "/" under /var, a link to
// /private/var), so it compares equal to the paths the code under test
// cleans or resolves.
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
// Whether anything is at path, a dangling symbolic link too.
bool Exists(const std::string& path);
// The permission bits (07777) of what is at path, a link not followed; a
// test failure and 0 when nothing is there.
uint32_t ModeOf(const std::string& path);

// Sets an environment variable for the life of the object (nullopt unsets
// it) and then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// Runs the current test again in a child process through program and its
// arguments (setpriv to drop the superuser's rights, unshare for a mount
// namespace), with extra environment entries by which the test knows it is
// the child. The test binary is copied into dir first, so that any user can
// run it. The child's output comes back also when it failed; only a child
// that never ran is an error.
Result<proc::Output> RerunTest(const std::string& dir, std::string program, std::vector<std::string> args,
                               const std::vector<std::pair<std::string, std::string>>& env);

// Runs git with args in dir for a fixture (git -C DIR ARGS...), with neither
// the machine's nor the user's settings, a fixed author and "main" as the
// first branch; a test failure when it fails.
void Git(const std::string& dir, const std::vector<std::string>& args);

// Runs fn on a thread whose stack holds only the given number of bytes and
// waits for it: code that recurses once per level of a deep tree runs out
// of such a stack long before an iterative walk notices it.
void OnSmallStack(size_t bytes, const std::function<void()>& fn);

// Permissions do not stop the superuser, who runs the tests in CI, so a
// test of a refused read runs again in a child as nobody:
//
//   TEST(X, Y) {
//     if (const char* home = ChildHome()) return check(home);  // the child
//     ... make the tree under home, take the permissions away ...
//     AsUnprivileged(tmp, home, check);
//   }
//
// AsUnprivileged runs check(home) at once for any other user; for the
// superuser it runs the current test again as nobody (skipping it where
// setpriv is missing) and expects the child to pass. tmp holds home.
void AsUnprivileged(const TempDir& tmp, const std::string& home, const std::function<void(const std::string&)>& check);
// In that child: the home folder the parent made; nullptr in the parent.
const char* ChildHome();

// A tree that holds a mount point: the current test runs again in a child
// with a mount namespace of its own, where a folder of /dev/shm (a tmpfs, so
// another device) is bound at root/mnt:
//
//   TEST(X, Y) {
//     if (const char* root = MountedChildRoot()) return check(root);  // the child
//     ... make the tree under root, root/mnt included ...
//     WithMountBelow(tmp, root, [](const std::string& shm) { ... fill it ... });
//   }
//
// In the child, MountedChildRoot makes the bind and gives root; when the
// bind fails the child ends there and the parent's test is skipped, as it
// is for a user other than the superuser or without unshare or /dev/shm.
// The parent expects the child to pass. tmp holds root.
void WithMountBelow(const TempDir& tmp, const std::string& root, const std::function<void(const std::string&)>& fill);
const char* MountedChildRoot();

}  // namespace kirv::testkit
