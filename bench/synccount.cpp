// Counts the calls that force a file to disk in the process it is preloaded
// into (LD_PRELOAD on Linux) and writes the count to the file named by
// KIRV_BENCH_SYNCS when the process exits. Used by the apply benchmark.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> syncs{0};

using syncFn = int (*)(int);

int forward(const char* name, int fd) {
  syncs++;
  auto real = reinterpret_cast<syncFn>(::dlsym(RTLD_NEXT, name));
  return real(fd);
}

__attribute__((destructor)) void report() {
  const char* out = std::getenv("KIRV_BENCH_SYNCS");
  if (out == nullptr) return;
  if (std::FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld\n", syncs.load());
    std::fclose(f);
  }
}

}  // namespace

extern "C" int fsync(int fd) { return forward("fsync", fd); }
extern "C" int fdatasync(int fd) { return forward("fdatasync", fd); }
