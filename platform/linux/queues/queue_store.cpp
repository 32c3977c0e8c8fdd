// The lists of a queue in shared memory: push, find, remove and the repair
// after a process died holding the queue's mutex.
#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

#include "platform/dosqueues.h"
#include "queues/queue_state.h"

namespace platform::detail {
namespace {

// Keeps queued elements in linked lists of indices over a fixed array of records. A write takes a
// record from the free list or the unused end, fills it, marks it queued and links it. Finding and
// stepping go through one walk, whose position holds the previous record so that removal can
// unlink without a second search. QueueLock repairs the lists where needed before the holder
// touches them, so each operation must run under it.
std::atomic<QueuePauseHook> writePauseHook{nullptr};

QueueList& listFor(QueueHeader& header, std::uint32_t priority) {
  return header.lists[header.order == QUE_PRIORITY ? priority : 0];
}

void append(QueueHeader& header, QueueElement* elements, std::uint32_t index) {
  QueueList& list = listFor(header, elements[index].priority);
  elements[index].next = 0;
  if (list.tail != 0) {
    elements[list.tail - 1].next = index + 1;
  } else {
    list.head = index + 1;
  }
  list.tail = index + 1;
}

void prepend(QueueHeader& header, QueueElement* elements, std::uint32_t index) {
  // The new record becomes the head; it is also the tail only if the list was empty.
  QueueList& list = listFor(header, elements[index].priority);
  elements[index].next = list.head;
  list.head = index + 1;
  if (list.tail == 0) list.tail = index + 1;
}

void link(QueueHeader& header, QueueElement* elements, std::uint32_t index) {
  if (header.order == QUE_LIFO) {
    prepend(header, elements, index);
  } else {
    append(header, elements, index);
  }
}

// Lists in reading order: the highest priority first. A link out of range,
// or a walk longer than the records, ends the walk.
template <class Visit>
bool forEachQueued(QueueHeader& header, QueueElement* elements, Visit&& visit) {
  // Counts down from 15 to 0. FIFO and LIFO queues fill only lists[0], so the other lists are
  // passed over as empty.
  for (std::uint32_t p = kQueuePriorities; p-- > 0;) {
    QueueList& list = header.lists[p];
    std::uint32_t prev = 0;
    std::uint32_t steps = 0;
    // The step limit ends a walk whose links form a ring. The next link is read after visit
    // returns false, so a visitor that goes on must leave the record linked.
    for (std::uint32_t at = list.head; at != 0 && at <= header.used && steps++ < header.used;
         prev = at, at = elements[at - 1].next) {
      if (visit(ElementPosition{&list, prev, at - 1})) return true;
    }
  }
  return false;
}

// Whether every index the header holds lies within the records in use.
bool inRange(const QueueHeader& header) {
  // Checks the header only; links inside the records are checked during the walk.
  if (header.used > kQueueCapacity || header.freeHead > header.used || header.count > header.used)
    return false;
  return std::all_of(std::begin(header.lists), std::end(header.lists), [&](const QueueList& list) {
    return list.head <= header.used && list.tail <= header.used;
  });
}

// Rebuilds lists, free list and count from the records' states, which a
// dying holder leaves true: a record is queued exactly when it says so.
void repair(QueueHeader& header, QueueElement* elements) {
  header.used = std::min(header.used, kQueueCapacity);
  for (QueueList& list : header.lists) list = QueueList{0, 0};
  header.freeHead = 0;
  header.count = 0;
  // If this allocation fails, the loop below frees every record and the queue comes out empty, but
  // usable.
  std::unique_ptr<std::uint32_t[]> queued(new (std::nothrow) std::uint32_t[kQueueCapacity]);
  std::uint32_t found = 0;
  // Going down while pushing at the front leaves the free list with its lowest index first.
  for (std::uint32_t i = header.used; i-- > 0;) {
    QueueElement& element = elements[i];
    if (queued != nullptr && element.state.load() == kElementQueued &&
        element.priority < kQueuePriorities) {
      queued[found++] = i;
      // Keeps the next write newer than each survivor, so order and codes carry on: a survivor
      // with seq 41 puts nextSeq at 42 or more.
      header.nextSeq = std::max(header.nextSeq, element.seq + 1);
    } else {
      element.state.store(kElementFree);
      element.next = header.freeHead;
      header.freeHead = i + 1;
    }
  }
  // Rebuilt in write order, each one linked as its write would have.
  std::sort(queued.get(), queued.get() + found,
            [&](std::uint32_t a, std::uint32_t b) { return elements[a].seq < elements[b].seq; });
  // Writes 5, 6 and 7 read back as 5, 6, 7 when appended and as 7, 6, 5 when prepended for LIFO.
  for (std::uint32_t i = 0; i < found; ++i) {
    link(header, elements, queued[i]);
    ++header.count;
  }
}

}  // namespace

void initQueueHeader(QueueHeader& header, std::uint32_t order, std::uint32_t ownerPid,
                     std::uint64_t ownerStart) noexcept {
  new (&header) QueueHeader{};
  header.order = order;
  header.ownerPid = ownerPid;
  header.ownerStart = ownerStart;
  header.nextSeq = 1;
}

QueueLock::QueueLock(QueueHeader& header, QueueElement* elements) noexcept : header_(header) {
  // The range check comes second, so the header is read with the lock held.
  if (lockShared(header_.lock) || !inRange(header_)) repair(header_, elements);
}

QueueLock::~QueueLock() { unlockShared(header_.lock); }

bool pushElement(QueueHeader& header, QueueElement* elements, const ElementInput& input) noexcept {
  std::uint32_t index = 0;
  // Freed records are reused first; used grows only when the free list is empty.
  if (header.freeHead != 0) {
    index = header.freeHead - 1;
    header.freeHead = elements[index].next;
  } else if (header.used < kQueueCapacity) {
    index = header.used++;
  } else {
    return false;
  }
  QueueElement& element = elements[index];
  element.address = input.address;
  element.length = input.length;
  element.request = input.request;
  element.pid = input.pid;
  element.priority = input.priority;
  element.next = 0;
  // After seq 0x1FFFFFFFF the counter is 0x200000000, whose low half is 0; it skips to
  // 0x200000001, giving code 1.
  if (static_cast<std::uint32_t>(header.nextSeq) == 0) ++header.nextSeq;  // codes are never 0
  element.seq = header.nextSeq++;
  // A holder that dies before this store loses the write, as repair frees the record; one that
  // dies after it has the element linked by repair.
  element.state.store(kElementQueued, std::memory_order_release);
  if (QueuePauseHook hook = writePauseHook.load()) hook();
  link(header, elements, index);
  ++header.count;
  return true;
}

bool firstElement(QueueHeader& header, QueueElement* elements, ElementPosition* at) noexcept {
  return forEachQueued(header, elements, [&](const ElementPosition& position) {
    *at = position;
    return true;
  });
}

bool findElement(QueueHeader& header, QueueElement* elements, std::uint32_t code,
                 ElementPosition* at) noexcept {
  return forEachQueued(header, elements, [&](const ElementPosition& position) {
    if (elementCode(elements[position.index]) != code) return false;
    *at = position;
    return true;
  });
}

bool elementAfter(QueueHeader& header, QueueElement* elements, std::uint32_t code, bool* known,
                  ElementPosition* at) noexcept {
  *known = false;
  return forEachQueued(header, elements, [&](const ElementPosition& position) {
    if (*known) {
      *at = position;
      return true;
    }
    *known = elementCode(elements[position.index]) == code;
    // Going on after the match makes the next visited element the answer, even one in a lower
    // priority's list.
    return false;
  });
}

void removeElement(QueueHeader& header, QueueElement* elements,
                   const ElementPosition& at) noexcept {
  QueueList& list = *at.list;
  const std::uint32_t next = elements[at.index].next;
  if (at.prev != 0) {
    elements[at.prev - 1].next = next;
  } else {
    list.head = next;
  }
  // Removing the last record moves the tail back to its predecessor, or to 0 when it was alone.
  if (list.tail == at.index + 1) list.tail = at.prev;
  // Marked free before next is reused as the free list's link.
  elements[at.index].state.store(kElementFree, std::memory_order_release);
  elements[at.index].next = header.freeHead;
  header.freeHead = at.index + 1;
  --header.count;
}

void purgeElements(QueueHeader& header, QueueElement* elements) noexcept {
  ElementPosition at;
  while (firstElement(header, elements, &at)) removeElement(header, elements, at);
}

void setQueueWritePauseHookForTest(QueuePauseHook hook) noexcept { writePauseHook.store(hook); }

}  // namespace platform::detail
