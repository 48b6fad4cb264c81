// Counts the calls that force a file to disk in the process it is preloaded
// into (LD_PRELOAD on Linux) and writes the count to the file named by
// KIRV_BENCH_SYNCS when the process exits, and its peak memory to the one
// named by KIRV_BENCH_PEAK. Used by the apply benchmark.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> syncs{0};

using SyncFn = int (*)(int);

int forward(const char* name, int fd) {
  syncs++;
  auto real = reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, name));
  return real(fd);
}

// The process's own peak resident memory in KB. A child's peak as its
// parent's wait reports it also counts the parent's memory at the spawn: the
// spawned child shared it until the exec replaced it.
long peakKB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

void writeNumber(const char* env, long n) {
  const char* out = std::getenv(env);
  if (out == nullptr) return;
  if (std::FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld\n", n);
    std::fclose(f);
  }
}

__attribute__((destructor)) void report() {
  writeNumber("KIRV_BENCH_SYNCS", syncs.load());
  writeNumber("KIRV_BENCH_PEAK", peakKB());
}

}  // namespace

extern "C" int fsync(int fd) { return forward("fsync", fd); }
extern "C" int fdatasync(int fd) { return forward("fdatasync", fd); }
