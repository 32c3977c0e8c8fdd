// A queue server and its client in two processes.
//
//   example_queue_pair          the server, which starts the client itself
//   example_queue_pair server   the server alone (start a client elsewhere)
//   example_queue_pair client   the client alone
//
// The server creates the queue "\QUEUES\EXAMPLE" with a shared element heap
// of the same name; the client opens both and writes a few lines, then a
// stop request. An element is a block of the shared heap, mapped at the same
// address in both processes, so the server reads the client's bytes in place.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "nlos2bas/nlos2bas.h"

extern char** environ;

namespace {

constexpr const char* kQueueName = "EXAMPLE";
constexpr ULONG kLine = 1;  // request codes the two sides agree on
constexpr ULONG kStop = 2;
constexpr ULONG kWaitMs = 10000;

int runClient() {
  NClientQueue queue;
  // Attaches the server's heap "\SHAREMEM\EXAMPLE" too.
  if (STATUS status = queue.open(kQueueName, 64); status != 0) {
    std::fprintf(stderr, "client: open failed, status %u\n", status);
    return 1;
  }
  for (const char* line : {"first line", "second line", "third line"}) {
    const auto size = static_cast<ULONG>(std::strlen(line) + 1);
    if (STATUS status = queue.write(kLine, line, size, 0); status != 0) {
      std::fprintf(stderr, "client: write failed, status %u\n", status);
      return 1;
    }
  }
  const STATUS stopped = queue.write(kStop, "", 1, 0);
  queue.close();
  return stopped == 0 ? 0 : 1;
}

// Reads until the stop request; returns the number of lines read, or -1.
int serve(NServerQueue& queue) {
  int lines = 0;
  for (;;) {
    // Bounded, so that a client that died does not keep the server forever.
    if (STATUS status = queue.waitForElement(kWaitMs); status != 0) {
      std::fprintf(stderr, "server: no element, status %u\n", status);
      return -1;
    }
    NQueueItem item;
    void* data = queue.read(0, 0, &item);
    if (data == nullptr) return -1;
    const bool stop = item.request == kStop;
    if (!stop) {
      std::printf("server: from process %u: %s\n", item.pid, static_cast<const char*>(data));
      ++lines;
    }
    queue.freeElement(data, &item);  // the element belongs to the reader
    if (stop) return lines;
  }
}

pid_t startClient(const char* self) {
  char role[] = "client";
  char* argv[] = {const_cast<char*>(self), role, nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int runServer(const char* self, bool withClient) {
  NServerQueue queue;
  if (STATUS status = queue.create(kQueueName, 64, 1); status != 0) {
    std::fprintf(stderr, "server: create failed, status %u\n", status);
    return 1;
  }
  const pid_t client = withClient ? startClient(self) : 0;
  if (client < 0) return 1;
  const int lines = serve(queue);
  int clientStatus = 0;
  if (client > 0) waitpid(client, &clientStatus, 0);
  queue.close();
  std::printf("server: %d lines, client %s\n", lines,
              WIFEXITED(clientStatus) && WEXITSTATUS(clientStatus) == 0 ? "done" : "failed");
  return lines == 3 && clientStatus == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = argc > 1 ? argv[1] : "";
  if (std::strcmp(role, "client") == 0) return runClient();
  return runServer("/proc/self/exe", std::strcmp(role, "server") != 0);
}
