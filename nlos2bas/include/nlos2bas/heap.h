// Heaps in one memory object each, managed by the system's sub-allocation
// service: NSubHeap in private memory, NSharedHeap in named shared memory
// that several processes attach under one system name.
//
// Every block carries a 4-byte size field in front of the address handed
// out (the usable size plus 4). Heap sizes are asked for in KB and taken in
// whole 4096-byte pages, 16384 bytes at least (see heapSizeFor).
//
// Not thread-safe as objects: create and destroy run while nobody else uses
// the heap. A heap created with serialize 1 may be used by several threads,
// and a shared one by several processes, at once; with serialize 0 by one
// thread at a time.
#pragma once

#include "nlos2bas/namedobject.h"
#include "nlos2bas/status.h"
#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

class NHeap {
 public:
  NHeap() = default;
  virtual ~NHeap() = default;
  NHeap(const NHeap&) = delete;
  NHeap& operator=(const NHeap&) = delete;

  // Gets the memory object and sets the heap up. kb 0: the default size.
  // Status nst::OK, nst::ALREADY_OPEN (already created), nst::OPEN_ONLY
  // (NSharedHeap open-only, no such heap) or nst::SYSTEM_CALL_FAILED with
  // the system's return code.
  virtual STATUS create(ULONG kb, BOOL32 serialize) = 0;
  virtual BOOL32 isShared() const = 0;
  // Whether this process set the heap up.
  virtual BOOL32 isCreator() const { return 1; }

  // Takes the heap down and releases this process's memory object: every
  // block is gone. Status nst::OK, nst::NOT_OPEN (no memory object) or
  // nst::SYSTEM_CALL_FAILED.
  STATUS destroy();

  // A block of n usable bytes, or null (no memory object, n 0, no room).
  void* alloc(ULONG n);
  // count * itemSize zeroed bytes, or null (also when the product overflows).
  void* allocZeroed(ULONG count, ULONG itemSize);
  // A block of n bytes holding the old block's first bytes; p is freed. null
  // when n is 0 (p is freed) or when no block can be had (p stays valid).
  void* realloc(void* p, ULONG n);
  // Status nst::OK, nst::NULL_BLOCK, nst::NOT_OPEN (no memory object) or
  // nst::SYSTEM_CALL_FAILED.
  STATUS free(void* p);
  // Usable size of a block; 0 for null or without a memory object.
  ULONG blockSize(const void* p) const;
  // Room left for one block, in usable bytes; 0 without a memory object.
  // Equal at two moments exactly when every block taken between them was
  // given back.
  ULONG freeSpace() const;

  PVOID baseAddress() const { return base; }
  ULONG heapBytes() const { return size; }

  // The heap size in bytes for a request of kb KB.
  static ULONG heapSizeFor(ULONG kb);
  // Takes bytes as the default size when it is at least 16384 and a
  // multiple of 4096 (returns 1); otherwise keeps the old one (returns 0).
  static BOOL32 setDefaultHeapSize(ULONG bytes);
  static ULONG defaultHeapSize();

  static constexpr ULONG kMinimumHeapSize = 16384;
  static constexpr ULONG kInitialDefaultHeapSize = 65536;

 protected:
  // Last step of create: the sub-allocation set-up of the object at base.
  STATUS setUp(ULONG bytes, ULONG flags);

  PVOID base = nullptr;  // the memory object; null while there is none
  ULONG size = 0;        // bytes of the object and the heap; 0 while none
};

// A heap in private memory of this process.
class NSubHeap : public NHeap {
 public:
  NSubHeap() = default;
  ~NSubHeap() override;
  STATUS create(ULONG kb, BOOL32 serialize) override;
  BOOL32 isShared() const override { return 0; }
};

// A heap in named shared memory: "\SHAREMEM\" + name. The first process to
// create it allocates and initialises it; later ones attach it. With
// openOnly 1, create only attaches (nst::OPEN_ONLY when no such heap exists).
class NSharedHeap : public NHeap, public NNamedObject {
 public:
  NSharedHeap(const char* name, BOOL32 openOnly);
  ~NSharedHeap() override;
  STATUS create(ULONG kb, BOOL32 serialize) override;
  BOOL32 isShared() const override { return 1; }
  BOOL32 isCreator() const override { return created; }
  // The name can change only while no memory object is allocated or attached.
  bool canSetName() const override { return base == nullptr; }

 private:
  BOOL32 created = 0;  // this process allocated the shared memory object
  BOOL32 openOnly;     // create may only attach an existing heap
};

NLOS2_API_END
