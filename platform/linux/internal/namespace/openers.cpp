// Entries and their openers (registry lock held): freeing, reclaiming the
// entries of dead openers, lookup by name.
#include <strings.h>

#include <cstring>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

// Decides how long an entry lives by its opener records, each tying one process to one entry as
// index + 1. An entry with no record left is freed along with its shared-memory objects. Processes
// that died cannot remove their records, so sweeps do it for them: a name lookup sweeps the entry
// it finds, and a full opener table triggers a sweep of everything. The tables lie in shared
// memory, so the order of writes matters wherever a process may die midway.
Opener* freeOpener(Registry& registry) {
  for (Opener& opener : registry.openers) {
    if (opener.entry == 0) return &opener;
  }
  return nullptr;
}

bool sameName(const EntryHeader& entry, const char* name, std::size_t length) {
  return entry.nameLength == length && strncasecmp(entry.name, name, length) == 0;
}

}  // namespace

void freeEntry(Registry& registry, std::uint32_t index) {
  EntryHeader& entry = registry.entries[index];
  entry.handle.store(0, std::memory_order_release);
  // kDying stays set until the cleanup is done, and the sizes until the objects are unlinked, so
  // repair can run this whole function again if the process dies partway.
  entry.state = kDying;
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1) opener.entry = 0;
  }
  if (entry.segmentBytes != 0) unlinkObject("mem", index, entry.generation);
  if (entry.extentBytes != 0) unlinkObject("ext", index, entry.generation);
  entry.segmentBytes = 0;
  entry.segmentOffset = 0;
  entry.extentBytes = 0;
  entry.nameLength = 0;
  entry.name[0] = '\0';
  entry.state = kFree;
}

// Counts processes, not opens: repeated opens in one process share a record and are counted in its
// LocalSlot.
std::uint32_t openerCount(const Registry& registry, std::uint32_t index) {
  std::uint32_t count = 0;
  for (const Opener& opener : registry.openers) count += opener.entry == index + 1 ? 1u : 0u;
  return count;
}

// Drops the dead openers of one entry; frees it when none is left.
void sweepEntry(Registry& registry, std::uint32_t index) {
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1 && !alive(opener)) opener.entry = 0;
  }
  if (registry.entries[index].state == kLive && openerCount(registry, index) == 0) {
    freeEntry(registry, index);
  }
}

// One pass over the openers, asking the system about each process once.
void sweepAll(Registry& registry) {
  struct Seen {
    std::uint64_t start;
    std::uint32_t pid;
    bool alive;
  };
  constexpr std::size_t kRemembered = 64;
  Seen seen[kRemembered] = {};
  std::size_t remembered = 0;
  bool held[kMaxEntries] = {};
  for (Opener& opener : registry.openers) {
    if (opener.entry == 0) continue;
    const Seen* known = nullptr;
    for (std::size_t i = 0; i < remembered && known == nullptr; ++i) {
      // A pid can be reused, so the start time has to match too. Once 64 processes are remembered,
      // alive is simply asked again for further ones.
      if (seen[i].pid == opener.pid && seen[i].start == opener.start) known = &seen[i];
    }
    const bool living = known != nullptr ? known->alive : alive(opener);
    if (known == nullptr && remembered < kRemembered) {
      seen[remembered++] = Seen{opener.start, opener.pid, living};
    }
    if (!living || opener.entry > kMaxEntries) {
      opener.entry = 0;
    } else {
      held[opener.entry - 1] = true;
    }
  }
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    // Entries in kReserved have no opener yet and are left alone, which lets addOpener sweep while
    // createEntry is still building one.
    if (registry.entries[i].state == kLive && !held[i]) freeEntry(registry, i);
  }
}

bool addOpener(Registry& registry, std::uint32_t index) {
  Opener* opener = freeOpener(registry);
  if (opener == nullptr) {
    sweepAll(registry);
    opener = freeOpener(registry);
    if (opener == nullptr) return false;
  }
  opener->pid = local.pid;
  opener->start = local.start;
  // A nonzero entry puts the record in use, so it follows pid and start.
  opener->entry = index + 1;
  return true;
}

void removeOpener(Registry& registry, std::uint32_t index) {
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1 && opener.pid == local.pid) opener.entry = 0;
  }
}

// The live entry with this name, after reclaiming it if its openers died.
EntryHeader* findByName(Registry& registry, const char* name, std::size_t length,
                        std::uint32_t* index) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    EntryHeader& entry = registry.entries[i];
    if (entry.state != kLive || !sameName(entry, name, length)) continue;
    sweepEntry(registry, i);
    // The sweep freed the match; createEntry keeps names unique among live entries, so the search
    // can end here.
    if (entry.state != kLive) return nullptr;
    *index = i;
    return &entry;
  }
  return nullptr;
}

bool holderGone(Registry& registry, std::uint32_t index, Kind kind, NameHolderGone gone) {
  const EntryHeader& entry = registry.entries[index];
  return gone != nullptr && entry.shared != 0 && entry.kind == static_cast<std::uint32_t>(kind) &&
         gone(registry.payloads[index]);
}

void unname(EntryHeader& entry) {
  // Callers look up nonempty names only, so length 0 never matches.
  entry.nameLength = 0;
  entry.name[0] = '\0';
}

std::uint32_t freeSlot(Registry& registry) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (registry.entries[i].state == kFree) return i;
  }
  return kMaxEntries;
}

std::size_t nameLength(const char* name) {
  return name == nullptr ? 0 : strnlen(name, kMaxNameLength + 1);
}

}  // namespace platform::ns
