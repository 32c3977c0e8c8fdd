// Host records, the host table's look-ups and the host list reader.
#include "hostlist.h"

#include <cstring>
#include <new>

#include "hoststeps.h"

HostDesc::HostDesc(const char* nameText, USHORT id, ULONG address, ULONG cycles)
    : icmpId(id), cyclesLeft(cyclesLeftFor(cycles)), addr{} {
  std::snprintf(name, sizeof name, "%s", nameText);
  addr.sin_family = static_cast<USHORT>(os2::kAfInet);
  addr.sin_addr = address;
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
    if (at(i)->addr.sin_addr == address) return at(i);
  }
  return nullptr;
}

namespace {

// 0.0.0.0 reaches this machine, but its replies come from 127.0.0.1, so the
// source check would count every one of them as a stranger's.
ULONG watchable(ULONG address) { return address == 0 ? os2::kInaddrNone : address; }

}  // namespace

ULONG resolveAddress(const char* hostText) {
  const ULONG address = os2::inet_addr(hostText);
  if (address != os2::kInaddrNone) return watchable(address);
  const os2::hostent* entry = os2::gethostbyname(hostText);
  if (entry == nullptr || entry->h_addr_list[0] == nullptr) return os2::kInaddrNone;
  ULONG first = 0;
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  return watchable(first);
}

namespace {

// Reads the next piece of a line the way a text-mode fgets with a 120-byte
// buffer does: at most 119 characters, the line end (LF or CR LF) included as
// one "\n". Returns the characters read, 0 at the end of the file.
int readPiece(std::FILE* file, char (&piece)[kHostNameSize]) {
  int length = 0;
  while (length < kHostNameSize - 1) {
    int c = std::getc(file);
    if (c == EOF) break;
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    piece[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  piece[length] = '\0';
  return length;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void readHostList(std::FILE* file, HostDescList& list, USHORT identBase, ULONG cycles,
                  Resolver resolve) {
  USHORT ident = identBase;
  char piece[kHostNameSize];
  unsigned long lineNumber = 0;
  bool atLineStart = true;
  while (const int length = readPiece(file, piece)) {
    if (atLineStart) ++lineNumber;
    atLineStart = piece[length - 1] == '\n';
    if (piece[0] == ';') continue;
    char* hostText = piece;
    while (isBlank(*hostText)) ++hostText;
    if (*hostText == '\0') continue;
    char* end = hostText + std::strlen(hostText);
    while (isBlank(end[-1])) --end;
    *end = '\0';

    const ULONG address = resolve(hostText);
    if (address == os2::kInaddrNone) {
      std::fprintf(stderr, "Invalid address for %s\n", hostText);
      continue;
    }
    if (list.count() >= list.capacity()) {
      std::fprintf(stderr,
                   "KARVO.INI - host table full (%lu hosts): line %lu (%s) and the lines "
                   "after it are not watched\n",
                   static_cast<unsigned long>(list.capacity()), lineNumber, hostText);
      return;
    }
    // The records live until the process ends: the workers may still read
    // them while the process goes down.
    auto* host =
        new (std::nothrow) HostDesc(piece, static_cast<USHORT>(ident + 1), address, cycles);
    if (host == nullptr) {
      std::fprintf(stderr, "No memory for host %s\n", hostText);
      continue;
    }
    ident = static_cast<USHORT>(ident + 1);
    list.append(host);
  }
}
