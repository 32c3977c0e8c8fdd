// Host records, the host table's look-ups and the host list reader.
#include "hostlist.h"

#include <cstring>
#include <new>

#include "hoststeps.h"
#include "hosttext.h"

HostDesc::HostDesc(const char* nameText, USHORT id, ULONG address, ULONG cycles)
    : icmpId(id), cyclesLeft(cyclesLeftFor(cycles)), addr{}, addr6{} {
  std::snprintf(name, sizeof name, "%s", nameText);
  addr.sin_family = static_cast<USHORT>(os2::kAfInet);
  addr.sin_addr = address;
  DosCreateMutexSem(nullptr, &stepLock, 0, FALSE32);
}

HostDesc::HostDesc(const char* nameText, USHORT id, const os2::sockaddr_in6& address, ULONG cycles)
    : icmpId(id), cyclesLeft(cyclesLeftFor(cycles)), addr{}, addr6(address) {
  std::snprintf(name, sizeof name, "%s", nameText);
  DosCreateMutexSem(nullptr, &stepLock, 0, FALSE32);
}

HostDesc::~HostDesc() {
  if (stepLock != 0) DosCloseMutexSem(stepLock);
}

HostDesc* HostDescList::findById(USHORT id) const {
  for (ULONG i = 0; i < count(); ++i) {
    if (at(i)->icmpId == id) return at(i);
  }
  return nullptr;
}

HostDesc* HostDescList::findByAddr(ULONG address) const {
  for (ULONG i = 0; i < count(); ++i) {
    if (!at(i)->ipv6() && at(i)->addr.sin_addr == address) return at(i);
  }
  return nullptr;
}

bool sameAddress(const os2::sockaddr_in6& a, const os2::sockaddr_in6& b) {
  return std::memcmp(a.sin6_addr, b.sin6_addr, sizeof a.sin6_addr) == 0 &&
         a.sin6_scope_id == b.sin6_scope_id;
}

HostDesc* HostDescList::findByAddr(const os2::sockaddr_in6& address) const {
  for (ULONG i = 0; i < count(); ++i) {
    if (at(i)->ipv6() && sameAddress(at(i)->addr6, address)) return at(i);
  }
  return nullptr;
}

namespace {

// 0.0.0.0 reaches this machine, but its replies come from 127.0.0.1, so the
// source check would count every one of them as a stranger's.
bool watchable(ULONG address) { return address != 0 && address != os2::kInaddrNone; }

constexpr const char* kNotWatchable = "not an address that can be watched";

// The unspecified address :: reaches this machine as 0.0.0.0 does, and a
// multicast group answers from its members' addresses: neither passes the
// source check.
bool watchable(const os2::sockaddr_in6& address) {
  constexpr BYTE kMulticast = 0xFF;
  if (address.sin6_addr[0] == kMulticast) return false;
  for (const BYTE byte : address.sin6_addr) {
    if (byte != 0) return true;
  }
  return false;
}

// A link-local address is ambiguous without the interface it lies on: the
// system refuses to send to it.
bool lacksItsZone(const os2::sockaddr_in6& address) {
  constexpr BYTE kLinkLocal0 = 0xFE;
  constexpr BYTE kLinkLocal1 = 0x80;
  constexpr BYTE kLinkLocalMask1 = 0xC0;
  return address.sin6_addr[0] == kLinkLocal0 &&
         (address.sin6_addr[1] & kLinkLocalMask1) == kLinkLocal1 && address.sin6_scope_id == 0;
}

Resolution ipv6Resolution(const os2::sockaddr_in6& address) {
  if (!watchable(address)) return {os2::kInaddrNone, kNotWatchable};
  if (lacksItsZone(address)) {
    return {os2::kInaddrNone, "a link-local address needs its zone, as in fe80::1%eth0"};
  }
  Resolution found;
  found.address6 = address;
  return found;
}

// A name with no IPv4 address: its first IPv6 one, when it has one.
Resolution byIpv6Name(const char* hostText) {
  const os2::hostent* entry = os2::gethostbyname2(hostText, os2::kAfInet6);
  if (entry == nullptr || entry->h_addr_list[0] == nullptr) return {};
  os2::sockaddr_in6 address{};
  address.sin6_family = static_cast<USHORT>(os2::kAfInet6);
  std::memcpy(address.sin6_addr, entry->h_addr_list[0], sizeof address.sin6_addr);
  return ipv6Resolution(address);
}

}  // namespace

Resolution resolveHost(const char* hostText) {
  const ULONG address = os2::inet_addr(hostText);
  if (address != os2::kInaddrNone) {
    return watchable(address) ? Resolution{address} : Resolution{os2::kInaddrNone, kNotWatchable};
  }
  if (os2::sockaddr_in6 address6{}; platform::ipv6Address(hostText, &address6)) {
    return ipv6Resolution(address6);
  }
  const os2::hostent* entry = os2::gethostbyname(hostText);
  if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
    // The IPv4 lookup's reason is the one told when there is no IPv6 address either.
    const char* failure = platform::lastLookupFailure();
    Resolution found = byIpv6Name(hostText);
    if (found.resolved() || *found.failure != '\0') return found;
    return {os2::kInaddrNone, failure, true};
  }
  ULONG first = 0;
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  return watchable(first) ? Resolution{first} : Resolution{os2::kInaddrNone, kNotWatchable};
}

HostDesc* newHost(const char* nameText, USHORT id, const Resolution& found, ULONG cycles) {
  if (found.ipv6()) return new (std::nothrow) HostDesc(nameText, id, found.address6, cycles);
  return new (std::nothrow) HostDesc(nameText, id, found.address, cycles);
}

namespace {

// Reads the host list in pieces the way a text-mode fgets with a 120-byte
// buffer does, and no further than kHostListMaxBytes.
class PieceReader {
 public:
  explicit PieceReader(std::FILE* file) : file_(file) {}

  // The next piece of a line: at most 119 characters, the line end (LF or
  // CR LF) included as one "\n". Its length; 0 at the end of the file, and
  // when the bound cut the piece short (cut() tells).
  int next(char (&piece)[kHostNameSize]) {
    int length = 0;
    while (length < kHostNameSize - 1) {
      if (consumed_ >= kHostListMaxBytes) {
        const int beyond = std::getc(file_);
        if (beyond == EOF) break;  // a file of just the bound is read whole
        cut_ = true;
        return 0;
      }
      int c = take();
      if (c == EOF) break;
      if (c == '\r') {
        const int following = take();
        if (following == '\n') {
          c = '\n';
        } else if (following != EOF) {
          std::ungetc(following, file_);
          --consumed_;
        }
      }
      piece[length++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    piece[length] = '\0';
    return length;
  }

  bool cut() const { return cut_; }

 private:
  int take() {
    const int c = std::getc(file_);
    if (c != EOF) ++consumed_;
    return c;
  }

  std::FILE* file_;
  unsigned long consumed_ = 0;
  bool cut_ = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<UnresolvedHost> readHostList(std::FILE* file, HostDescList& list,
                                         const HostListReading& how) {
  std::vector<UnresolvedHost> unresolved;
  USHORT ident = how.identBase;
  char piece[kHostNameSize];
  PieceReader reader(file);
  unsigned long lineNumber = 0;
  bool atLineStart = true;
  for (;;) {
    const int length = reader.next(piece);
    if (atLineStart) ++lineNumber;
    if (length == 0) break;
    atLineStart = piece[length - 1] == '\n';
    if (piece[0] == ';') continue;
    char* hostText = piece;
    while (isBlank(*hostText)) ++hostText;
    if (*hostText == '\0') continue;
    char* end = hostText + std::strlen(hostText);
    while (isBlank(end[-1])) --end;
    *end = '\0';

    const Resolution found = how.resolve(hostText);
    if (!found.resolved()) {
      const bool keep = how.keepUnresolved && found.lookedUp && unresolved.size() < list.capacity();
      char note[48] = "";
      if (keep)
        std::snprintf(note, sizeof note, "; looked up again every %d s", kLateLookupSeconds);
      std::fprintf(stderr, "Invalid address for %s\nkarvo: %s line %lu: %s%s\n",
                   shownText(hostText).c_str(), how.path.c_str(), lineNumber, found.failure, note);
      if (keep) unresolved.push_back({piece, hostText, lineNumber});
      continue;
    }
    if (list.count() >= list.capacity()) {
      std::fprintf(stderr,
                   "KARVO.INI - host table full (%lu hosts): line %lu (%s) and the lines "
                   "after it are not watched\n",
                   static_cast<unsigned long>(list.capacity()), lineNumber,
                   shownText(hostText).c_str());
      return unresolved;
    }
    // The records live until the process ends: the workers may still read
    // them while the process goes down.
    HostDesc* const host = newHost(piece, static_cast<USHORT>(ident + 1), found, how.cycles);
    if (host == nullptr) {
      std::fprintf(stderr, "No memory for host %s\n", shownText(hostText).c_str());
      continue;
    }
    ident = static_cast<USHORT>(ident + 1);
    list.append(host);
  }
  if (reader.cut()) {
    std::fprintf(stderr,
                 "KARVO.INI - longer than %lu MiB: line %lu and the lines after it are not "
                 "read\n",
                 kHostListMaxBytes >> 20, lineNumber);
  }
  return unresolved;
}
