// Heaps: size rule, block size fields and the two memory-object flavours.
#include "nlos2bas/heap.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/dosmemory.h"

namespace {

constexpr ULONG kSizeField = 4;
constexpr ULONG kPageMask = 4095;

// Read at every create; set by the owner of the process's configuration.
std::atomic<ULONG> defaultSize{NHeap::kInitialDefaultHeapSize};

// Reads the field that alloc put in front of p, so p must be an address handed out by alloc. The
// value includes the field's own 4 bytes.
ULONG storedSize(const void* p) {
  ULONG stored = 0;
  std::memcpy(&stored, static_cast<const char*>(p) - kSizeField, kSizeField);
  return stored;
}

}  // namespace

// Sizes below the minimum give the default, not the minimum: 5 KB is 5120 bytes and yields 65536
// at first. Others round up to a page: 17 KB is 17408 bytes and becomes 16384 + 4096 = 20480,
// while 20 KB stays 20480.
ULONG NHeap::heapSizeFor(ULONG kb) {
  if (kb == 0) return defaultHeapSize();
  const ULONG bytes = kb * 1024u;  // wraps like the 32-bit original
  if (bytes < kMinimumHeapSize) return defaultHeapSize();
  if ((bytes & kPageMask) != 0) return (bytes & ~kPageMask) + 4096u;
  return bytes;
}

// Affects later creates only; existing heaps keep their size.
BOOL32 NHeap::setDefaultHeapSize(ULONG bytes) {
  if (bytes < kMinimumHeapSize || (bytes & kPageMask) != 0) return 0;
  defaultSize.store(bytes, std::memory_order_relaxed);
  return 1;
}

ULONG NHeap::defaultHeapSize() { return defaultSize.load(std::memory_order_relaxed); }

STATUS NHeap::setUp(ULONG bytes, ULONG flags) {
  const APIRET rc = DosSubSetMem(base, flags, bytes);
  if (rc == NO_ERROR) {
    size = bytes;
    return makeStatus(nst::OK);
  }
  // Without the set-up the object is useless. Releasing it and clearing base lets create be called
  // again instead of reporting ALREADY_OPEN.
  DosFreeMem(base);
  base = nullptr;
  return systemStatus(rc);
}

STATUS NHeap::destroy() {
  if (base == nullptr) return makeStatus(nst::NOT_OPEN);
  // The sub-allocation set-up must be undone while the memory still exists. If either call fails,
  // base stays set and the heap still counts as open.
  APIRET rc = DosSubUnsetMem(base);
  if (rc != NO_ERROR) return systemStatus(rc);
  rc = DosFreeMem(base);
  if (rc != NO_ERROR) return systemStatus(rc);
  base = nullptr;
  size = 0;
  return makeStatus(nst::OK);
}

void* NHeap::alloc(ULONG n) {
  // A request within 4 bytes of 4 GB would wrap the size field's sum.
  if (base == nullptr || n == 0 || n > UINT32_MAX - kSizeField) return nullptr;
  // For n = 11 the total is 15: 15 is stored in the first 4 bytes and the caller gets the address
  // behind them.
  const ULONG total = n + kSizeField;
  PVOID block = nullptr;
  if (DosSubAllocMem(base, &block, total) != NO_ERROR) return nullptr;
  std::memcpy(block, &total, kSizeField);
  return static_cast<char*>(block) + kSizeField;
}

void* NHeap::allocZeroed(ULONG count, ULONG itemSize) {
  // Multiplied in 64 bits: 65536 items of 65536 bytes would give 0 in 32 bits. A product of 0 gets
  // null from alloc.
  const std::uint64_t product = std::uint64_t{count} * itemSize;
  if (product > UINT32_MAX) return nullptr;  // a wrapped product would be too small
  const auto n = static_cast<ULONG>(product);
  void* block = alloc(n);
  if (block != nullptr) std::memset(block, 0, n);
  return block;
}

// A null p makes this a plain alloc. The new block is taken before the old one is freed, so the
// heap needs room for both for a moment, and on failure p is untouched.
void* NHeap::realloc(void* p, ULONG n) {
  if (n == 0) {
    free(p);
    return nullptr;
  }
  void* q = alloc(n);
  if (q != nullptr && p != nullptr) {
    const ULONG old = blockSize(p);
    std::memcpy(q, p, n < old ? n : old);
    free(p);
  }
  return q;
}

STATUS NHeap::free(void* p) {
  if (base == nullptr) return makeStatus(nst::NOT_OPEN);
  if (p == nullptr) return makeStatus(nst::NULL_BLOCK);
  // The system wants the start and size that were allocated, so the field is included: for 11
  // usable bytes, p - 4 and 15.
  const APIRET rc = DosSubFreeMem(base, static_cast<char*>(p) - kSizeField, storedSize(p));
  return rc == NO_ERROR ? makeStatus(nst::OK) : systemStatus(rc);
}

ULONG NHeap::blockSize(const void* p) const {
  if (base == nullptr || p == nullptr) return 0;
  return storedSize(p) - kSizeField;
}

ULONG NHeap::freeSpace() const {
  if (base == nullptr) return 0;
  ULONG room = 0;
  // Less than 4 bytes of room cannot hold even the size field, and the unsigned subtraction below
  // would wrap to a huge value.
  if (DosSubQueryMem(base, &room) != NO_ERROR || room < kSizeField) return 0;
  return room - kSizeField;
}

// The base class destructor does not release the memory, so each derived heap does it here; with
// no memory object destroy only returns NOT_OPEN.
NSubHeap::~NSubHeap() { destroy(); }

STATUS NSubHeap::create(ULONG kb, BOOL32 serialize) {
  if (base != nullptr) return makeStatus(nst::ALREADY_OPEN);
  const ULONG bytes = heapSizeFor(kb);
  const APIRET rc = DosAllocMem(&base, bytes, PAG_WRITE);
  if (rc != NO_ERROR) {
    base = nullptr;
    return systemStatus(rc);
  }
  // The pages were reserved but not committed; DOSSUB_SPARSE_OBJ leaves committing them to the
  // sub-allocator.
  return setUp(bytes, DOSSUB_INIT | DOSSUB_SPARSE_OBJ | (serialize != 0 ? DOSSUB_SERIALIZE : 0));
}

NSharedHeap::NSharedHeap(const char* name, BOOL32 openOnlyFlag)
    : NNamedObject(nkSharedMem), openOnly(openOnlyFlag) {
  setName(name);
}

NSharedHeap::~NSharedHeap() { destroy(); }

// Tries to attach first and allocates only when the name is not found; any other error ends the
// call. The size comes from this call's kb in both cases.
STATUS NSharedHeap::create(ULONG kb, BOOL32 serialize) {
  if (base != nullptr) return makeStatus(nst::ALREADY_OPEN);
  created = 0;
  const ULONG bytes = heapSizeFor(kb);
  const APIRET rc = DosGetNamedSharedMem(&base, fullName(), PAG_READ | PAG_WRITE);
  STATUS status = makeStatus(nst::OK);
  if (rc == ERROR_FILE_NOT_FOUND) {
    if (openOnly != 0) {
      status = makeStatus(nst::OPEN_ONLY);
    } else if (const APIRET made =
                   DosAllocSharedMem(&base, fullName(), bytes, PAG_READ | PAG_WRITE);
               made == NO_ERROR) {
      created = 1;
    } else {
      status = systemStatus(made);
    }
  } else if (rc != NO_ERROR) {
    status = systemStatus(rc);
  }
  if (status != makeStatus(nst::OK)) {
    base = nullptr;
    return status;
  }
  // DOSSUB_INIT goes only with a newly allocated object. Given on an attach, it would initialise
  // the heap again under the processes already using its blocks.
  return setUp(bytes, DOSSUB_SPARSE_OBJ | (created != 0 ? DOSSUB_INIT : 0) |
                          (serialize != 0 ? DOSSUB_SERIALIZE : 0));
}
