/*
 * Gives tests temporary folders, file and environment helpers, and ways to run a test body under
 * other conditions. RerunTest copies the running test binary into a folder and starts it again,
 * filtered to the current test. AsUnprivileged and WithMountBelow build on it and tell the child
 * its role through environment variables. In the child, ChildHome or MountedChildRoot reads them,
 * prints a marker and returns the path to work on. The parent looks for that marker, because an
 * exit code of 0 alone does not show that the child's part ran.
 */
#include "testkit/testkit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kirv::testkit {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kirv-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolving links in the base folder lets tests compare path_ with paths that the program has
  // resolved itself.
  char* real = ::realpath(tmpl.c_str(), nullptr);
  if (real == nullptr) throw std::runtime_error("realpath failed");
  path_ = real;
  std::free(real);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator yields a folder before entering it, so the mode set here already counts for the
    // descent. Links are skipped because chmod would follow them and change something outside the
    // folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

// Only the last folder gets mode; parents created on the way keep the default permissions.
void MakeDirs(const std::string& path, int mode) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// The mode is set after writing, so it is exact whatever the umask and may even forbid writing.
void WriteFile(const std::string& path, std::string_view content, int mode) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A missing or unreadable file reads as "", the same as an empty one; Exists tells them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still exists.
  return ::lstat(path.c_str(), &st) == 0;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << " failed";
    return 0;
  }
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  // The old value is copied before the change, since setenv may invalidate the pointer. A variable
  // that was unset leaves old_ without a value, so the destructor removes it instead of setting it
  // to "".
  if (const char* old = std::getenv(key_.c_str())) old_ = old;
  if (value)
    ::setenv(key_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(key_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(key_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(key_.c_str());
}

Result<proc::Output> RerunTest(const std::string& dir, std::string program, std::vector<std::string> args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  // There is a current test only while one runs, so this must be called from inside a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::New("cannot find the test binary: " + ec.message()));
  const std::string exe = dir + "/" + self.filename().string();
  std::filesystem::copy_file(self, exe, ec);
  if (ec) return Fail(Error::New("cannot copy the test binary: " + ec.message()));
  ::chmod(exe.c_str(), 0755);
  proc::Cmd cmd;
  cmd.Program = std::move(program);
  cmd.Args = std::move(args);
  // The copy and its filter follow the program's own arguments, giving for example: setpriv
  // --reuid=65534 ... <dir>/<binary> --gtest_filter=Suite.Name.
  cmd.Args.push_back(exe);
  cmd.Args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::vector<std::string> e = proc::ProcessEnv();
  for (const auto& [k, v] : env) e = proc::WithEnv(e, k, v);
  cmd.Env = e;
  auto r = proc::Run(Context::Background(), cmd);
  if (r) return r;
  // A failing exit code is handed back as normal output for the caller to judge; an error remains
  // only when there is no output to return.
  if (const proc::Output* out = proc::OutputOf(r.error())) return *out;
  return Fail(r.error());
}

void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto body = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The thread gets the address of the caller's function, which stays valid because the join below
  // comes before the return.
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

namespace {
constexpr const char* childHome = "KIRV_TEST_CHILD_HOME";
constexpr const char* childMarker = "unprivileged child: started\n";
}  // namespace

// The superuser passes most permission checks, so the check runs directly only for other users.
// Otherwise the test starts again as user 65534, who could not enter the 0700 folder from mkdtemp
// without the chmod.
void AsUnprivileged(const TempDir& tmp, const std::string& home, const std::function<void(const std::string&)>& check) {
  if (::geteuid() != 0) {
    check(home);
    return;
  }
  if (!proc::LookPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  ::chmod(tmp.path().c_str(), 0755);
  auto out =
      RerunTest(tmp.path(), "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups"}, {{childHome, home}});
  ASSERT_TRUE(out) << out.error().Message();
  // A filter that matches no test also exits with 0, so the marker is needed as well.
  EXPECT_NE(out->StdoutBytes.find(childMarker), std::string::npos) << out->StdoutBytes << out->StderrBytes;
  EXPECT_EQ(out->ExitCode, 0) << out->StdoutBytes << out->StderrBytes;
}

const char* ChildHome() {
  const char* home = std::getenv(childHome);
  if (home != nullptr) std::fputs(childMarker, stdout);
  return home;
}

namespace {
constexpr const char* mountRoot = "KIRV_TEST_MOUNT_ROOT";
constexpr const char* mountSource = "KIRV_TEST_MOUNT_SOURCE";
constexpr const char* mountMarker = "kirv-mount-child: started\n";
constexpr const char* noMount = "kirv-mount-child: no mount\n";
}  // namespace

void WithMountBelow(const TempDir& tmp, const std::string& root, const std::function<void(const std::string&)>& fill) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs the superuser";
  if (!proc::LookPath("unshare") || !proc::LookPath("mount")) GTEST_SKIP() << "unshare or mount is missing";
  std::string shm = "/dev/shm/kirv-test-XXXXXX";
  if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  // The content is put in place before the child starts and shows up there through the bind mount.
  fill(shm);
  ::chmod(tmp.path().c_str(), 0755);
  auto out = RerunTest(tmp.path(), "unshare", {"--mount", "--propagation", "private"},
                       {{mountRoot, root}, {mountSource, shm}});
  std::error_code ec;
  // Removed before the assertions, which may return early.
  std::filesystem::remove_all(shm, ec);
  ASSERT_TRUE(out) << out.error().Message();
  if (out->StdoutBytes.find(mountMarker) == std::string::npos || out->StdoutBytes.find(noMount) != std::string::npos)
    GTEST_SKIP() << "no private mount here: " << out->StderrBytes;
  EXPECT_EQ(out->ExitCode, 0) << out->StdoutBytes << out->StderrBytes;
}

// Returns null in the parent, where the variables are not set. In the child, root must already
// hold a folder named mnt.
const char* MountedChildRoot() {
  const char* root = std::getenv(mountRoot);
  const char* source = std::getenv(mountSource);
  if (root == nullptr || source == nullptr) return nullptr;
  std::fputs(mountMarker, stdout);
  proc::Cmd cmd;
  cmd.Program = "mount";
  cmd.Args = {"--bind", source, std::string(root) + "/mnt"};
  if (!proc::Run(Context::Background(), cmd)) {
    // Nothing to test without the mount: the parent reads this and skips.
    std::fputs(noMount, stdout);
    // _Exit does not flush stdio, so without this the parent would miss the line. Leaving here
    // also keeps the test body from running without its mount.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return root;
}

void Git(const std::string& dir, const std::vector<std::string>& args) {
  auto git = proc::LookPath("git");
  ASSERT_TRUE(git) << "git is needed by this test";
  proc::Cmd cmd;
  cmd.Program = *git;
  // These options must come before the subcommand in args. With the user's and the system's
  // configuration switched off below, they supply the identity a commit needs and a fixed branch
  // name.
  cmd.Args = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Env =
      proc::WithEnv(proc::WithEnv(proc::ProcessEnv(), "GIT_CONFIG_GLOBAL", "/dev/null"), "GIT_CONFIG_NOSYSTEM", "1");
  cmd.MergeOutput = true;
  auto r = proc::Run(Context::Background(), cmd);
  const proc::Output* out = r ? &*r : proc::OutputOf(r.error());
  ASSERT_TRUE(r) << r.error().Message() << ": " << (out ? out->StdoutBytes : "");
}

}  // namespace kirv::testkit
