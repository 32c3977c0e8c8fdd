// A namespace that is not the caller's own, or whose registry was rewritten,
// is refused with a status: never joined, never a reason to abort. Each case
// builds a namespace of its own with real processes, spoils a real file of
// it and lets a fresh process try to use it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "internal/namespace/registry.h"
#include "named_rows.h"
#include "platform/dosmemory.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"

namespace ns = platform::ns;
using testing_support::ChildProcess;

namespace {

using testing_support::PrintTo;  // rows print as their names

constexpr int kChildMs = 10000;
constexpr uid_t kNobody = 65534;

// A namespace beside the test's own (removed with it at the end).
std::string subNamespace(const std::string& what) {
  return testing_support::testNamespace() + "-" + what;
}

std::string registryPath(const std::string& space) { return "/dev/shm" + space; }

// The only object of a kind ("ext", "mem") the namespace holds.
std::string objectPath(const std::string& space, const char* what) {
  const std::string prefix = space.substr(1) + "." + what + ".";
  std::string found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (const dirent* file = readdir(dir)) {
    if (std::strncmp(file->d_name, prefix.c_str(), prefix.size()) == 0) {
      found = std::string("/dev/shm/") + file->d_name;
    }
  }
  closedir(dir);
  return found;
}

// Runs a child in another namespace.
ChildProcess spawnIn(const std::string& space, const std::string& child,
                     const std::vector<std::string>& args = {}) {
  const std::string ours = testing_support::testNamespace();
  setenv("NLOS2_NAMESPACE", space.c_str(), 1);
  ChildProcess process = ChildProcess::spawn(child, args);
  setenv("NLOS2_NAMESPACE", ours.c_str(), 1);
  return process;
}

KARVO_CHILD(trustAttach) { return static_cast<int>(ns::attach()); }

// Creates a queue and named shared memory, then stops until it is killed.
KARVO_CHILD(trustHoldObjects) {
  HQUEUE hq = 0;
  PVOID memory = nullptr;
  APIRET rc = DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\HELD");
  if (rc == NO_ERROR) {
    rc = DosAllocSharedMem(&memory, "\\SHAREMEM\\HELD", 8192, PAG_READ | PAG_WRITE | PAG_COMMIT);
  }
  if (rc != NO_ERROR) return static_cast<int>(rc);
  raise(SIGSTOP);
  return 0;
}

// What a fresh process gets from the namespace: creating a named event,
// opening the held queue, or the held shared memory.
KARVO_CHILD(trustProbe) {
  const std::string what = args.at(0);
  if (what == "queue") {
    HQUEUE hq = 0;
    return static_cast<int>(DosOpenQueue(nullptr, &hq, "\\QUEUES\\HELD"));
  }
  if (what == "memory") {
    PVOID memory = nullptr;
    return static_cast<int>(DosGetNamedSharedMem(&memory, "\\SHAREMEM\\HELD", PAG_READ));
  }
  HEV hev = 0;
  return static_cast<int>(DosCreateEventSem("\\SEM32\\PROBE", &hev, 0, FALSE32));
}

// ---- files that are not the caller's own ----

struct Untrusted {
  const char* name;
  const char* file;   // "registry", or the object a held queue or memory lives in
  const char* probe;  // what the fresh process tries
  bool needsRoot;     // giving a file away takes root
  void (*spoil)(const std::string& path);
};

void giveToNobody(const std::string& path) { ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0); }
void openToOthers(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }
void replaceByALink(const std::string& path) {
  ASSERT_EQ(rename(path.c_str(), (path + "-real").c_str()), 0);
  ASSERT_EQ(symlink((path + "-real").c_str(), path.c_str()), 0);
}

class UntrustedNamespace : public testing::TestWithParam<Untrusted> {};

TEST_P(UntrustedNamespace, IsRefusedWithAccessDenied) {
  const Untrusted& row = GetParam();
  if (row.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string space = subNamespace(std::string("untrusted-") + row.name);
  ChildProcess holder = spawnIn(space, "trustHoldObjects");
  ASSERT_TRUE(testing_support::waitUntilStopped(holder.pid(), kChildMs));
  const std::string file = row.file;
  const std::string path = file == "registry" ? registryPath(space)
                           : file == "ext"    ? objectPath(space, "ext")
                                              : objectPath(space, "mem");
  ASSERT_FALSE(path.empty()) << "the holder made its " << file;
  row.spoil(path);
  ChildProcess probe = spawnIn(space, "trustProbe", {row.probe});
  EXPECT_EQ(probe.wait(kChildMs), static_cast<int>(ERROR_ACCESS_DENIED));
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(kChildMs), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedNamespace,
    testing::Values(Untrusted{"RegistryOfAnotherUser", "registry", "event", true, giveToNobody},
                    Untrusted{"RegistryOpenToOthers", "registry", "event", false, openToOthers},
                    Untrusted{"RegistryReplacedByALink", "registry", "event", false,
                              replaceByALink},
                    Untrusted{"QueueStorageOfAnotherUser", "ext", "queue", true, giveToNobody},
                    Untrusted{"SharedMemoryOpenToOthers", "mem", "memory", false, openToOthers}),
    [](const testing::TestParamInfo<Untrusted>& row) { return std::string(row.param.name); });

// ---- a registry rewritten in place ----

struct Rewrite {
  const char* name;
  void (*apply)(ns::Registry& registry);
  APIRET expected;
};

// How a robust pthread mutex of glibc looks when it names an owner but has
// lost its kind: locking it used to fail an assertion.
void lockNamingAStranger(ns::Registry& registry) {
  const std::uint32_t words[5] = {0, 0, 12345, 0, 0};
  std::memcpy(reinterpret_cast<unsigned char*>(&registry) + offsetof(ns::Registry, lock), words,
              sizeof words);
}
void lockFullOfGarbage(ns::Registry& registry) {
  std::memset(static_cast<void*>(&registry.lock), 0xA5, sizeof registry.lock);
}
void magicRewritten(ns::Registry& registry) { registry.magic = 0; }
void layoutOfAnotherVersion(ns::Registry& registry) { registry.layout = ns::kLayout - 1; }
void segmentOutsideTheArena(ns::Registry& registry) {
  ns::EntryHeader& entry = registry.entries[3];
  entry.generation = 1;
  entry.kind = static_cast<std::uint32_t>(ns::Kind::SharedMem);
  entry.shared = 1;
  entry.segmentOffset = ns::kArenaBytes;
  entry.segmentBytes = ns::kPage;
  entry.handle.store(ns::makeHandle(3, 1));
  entry.state = ns::kLive;
}
void openerOfNoEntry(ns::Registry& registry) { registry.openers[7].entry = ns::kMaxEntries + 9; }

class RewrittenRegistry : public testing::TestWithParam<Rewrite> {};

TEST_P(RewrittenRegistry, AnswersWithAStatusInsteadOfAborting) {
  const Rewrite& row = GetParam();
  const std::string space = subNamespace(std::string("rewritten-") + row.name);
  ASSERT_EQ(spawnIn(space, "trustAttach").wait(kChildMs), 0) << "the registry is made";
  const int fd = open(registryPath(space).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* memory = mmap(nullptr, sizeof(ns::Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(memory, MAP_FAILED);
  row.apply(*static_cast<ns::Registry*>(memory));
  munmap(memory, sizeof(ns::Registry));
  ChildProcess probe = spawnIn(space, "trustProbe", {"event"});
  EXPECT_EQ(probe.wait(kChildMs), static_cast<int>(row.expected));
}

TEST(RewrittenRegistry, CutShortIsRefusedAsInvalidData) {
  const std::string space = subNamespace("rewritten-cut-short");
  ASSERT_EQ(spawnIn(space, "trustAttach").wait(kChildMs), 0) << "the registry is made";
  ASSERT_EQ(truncate(registryPath(space).c_str(), 4096), 0);
  ChildProcess probe = spawnIn(space, "trustProbe", {"event"});
  EXPECT_EQ(probe.wait(kChildMs), static_cast<int>(ERROR_INVALID_DATA));
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RewrittenRegistry,
    testing::Values(Rewrite{"LockNamingAStranger", lockNamingAStranger, NO_ERROR},
                    Rewrite{"LockFullOfGarbage", lockFullOfGarbage, NO_ERROR},
                    Rewrite{"MagicRewritten", magicRewritten, ERROR_INVALID_DATA},
                    Rewrite{"LayoutOfAnotherVersion", layoutOfAnotherVersion, ERROR_INVALID_DATA},
                    Rewrite{"SegmentOutsideTheArena", segmentOutsideTheArena, ERROR_INVALID_DATA},
                    Rewrite{"OpenerOfNoEntry", openerOfNoEntry, ERROR_INVALID_DATA}),
    [](const testing::TestParamInfo<Rewrite>& row) { return std::string(row.param.name); });

}  // namespace
