// The exception classes: a kind byte and the ErrorReport built in place.
#include "nlos2bas/exception.h"

#include <cstring>

SException::SException(BYTE kind, const char* file, const char* function, ULONG line, USHORT code,
                       ULONG origin, ULONG causeCode, ULONG causeOrigin, const char* message1,
                       const char* message2, const char* message3, const char* message4) noexcept
    : kind_(kind) {
  const char* const messages[] = {message1, message2, message3, message4};
  buildErrorReport(record_, file, function, line, code, origin, causeCode, causeOrigin, messages,
                   4);
}

// The throw copies the exception: the copy's addresses must point into its
// own text, not into the original that is about to go away.
SException::SException(const SException& other) noexcept : TBase(other), kind_(other.kind_) {
  std::memcpy(&record_, &other.record_, sizeof record_);
  fixErrorReport(&record_);
}

SException& SException::operator=(const SException& other) noexcept {
  if (this != &other) {
    kind_ = other.kind_;
    std::memcpy(&record_, &other.record_, sizeof record_);
    fixErrorReport(&record_);
  }
  return *this;
}

LONG SException::report() const { return forwardErrorReport(&record_); }
