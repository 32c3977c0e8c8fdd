// Drives a queue with the operations an input spells out: writes of any size
// and priority, reads into buffers of any size (most shorter than the
// element), peeks followed by reads of the element peeked, and purges. A
// model of the queue (higher priority first, in order within one) says what
// each read must give; every buffer is exactly as long as asked, so a copy
// past its end is caught. After each input the queue is empty and its heap
// has all its room back.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nlos2bas/queue.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Element {
  ULONG request;
  ULONG size;
  BYTE priority;
};

// The queue as it must be: one list per priority, highest served first.
class Model {
 public:
  void push(const Element& element) { lists_[element.priority].push_back(element); }
  bool empty() const { return size() == 0; }
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& list : lists_) total += list.size();
    return total;
  }
  Element pop() {
    for (int p = 15; p >= 0; --p) {
      if (!lists_[p].empty()) {
        const Element first = lists_[p].front();
        lists_[p].pop_front();
        return first;
      }
    }
    std::abort();
  }
  void clear() {
    for (auto& list : lists_) list.clear();
  }

 private:
  std::deque<Element> lists_[16];
};

BYTE byteOf(ULONG request, ULONG i) { return static_cast<BYTE>(request * 31 + i); }

std::vector<BYTE> contentOf(ULONG request, ULONG size) {
  std::vector<BYTE> data(size);
  for (ULONG i = 0; i < size; ++i) data[i] = byteOf(request, i);
  return data;
}

// Reads the next element into a buffer of exactly `room` bytes (none for 0).
void readInto(NServerQueue& server, Model& model, ULONG element, ULONG room) {
  std::unique_ptr<BYTE[]> buffer(room > 0 ? new BYTE[room] : nullptr);
  NQueueItem item;
  const ULONG copied = server.read(element, buffer.get(), room, 0, &item);
  if (room == 0) {
    require(copied == 0 && item.status == makeStatus(nst::ZERO_ARGUMENT));
    return;
  }
  if (model.empty()) {
    require(copied == 0 && item.status == makeStatus(nst::NO_ELEMENT) && item.data == nullptr);
    return;
  }
  const Element expected = model.pop();
  require(item.status == 0);
  require(item.request == expected.request && item.size == expected.size);
  require(item.priority == expected.priority);
  require(copied == (room < expected.size ? room : expected.size));
  for (ULONG i = 0; i < copied; ++i) require(buffer[i] == byteOf(expected.request, i));
}

// A peek shows the element the next read takes, and leaves it queued.
void peekThenRead(NServerQueue& server, Model& model, ULONG room) {
  NQueueItem seen;
  const void* data = server.peek(0, 0, &seen);
  if (model.empty()) {
    require(data == nullptr && seen.status == makeStatus(nst::NO_ELEMENT));
    return;
  }
  require(data != nullptr && seen.status == 0 && seen.element != 0);
  require(server.elementCount() == model.size());
  readInto(server, model, seen.element, room);
}

struct Fixture {
  NServerQueue server;
  NClientQueue client;
  ULONG emptyRoom = 0;
  ULONG next = 1;

  Fixture() {
    require(server.create("FUZZQUEUE", 64, 0) == 0);
    require(client.attach(&server) == 0);
    emptyRoom = server.elementHeap()->freeSpace();
  }
};

// The namespace the queue lives in: the one given, else one of our own.
std::string namespaceName() {
  const char* given = std::getenv("NLOS2_NAMESPACE");
  return given != nullptr ? given : "/nlos2-fuzz-" + std::to_string(getpid());
}

// Removed when the fuzzer ends.
void removeNamespace() {
  const std::string prefix = namespaceName().substr(1);
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("NLOS2_NAMESPACE", namespaceName().c_str(), 0);
  std::atexit(removeNamespace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  NServerQueue& server = fixture.server;
  NClientQueue& client = fixture.client;
  Model model;
  for (std::size_t at = 0; at + 2 <= size; at += 3) {
    const BYTE a = data[at + 1];
    const BYTE b = at + 2 < size ? data[at + 2] : 0;
    switch (data[at] % 4) {
      case 0: {  // write a + b bytes at priority b (255: the client's own)
        const ULONG length = ULONG{a} + b;
        const BYTE priority = b % 17 == 16 ? 255 : static_cast<BYTE>(b % 17);
        const ULONG request = fixture.next++;
        const std::vector<BYTE> content = contentOf(request, length);
        const STATUS written = client.write(request, content.data(), length, priority);
        if (length == 0) {
          require(written == makeStatus(nst::ZERO_ARGUMENT));
        } else if (written == 0) {
          model.push({request, length, priority == 255 ? client.currentWritePriority() : priority});
        } else {
          require(written == makeStatus(nst::QUEUE_HEAP_FAILED));  // the heap is full
          require(client.pendingElement() == nullptr);
        }
        break;
      }
      case 1:
        readInto(server, model, 0, a % 48);
        break;
      case 2:
        peekThenRead(server, model, a % 48);
        break;
      default:
        if (a % 8 == 0) {
          require(server.purge(1) == 0);
          model.clear();
        }
        break;
    }
    require(server.elementCount() == model.size());
  }
  require(server.purge(1) == 0);
  require(server.elementCount() == 0);
  require(server.elementHeap()->freeSpace() == fixture.emptyRoom);
  return 0;
}
