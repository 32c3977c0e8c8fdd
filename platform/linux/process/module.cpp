// Module services: the executable's path from /proc/self/exe.
#include <unistd.h>

#include <cerrno>

#include "platform/dosmodule.h"

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PSZ pch) {
  if (hmod != HMODULE_EXECUTABLE) return ERROR_INVALID_HANDLE;
  if (pch == nullptr || cbName == 0) return ERROR_INVALID_PARAMETER;
  const ssize_t length = readlink("/proc/self/exe", pch, cbName);
  if (length < 0) return ERROR_FILE_NOT_FOUND;
  // readlink does not terminate; a path that fills the buffer may be cut.
  if (static_cast<ULONG>(length) >= cbName) return ERROR_BAD_LENGTH;
  pch[length] = '\0';
  return NO_ERROR;
}
