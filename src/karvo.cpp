#include "karvo.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "arguments.h"
#include "eventlog.h"
#include "paths.h"
#include "platform/dosprocess.h"
#include "platform/rawsocket.h"
#include "platform/sockets.h"

namespace {

constexpr int kIcmpFallback = 1;  // the protocol number when "icmp" is unknown
// Queue room per watched host: its reply and, on a local address, the echo
// request the raw socket sees as well, each with the kernel's overhead.
constexpr int kReceiveRoomPerHost = 4096;

int icmpProtocol() {
  const os2::protoent* entry = os2::getprotobyname("icmp");
  return entry != nullptr ? entry->p_proto : kIcmpFallback;
}

// Linux opens a folder for reading and fails only its reads, which would
// pass for an empty host list; a folder is a host list that cannot be opened.
std::FILE* openHostList(const std::string& path) {
  std::FILE* const file = std::fopen(path.c_str(), "r");
  std::error_code ignored;
  if (file != nullptr && std::filesystem::is_directory(path, ignored)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

ULONG processId() {
  PPIB pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  return pib != nullptr ? pib->pib_ulpid : 0;
}

}  // namespace

USHORT identBaseFor(ULONG processId) { return static_cast<USHORT>(processId << 8); }

Karvo::Karvo() = default;

STATUS Karvo::init(char* programPath, ULONG interval, ULONG timeout) {
  const std::string directory = programDirectory(programPath);
  const USHORT identBase = identBaseFor(processId());
  const ULONG cycles = cyclesFor(interval, timeout);
  const int protocol = icmpProtocol();

  if (os2::sock_init() != 0) {
    os2::psock_errno("sock_init");
    return static_cast<STATUS>(os2::sock_errno());
  }
  icmpSock = os2::socket(os2::kAfInet, os2::kSockRaw, protocol);
  if (icmpSock < 0) {
    os2::psock_errno("socket");
    return static_cast<STATUS>(os2::sock_errno());
  }
  // Room for the replies of a sweep over a full table; sized while the
  // process may still raise the system's ceiling.
  platform::sizeReceiveBuffer(icmpSock, kReceiveRoomPerHost * kHostTableCapacity);
  // The raw socket was the one thing that needed privileges.
  if (platform::dropPrivileges() != 0) {
    const int error = errno;
    std::perror("Can't drop privileges");
    return static_cast<STATUS>(error);
  }

  std::FILE* const hostFile = openHostList(directory + "karvo.ini");
  if (hostFile == nullptr) {
    const int error = errno;
    std::perror("Can't open KARVO.INI");
    return static_cast<STATUS>(error);
  }
  logFile = std::fopen((directory + "karvo.log").c_str(), "a");
  if (logFile == nullptr) {
    const auto status = static_cast<STATUS>(errno);
    std::perror("Can't open KARVO.LOG");
    std::fclose(hostFile);
    return status;
  }
  std::setbuf(logFile, nullptr);

  readHostList(hostFile, hostList, identBase, cycles);
  if (hostList.count() == 0) {
    std::fputs("KARVO.INI - empty?\n", stderr);
    std::fclose(hostFile);
    return kEmptyHostList;
  }
  writeStartLine(logFile, std::time(nullptr));
  const STATUS status = startWorkers(interval, cycles);
  std::fclose(hostFile);
  return status;
}

STATUS Karvo::run() {
  std::fputs("press Enter to exit...\n", stdout);
  // Whoever drives us through a pipe sees the prompt before we wait.
  std::fflush(stdout);
  std::getchar();
  return 0;
}

STATUS Karvo::done() {
  const STATUS status = stopWorkers();
  if (logFile != nullptr) std::fclose(logFile);
  if (icmpSock != 0) os2::soclose(icmpSock);
  return status;
}

// The echo sender and the reply receiver start here, once the host table is
// complete; they arrive with the workers.
STATUS Karvo::startWorkers([[maybe_unused]] ULONG interval, [[maybe_unused]] ULONG cycles) {
  return 0;
}

// The workers stop here, before the log and the socket are closed.
STATUS Karvo::stopWorkers() { return 0; }
