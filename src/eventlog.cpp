#include "eventlog.h"

void writeStartLine(std::FILE* log, std::time_t now) {
  std::tm local{};
  char text[26];  // asctime's 24 characters, its line end and a NUL
  localtime_r(&now, &local);
  asctime_r(&local, text);
  std::fprintf(log, "--------------- KARVO started at %24.24s -------------\n", text);
}
