#include "karvo.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "arguments.h"
#include "eventlog.h"
#include "nlos2bas/exception.h"
#include "nlos2bas/report.h"
#include "paths.h"
#include "pinger.h"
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

STATUS privilegeDropFailure() {
  const int error = errno;
  std::perror("Can't drop privileges");
  return static_cast<STATUS>(error);
}

ULONG processId() {
  PPIB pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  return pib != nullptr ? pib->pib_ulpid : 0;
}

}  // namespace

USHORT identBaseFor(ULONG processId) { return static_cast<USHORT>(processId << 8); }

Karvo::Karvo() = default;

namespace {

// False when the worker would not end; it is then left as it is.
template <class Worker>
bool endWorker(Worker*& worker) {
  if (worker == nullptr) return true;
  if (worker->kill() != 0 && worker->isRunning() != 0) return false;
  delete worker;
  worker = nullptr;
  return true;
}

}  // namespace

Karvo::~Karvo() {
  const bool senderEnded = endWorker(psp);
  const bool receiverEnded = endWorker(prp);
  // A worker that could not be ended still reads the host table, which goes
  // with this object: the process ends here, before it does.
  if (!senderEnded || !receiverEnded) endLeavingWorkerRunning(EXIT_FAILURE);
}

bool Karvo::workerLeftRunning() const { return psp != nullptr || prp != nullptr; }

void endLeavingWorkerRunning(int exitCode) {
  std::fflush(stdout);
  // No destructor and no exit handler runs: they would take down the log,
  // the host table and the library state under the live worker.
  std::_Exit(exitCode);
}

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
  // The raw socket was the one thing that needed network privileges. Run
  // as root (sudo in a user's folder), karvo still needs root's file access
  // to open its files there; it goes once they are open.
  if (platform::keepFileAccessOnly() != 0) return privilegeDropFailure();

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
  if (platform::dropPrivileges() != 0) {
    const STATUS status = privilegeDropFailure();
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
  // A worker left running may be inside a write to the log (closing would
  // wait for its lock and then free the stream under it) or in a wait on
  // the socket (a closed number may be reused): both stay open then.
  if (workerLeftRunning()) return status;
  if (logFile != nullptr) std::fclose(logFile);
  if (icmpSock != 0) os2::soclose(icmpSock);
  return status;
}

namespace {

constexpr const char* kInitFunction = "Karvo::init(char*,ULONG,ULONG)";
constexpr const char* kDoneFunction = "Karvo::done()";
constexpr ULONG kSenderResumeLine = 138;
constexpr ULONG kSenderNewLine = 141;
constexpr ULONG kReceiverResumeLine = 150;
constexpr ULONG kReceiverNewLine = 153;
constexpr ULONG kSenderQuitLine = 216;
constexpr ULONG kSenderWaitKillLine = 218;
constexpr ULONG kReceiverQuitLine = 224;
constexpr ULONG kReceiverWaitKillLine = 226;
// How long each worker gets to end before it is killed.
constexpr ULONG kStopLimitMs = 3000;

void reportStatus(const char* function, ULONG line, STATUS status, const char* message) {
  reportError(kMonitorModule, function, line, 1, 0, statusCode(status), statusOrigin(status),
              message, nullptr);
}

// Asks a worker to end, gives it the limit, then deletes it. A worker that
// neither ended nor could be killed (a log write that does not return) is
// left as it is, object and heap included: it may still run, and freeing
// them under it would let it write into freed memory. The pointer then
// stays set, which tells that a worker was left running.
template <class Worker>
STATUS stopWorker(Worker*& worker, ULONG quitLine, const char* quitText, ULONG waitLine,
                  const char* waitText) {
  STATUS status = worker->quit();
  if (status != 0) reportStatus(kDoneFunction, quitLine, status, quitText);
  status = worker->waitKill(kStopLimitMs);
  if (status != 0) {
    reportStatus(kDoneFunction, waitLine, status, waitText);
    return status;
  }
  delete worker;
  worker = nullptr;  // the destructor must not end it again
  return status;
}

}  // namespace

// The echo sender and the reply receiver start here, once the host table is
// complete. A worker that cannot be made is reported and the run goes on
// with the workers that exist.
STATUS Karvo::startWorkers(ULONG interval, ULONG cycles) {
  STATUS status = 0;
  try {
    psp = new (std::nothrow) SendPing(icmpSock, interval, cycles, logFile, hostList);
    if (psp == nullptr) {
      reportStatus(kInitFunction, kSenderNewLine, 0, "new SendPing - ERROR");
    } else {
      status = psp->resume();
      if (status != 0) reportStatus(kInitFunction, kSenderResumeLine, status, "psp->resume()");
    }
    prp = new (std::nothrow) RecvPing(icmpSock, cycles, logFile, hostList);
    if (prp == nullptr) {
      reportStatus(kInitFunction, kReceiverNewLine, 0, "new RecvPing - ERROR");
    } else {
      status = prp->resume();
      if (status != 0) reportStatus(kInitFunction, kReceiverResumeLine, status, "prp->resume()");
    }
  } catch (const SException& exception) {
    exception.report();
  }
  return status;
}

// The workers stop here, sender first, before the log and the socket are
// closed.
STATUS Karvo::stopWorkers() {
  STATUS status = 0;
  if (psp != nullptr) {
    status =
        stopWorker(psp, kSenderQuitLine, "psp->quit()", kSenderWaitKillLine, "psp->waitKill()");
  }
  if (prp != nullptr) {
    status =
        stopWorker(prp, kReceiverQuitLine, "prp->quit()", kReceiverWaitKillLine, "prp->waitKill()");
  }
  return status;
}
