// Socket services on Linux sockets, with one eventfd per socket for so_cancel,
// and the read of every queued datagram at once.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "internal/killable.h"
#include "platform/faults.h"
#include "platform/rawsocket.h"

namespace platform::detail {

// The resolver's code (h_errno's values) for the calling thread's last
// host lookup that found nothing.
thread_local int lastLookupError = 0;

}  // namespace platform::detail

namespace os2 {
namespace {

// Errors of system calls are kept as errno plus this base, so EBADF, 9 on Linux, is reported as
// 10009. psock_errno takes the base off again before it looks up the text.
constexpr int kErrnoBase = 10000;
// One value per thread, as with errno. Successful calls leave it alone, so it means something only
// right after a call that returned -1.
thread_local int lastSocketError = 0;

// Returns -1 so that a caller can record the error and leave in one statement. The argument is an
// errno value without the base.
int fail(int error) noexcept {
  lastSocketError = kErrnoBase + error;
  return -1;
}

// CancelTable indexes its array without a check of its own, so a descriptor from a caller has to
// pass here before it reaches the table.
bool inRange(int s) noexcept { return s >= 0 && s < kFdSetSize; }

// The cancel eventfd of every socket made by socket(), -1 where there is none.
// The lock keeps so_cancel from writing to a descriptor that soclose has just
// closed and the system may already have handed out again. Entries hold the
// descriptor plus one, so the empty table is all zero and takes no memory
// until sockets are made.
class CancelTable {
 public:
  void put(int s, int efd) {
    const std::lock_guard<std::mutex> guard(lock_);
    entries_[static_cast<std::size_t>(s)] = efd + 1;
  }
  // Empties the entry and hands the eventfd over to the caller, who then has to close it. A second
  // take of the same socket finds 0 and gives 0 - 1 = -1, so the eventfd is not closed twice.
  int take(int s) {
    const std::lock_guard<std::mutex> guard(lock_);
    const int efd = entries_[static_cast<std::size_t>(s)] - 1;
    entries_[static_cast<std::size_t>(s)] = 0;
    return efd;
  }
  // A descriptor that did not come from socket() gives -1; select then polls it without a cancel
  // entry.
  int get(int s) {
    const std::lock_guard<std::mutex> guard(lock_);
    return entries_[static_cast<std::size_t>(s)] - 1;
  }
  // The write stays under the lock on purpose: soclose must get through take, and so through this
  // lock, before it can close the eventfd.
  bool post(int s) {
    const std::lock_guard<std::mutex> guard(lock_);
    const int efd = entries_[static_cast<std::size_t>(s)] - 1;
    const std::uint64_t one = 1;
    return efd >= 0 && write(efd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }

 private:
  std::mutex lock_;
  std::array<int, kFdSetSize> entries_{};
};

CancelTable& cancelTable() {
  static CancelTable table;
  return table;
}

// Reading an eventfd resets its count: the cancel is used up.
void consumeCancel(int efd) noexcept {
  // Cancels posted before this read add up in the one counter, so three so_cancel calls in a row
  // end one select, not three. If another thread has emptied the counter first, the non-blocking
  // read fails with EAGAIN and the loop ends.
  std::uint64_t count = 0;
  while (read(efd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Copies the bytes whole and then sets the family by field, so that its value does not depend on
// both structs storing it alike. The assertion stops the build if the sizes drift apart, because
// the copy takes its length from the target alone.
void toSystem(const sockaddr_in& from, ::sockaddr_in& to) noexcept {
  static_assert(sizeof(::sockaddr_in) == sizeof(sockaddr_in));
  std::memcpy(&to, &from, sizeof to);
  to.sin_family = static_cast<sa_family_t>(from.sin_family);
}

void toSystem(const sockaddr_in6& from, ::sockaddr_in6& to) noexcept {
  static_assert(sizeof(::sockaddr_in6) == sizeof(sockaddr_in6));
  std::memcpy(&to, &from, sizeof to);
  to.sin6_family = static_cast<sa_family_t>(from.sin6_family);
}

// Relies on the size assertion in the toSystem overload for the same address family.
void fromSystem(const ::sockaddr_in6& from, sockaddr_in6& to) noexcept {
  std::memcpy(&to, &from, sizeof to);
  to.sin6_family = static_cast<USHORT>(from.sin6_family);
}

void fromSystem(const ::sockaddr_in& from, sockaddr_in& to) noexcept {
  std::memcpy(&to, &from, sizeof to);
  to.sin_family = static_cast<USHORT>(from.sin_family);
}

}  // namespace

int sock_init() noexcept { return 0; }

int socket(int domain, int type, int protocol) noexcept {
  const int s = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail(errno);
  // A number this high fits neither the cancel table nor an fd_set, so the caller is told that
  // descriptors have run out.
  if (!inRange(s)) {
    close(s);
    return fail(EMFILE);
  }
  // Non-blocking, because two selects may see the same cancel: the one that reads second would
  // otherwise hang in consumeCancel.
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(s);
    return fail(error);
  }
  cancelTable().put(s, efd);
  return s;
}

int soclose(int s) noexcept {
  if (!inRange(s)) return fail(EBADF);
  // The entry must go before the socket is closed. Once close(s) has run, another thread's
  // socket() may get the same number and put its own eventfd there, which a later take would
  // remove.
  const int efd = cancelTable().take(s);
  if (efd >= 0) close(efd);
  if (close(s) != 0) return fail(errno);
  return 0;
}

// The cancel stays posted until a select consumes it, so it is not lost when no select is waiting:
// the next one on this socket fails with EINTR at once. recvfrom does not watch the eventfd and is
// not woken.
int so_cancel(int s) noexcept {
  if (!inRange(s) || !cancelTable().post(s)) return fail(EBADF);
  return 0;
}

namespace {

// One datagram to `to`, an os2 address whose system form is SystemAddress.
template <class SystemAddress, class Address>
int sendToAddress(int s, const void* buffer, int length, int flags, const Address* to,
                  int toLength) noexcept {
  APIRET rc = 0;
  if (platform::takeFault(platform::FaultSite::SocketSend, rc)) {
    // An injected code is stored as it is, without kErrnoBase. psock_errno allows for this by
    // leaving values below the base unchanged.
    lastSocketError = static_cast<int>(rc);
    return -1;
  }
  // A negative length would turn into a huge size_t in the call below. A toLength larger than the
  // address is accepted, since the system gets the size of its own struct.
  if (length < 0 || to == nullptr || toLength < static_cast<int>(sizeof(Address))) {
    return fail(EINVAL);
  }
  SystemAddress target{};
  toSystem(*to, target);
  for (;;) {
    const ssize_t sent = ::sendto(s, buffer, static_cast<std::size_t>(length), flags,
                                  reinterpret_cast<const ::sockaddr*>(&target), sizeof target);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return fail(errno);
  }
}

}  // namespace

int sendto(int s, const void* buffer, int length, int flags, const sockaddr_in* to,
           int toLength) noexcept {
  // The system's address type has to be named here; the os2 type is deduced from `to`.
  return sendToAddress<::sockaddr_in>(s, buffer, length, flags, to, toLength);
}

int sendto(int s, const void* buffer, int length, int flags, const sockaddr_in6* to,
           int toLength) noexcept {
  return sendToAddress<::sockaddr_in6>(s, buffer, length, flags, to, toLength);
}

int recvfrom(int s, void* buffer, int length, int flags, sockaddr_in* from,
             int* fromLength) noexcept {
  if (length < 0) return fail(EINVAL);
  ::sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  for (;;) {
    const ssize_t got = ::recvfrom(s, buffer, static_cast<std::size_t>(length), flags,
                                   reinterpret_cast<::sockaddr*>(&source), &sourceLength);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    // The sender is optional: with a null pointer or too little room it is left out, and the
    // datagram is still delivered.
    if (from != nullptr && fromLength != nullptr && *fromLength >= static_cast<int>(sizeof *from)) {
      fromSystem(source, *from);
      *fromLength = static_cast<int>(sizeof *from);
    }
    return static_cast<int>(got);
  }
}

namespace {

// Milliseconds of a select time limit, -1 for none, -2 for a bad one.
long long limitMs(const timeval* timeout) noexcept {
  // Microseconds are rounded up so that a short limit does not become a poll without waiting: 1 us
  // gives (1 + 999) / 1000 = 1 ms, while 0 stays 0. 2 s and 500000 us give 2000 + 500 = 2500.
  if (timeout == nullptr) return -1;
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return -2;
  return static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
}

long long nowMs() noexcept {
  timespec now{};
  // The monotonic clock does not jump when the system time is set, so a deadline computed from it
  // holds.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct SelectSets {
  fd_set* read;
  fd_set* write;
  fd_set* except;
  // A set the caller passed as null counts as empty.
  bool has(const fd_set* set, int s) const { return set != nullptr && fdIsSet(s, set); }
  // Zero means that the socket is in none of the sets; select uses this to leave it out of the
  // poll.
  short events(int s) const {
    return static_cast<short>((has(read, s) ? POLLIN : 0) | (has(write, s) ? POLLOUT : 0) |
                              (has(except, s) ? POLLPRI : 0));
  }
};

// Polls until something is ready, the limit passes, or the poll fails.
// Signals only restart the poll; a pending thread kill ends the thread here.
int pollKillable(pollfd* fds, nfds_t count, long long limit) {
  // The deadline is fixed once, so restarts after signals do not lengthen the total wait.
  const long long deadline = limit >= 0 ? nowMs() + limit : -1;
  platform::detail::killPoint();
  for (;;) {
    long long wait = -1;
    if (deadline >= 0) wait = deadline > nowMs() ? deadline - nowMs() : 0;
    // poll takes an int. A limit above INT_MAX ms, about 24.8 days, is waited out in slices, and
    // the check after the poll starts the next one.
    if (wait > INT_MAX) wait = INT_MAX;
    int ready = 0;
    {
      const platform::detail::KillableWait killable;
      ready = poll(fds, count, static_cast<int>(wait));
    }
    // A zero result counts as a timeout only when the deadline has really passed; otherwise the
    // loop polls again for the rest.
    if (ready >= 0 && !(ready == 0 && deadline >= 0 && nowMs() < deadline)) return ready;
    if (ready < 0 && errno != EINTR) return -1;
    platform::detail::killPoint();
  }
}

}  // namespace

// Done with poll: the sets become an array of entries, and after the wait the bits of sockets that
// are not ready are cleared in the caller's sets. A timeout therefore returns 0 with the examined
// bits cleared, while a cancel or a failed poll leaves the sets as they were.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout) {
  const long long limit = limitMs(timeout);
  if (nfds < 0 || nfds > kFdSetSize || limit == -2) return fail(EINVAL);
  const SelectSets sets{readfds, writefds, exceptfds};

  // One entry per socket of the sets plus one per cancel eventfd.
  nfds_t sockets = 0;
  for (int s = 0; s < nfds; ++s) sockets += sets.events(s) != 0 ? 1 : 0;
  constexpr nfds_t kOnStack = 16;
  pollfd onStack[kOnStack];
  std::unique_ptr<pollfd[]> onHeap;
  pollfd* fds = onStack;
  // Twice the sockets, as each may bring an eventfd. Eight sockets need 16 entries and stay on the
  // stack; nine need 18 and go to the heap.
  if (2 * sockets > kOnStack) {
    onHeap.reset(new (std::nothrow) pollfd[2 * sockets]);
    if (!onHeap) return fail(ENOMEM);
    fds = onHeap.get();
  }
  nfds_t count = 0;
  for (int s = 0; s < nfds; ++s) {
    const short events = sets.events(s);
    if (events != 0) fds[count++] = pollfd{s, events, 0};
  }
  // Marks the border in the array: sockets lie below it, eventfds from it on. Both loops after the
  // poll depend on this split.
  const nfds_t socketEntries = count;
  for (nfds_t i = 0; i < socketEntries; ++i) {
    const int efd = cancelTable().get(fds[i].fd);
    if (efd >= 0) fds[count++] = pollfd{efd, POLLIN, 0};
  }

  if (pollKillable(fds, count, limit) < 0) return fail(errno);

  bool cancelled = false;
  for (nfds_t i = socketEntries; i < count; ++i) {
    if ((fds[i].revents & POLLIN) != 0) {
      consumeCancel(fds[i].fd);
      cancelled = true;
    }
  }
  // A cancel wins over sockets that are ready at the same time. Nothing is lost by that: their
  // data stays queued and the sets are still unchanged for another call.
  if (cancelled) return fail(EINTR);
  int ready = 0;
  for (nfds_t i = 0; i < socketEntries; ++i) {
    const int s = fds[i].fd;
    const short got = fds[i].revents;
    // poll reports a closed descriptor in its entry and not as a failure of its own, so it is
    // turned into an error here.
    if ((got & POLLNVAL) != 0) return fail(EBADF);
    // Counts set bits, not sockets: one that is both readable and writable adds 2 to the result.
    const auto keep = [&](fd_set* set, bool isReady) {
      if (set == nullptr || !fdIsSet(s, set)) return;
      if (isReady) {
        ++ready;
      } else {
        fdClr(s, set);
      }
    };
    // A hang-up or an error counts as readable and writable, because the next call on the socket
    // will then report it instead of blocking.
    keep(readfds, (got & (POLLIN | POLLHUP | POLLERR)) != 0);
    keep(writefds, (got & (POLLOUT | POLLHUP | POLLERR)) != 0);
    keep(exceptfds, (got & POLLPRI) != 0);
  }
  return ready;
}

int sock_errno() noexcept { return lastSocketError; }

void psock_errno(const char* prefix) noexcept {
  char text[256];
  const int error = lastSocketError >= kErrnoBase ? lastSocketError - kErrnoBase : lastSocketError;
  // The GNU strerror_r may return a fixed string and leave `text` unused, so the returned pointer
  // is the one to print.
  const char* message = strerror_r(error, text, sizeof text);
  if (prefix != nullptr && *prefix != '\0') {
    std::fprintf(stderr, "%s: %s\n", prefix, message);
  } else {
    std::fprintf(stderr, "%s\n", message);
  }
}

ULONG inet_addr(const char* text) noexcept {
  if (text == nullptr) return kInaddrNone;
  return static_cast<ULONG>(::inet_addr(text));
}

namespace {

// Protocols whose numbers are fixed and which every protocols database lists
// alike. Answering them here keeps the name service (its configuration, the
// modules it tries to load, the pages of all that) out of the monitor's start,
// and still works where /etc/protocols is missing, as in small containers.
struct KnownProtocol {
  const char* name;
  const char* alias;
  int number;
};
constexpr KnownProtocol kKnownProtocols[] = {
    {"ip", "IP", 0}, {"icmp", "ICMP", 1}, {"tcp", "TCP", 6}, {"udp", "UDP", 17}};

const KnownProtocol* knownProtocol(const char* name) noexcept {
  for (const KnownProtocol& known : kKnownProtocols) {
    // The match is case-sensitive: "tcp" and "TCP" are answered here, "Tcp" goes on to the
    // protocols database.
    if (std::strcmp(name, known.name) == 0 || std::strcmp(name, known.alias) == 0) return &known;
  }
  return nullptr;
}

}  // namespace

protoent* getprotobyname(const char* name) noexcept {
  struct Entry {
    ::protoent system;
    char storage[1024];
    char* knownAliases[2];
    protoent shown;
  };
  // The result belongs to the thread and is overwritten by its next call, so a caller that needs
  // it longer must copy it.
  thread_local Entry entry{};
  if (name == nullptr) return nullptr;
  if (const KnownProtocol* known = knownProtocol(name)) {
    // The entry's strings are never written through; the type is the C one.
    entry.knownAliases[0] = const_cast<char*>(known->alias);
    entry.knownAliases[1] = nullptr;
    entry.shown = protoent{const_cast<char*>(known->name), entry.knownAliases, known->number};
    return &entry.shown;
  }
  ::protoent* found = nullptr;
  // No match is a return of 0 with a null `found`, hence both checks. An entry too large for the
  // storage gives a nonzero code and also ends as null.
  if (getprotobyname_r(name, &entry.system, entry.storage, sizeof entry.storage, &found) != 0 ||
      found == nullptr) {
    return nullptr;
  }
  // The pointers lead into entry.storage, which lives on with the thread's entry after the return.
  entry.shown = protoent{found->p_name, found->p_aliases, found->p_proto};
  return &entry.shown;
}

hostent* gethostbyname2(const char* name, int family) noexcept {
  constexpr int kMaxAddresses = 16;
  struct Entry {
    char name[256];
    char* aliases[1];
    std::array<unsigned char, 16> addresses[kMaxAddresses];
    char* addressList[kMaxAddresses + 1];
    hostent shown;
  };
  thread_local Entry entry{};
  // Set in advance, so that a null or empty name, which never reaches the resolver, has a reason
  // too.
  platform::detail::lastLookupError = HOST_NOT_FOUND;
  if (name == nullptr || *name == '\0') return nullptr;
  if (family != AF_INET && family != AF_INET6) {
    platform::detail::lastLookupError = NO_RECOVERY;
    return nullptr;
  }
  const int length = family == AF_INET ? 4 : 16;
  // gethostbyname2_r keeps the order the host database gives; getaddrinfo
  // would re-sort the addresses by its own preferences.
  ::hostent result{};
  ::hostent* found = nullptr;
  int lookupError = 0;
  std::unique_ptr<char[]> storage;
  // ERANGE means that the buffer was too small. It doubles from 4 KiB up to 1 MiB, nine tries at
  // most; any other result ends the loop.
  for (std::size_t size = 4096; size <= (std::size_t{1} << 20); size *= 2) {
    storage.reset(new (std::nothrow) char[size]);
    if (storage == nullptr) return nullptr;
    const int rc =
        gethostbyname2_r(name, family, &result, storage.get(), size, &found, &lookupError);
    if (rc != ERANGE) break;
    // Cleared so that running out of sizes ends in the failure branch below.
    found = nullptr;
  }
  if (found == nullptr) {
    platform::detail::lastLookupError = lookupError != 0 ? lookupError : NO_RECOVERY;
    return nullptr;
  }
  // The copy below takes `length` bytes, 4 or 16, from each address, so an answer of another size
  // must not get that far.
  if (found->h_addrtype != family || found->h_length != length) {
    platform::detail::lastLookupError = NO_DATA;
    return nullptr;
  }
  // Name and addresses are copied because `storage` is freed on return, while the result has to
  // last until the thread's next lookup. A name over 255 characters is cut.
  std::snprintf(entry.name, sizeof entry.name, "%s",
                found->h_name != nullptr ? found->h_name : name);
  int count = 0;
  // Addresses past the sixteenth are dropped. addressList has one place more than that, for the
  // closing null.
  for (char** at = found->h_addr_list; *at != nullptr && count < kMaxAddresses; ++at) {
    std::memcpy(entry.addresses[count].data(), *at, static_cast<std::size_t>(length));
    entry.addressList[count] = reinterpret_cast<char*>(entry.addresses[count].data());
    ++count;
  }
  if (count == 0) {
    platform::detail::lastLookupError = NO_DATA;
    return nullptr;
  }
  entry.addressList[count] = nullptr;
  entry.aliases[0] = nullptr;
  entry.shown = hostent{entry.name, entry.aliases, family, length, entry.addressList};
  return &entry.shown;
}

hostent* gethostbyname(const char* name) noexcept { return gethostbyname2(name, AF_INET); }

}  // namespace os2

namespace platform {

const char* lastLookupFailure() noexcept { return hstrerror(detail::lastLookupError); }

namespace {

// The receive time a datagram's control messages carry, or 0.
std::uint64_t receiveTimeOf(msghdr& header) {
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    // This message comes only on sockets for which stampReceiveTimes has switched it on; without
    // it the function falls through to 0.
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
    if (stamp.tv_sec < 0) return 0;
    // Widened before multiplying, so the product is formed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(stamp.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(stamp.tv_nsec);
  }
  return 0;
}

}  // namespace

// Splits the text at the first '%': "fe80::1%eth0" gives the address "fe80::1" and the zone
// "eth0". `to` is written only when everything has parsed.
bool ipv6Address(const char* text, os2::sockaddr_in6* to) noexcept {
  if (text == nullptr || to == nullptr) return false;
  char address[INET6_ADDRSTRLEN];
  const char* zone = std::strchr(text, '%');
  const std::size_t length =
      zone != nullptr ? static_cast<std::size_t>(zone - text) : std::strlen(text);
  // inet_pton needs a terminated string, so the address part is copied; the test keeps one byte
  // for the terminator.
  if (length >= sizeof address) return false;
  std::memcpy(address, text, length);
  address[length] = '\0';
  ::sockaddr_in6 parsed{};
  if (inet_pton(AF_INET6, address, &parsed.sin6_addr) != 1) return false;
  if (zone != nullptr) {
    ++zone;
    // The name is tried first, so an interface whose name consists of digits wins over the index
    // of that number.
    unsigned index = if_nametoindex(zone);
    if (index == 0) {
      // A zone may be the interface's number.
      char* end = nullptr;
      errno = 0;
      const unsigned long number = std::strtoul(zone, &end, 10);
      // strtoul would skip blanks and take a sign, so the first character must be a digit; this
      // also refuses an empty zone. Zero is refused because a scope of 0 stands for no zone.
      if (*zone < '0' || *zone > '9' || *end != '\0' || errno != 0 || number == 0 ||
          number > UINT_MAX) {
        return false;
      }
      index = static_cast<unsigned>(number);
    }
    parsed.sin6_scope_id = index;
  }
  parsed.sin6_family = AF_INET6;
  os2::fromSystem(parsed, *to);
  return true;
}

// Writes the form that ipv6Address reads. Text that does not fit in `size` is cut but still
// terminated.
char* ipv6Text(const os2::sockaddr_in6& address, char* text, int size) noexcept {
  if (text == nullptr || size <= 0) return text;
  char shown[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, address.sin6_addr, shown, sizeof shown);
  char zone[IF_NAMESIZE] = "";
  if (address.sin6_scope_id == 0) {
    std::snprintf(text, static_cast<std::size_t>(size), "%s", shown);
  } else if (if_indextoname(address.sin6_scope_id, zone) != nullptr) {
    std::snprintf(text, static_cast<std::size_t>(size), "%s%%%s", shown, zone);
  } else {
    // With no interface of that index the number itself is shown, which ipv6Address accepts as a
    // zone.
    std::snprintf(text, static_cast<std::size_t>(size), "%s%%%lu", shown,
                  static_cast<unsigned long>(address.sin6_scope_id));
  }
  return text;
}

// Takes what is queued without waiting and returns how many slots were filled, 0 for an empty
// queue. One call fills at most 16, so a count of 40 needs further calls to drain a full queue.
int receiveQueued(int s, Datagram* slots, int count) noexcept {
  // The headers live on the caller's stack; more at once saves little.
  constexpr int kMostAtOnce = 16;
  if (slots == nullptr || count < 0) return os2::fail(EINVAL);
  if (count > kMostAtOnce) count = kMostAtOnce;
  iovec pieces[kMostAtOnce];
  // Room for either family's address.
  ::sockaddr_in6 sources[kMostAtOnce];
  mmsghdr messages[kMostAtOnce];
  // Room for the receive time, on a socket that stamps it.
  struct alignas(cmsghdr) Control {
    // CMSG_SPACE includes the message header and padding; the struct's alignment lets the CMSG
    // macros read that header in place.
    unsigned char bytes[CMSG_SPACE(sizeof(timespec))];
  };
  Control controls[kMostAtOnce];
  for (int i = 0; i < count; ++i) {
    pieces[i] = iovec{slots[i].buffer, static_cast<std::size_t>(slots[i].capacity)};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
  }
  int got = 0;
  do {
    got = recvmmsg(s, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // With MSG_DONTWAIT an empty queue shows up as EAGAIN, which is a normal outcome here and leaves
  // the socket error untouched.
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : os2::fail(errno);
  for (int i = 0; i < got; ++i) {
    slots[i].length = static_cast<int>(messages[i].msg_len);
    // Both addresses are cleared because a slot may be reused: a sender of the other family from
    // an earlier call must not remain beside the new one.
    slots[i].from = {};
    slots[i].from6 = {};
    if (sources[i].sin6_family == AF_INET6) {
      os2::fromSystem(sources[i], slots[i].from6);
    } else {
      ::sockaddr_in source{};
      // The buffer is typed for IPv6, the larger address; an IPv4 sender occupies its first bytes
      // and is copied out into its own type.
      std::memcpy(&source, &sources[i], sizeof source);
      os2::fromSystem(source, slots[i].from);
    }
    slots[i].receivedNs = receiveTimeOf(messages[i].msg_hdr);
  }
  return got;
}

}  // namespace platform
