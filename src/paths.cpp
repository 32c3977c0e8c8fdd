/*
 * Finds the executable's path and cuts a path to a prefix that a file name can follow directly.
 */
#include "paths.h"

#include <cctype>
#include <cstring>

#include "platform/dosmodule.h"

std::string executablePath(const char* programArg) {
  char path[4096];
  if (DosQueryModuleName(HMODULE_EXECUTABLE, sizeof path, path) == NO_ERROR) return path;
  return programArg != nullptr ? programArg : "";
}

std::string programDirectory(const char* programPath) {
  if (programPath == nullptr) return {};
  const std::string path(programPath);
  const std::size_t lastSeparator = path.find_last_of("\\/");
  if (lastSeparator != std::string::npos) return path.substr(0, lastSeparator + 1);
  // Reached only without a separator: "C:karvo.exe" gives "C:", while "karvo.exe" gives an empty
  // string.
  const bool hasDrive =
      path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) != 0;
  return hasDrive ? path.substr(0, 2) : std::string();
}
