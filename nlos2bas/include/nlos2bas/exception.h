// Exceptions thrown by constructors that cannot complete. Each carries the
// ErrorReport that reportError would build from the same arguments, so a
// caught exception is shown through the error-report handler with report().
//
// Throw by value, catch by reference to SException. Building one allocates
// nothing and cannot fail. The library throws SExExternal, the monitor's own
// classes SExInternal.
#pragma once

#include "nlos2bas/report.h"
#include "platform/export.h"

NLOS2_API_BEGIN

// Base of the exception classes: no data, nothing to destroy.
class TBase {};

#pragma pack(push, 1)

// `kind` followed directly by the record, with no gap.
class SException : public TBase {
 public:
  static constexpr BYTE kInternal = 1;
  static constexpr BYTE kExternal = 2;

  // A copy's addresses refer to its own text.
  SException(const SException& other) noexcept;
  SException& operator=(const SException& other) noexcept;
  ~SException() = default;

  // Hands the record to the error-report handler; returns its result.
  LONG report() const;

  BYTE kind() const { return kind_; }
  const ErrorReport& record() const { return record_; }

 protected:
  SException(BYTE kind, const char* file, const char* function, ULONG line, USHORT code,
             ULONG origin, ULONG causeCode, ULONG causeOrigin, const char* message1,
             const char* message2, const char* message3, const char* message4) noexcept;

 private:
  BYTE kind_;
  ErrorReport record_;
};

#pragma pack(pop)

static_assert(sizeof(SException) == 1 + sizeof(ErrorReport));

// Raised by the monitor's own classes.
class SExInternal : public SException {
 public:
  SExInternal(const char* file, const char* function, ULONG line, USHORT code, ULONG origin,
              ULONG causeCode, ULONG causeOrigin, const char* message1 = nullptr,
              const char* message2 = nullptr, const char* message3 = nullptr,
              const char* message4 = nullptr) noexcept
      : SException(kInternal, file, function, line, code, origin, causeCode, causeOrigin, message1,
                   message2, message3, message4) {}
};

// Raised by the library, mostly for failed system calls.
class SExExternal : public SException {
 public:
  SExExternal(const char* file, const char* function, ULONG line, USHORT code, ULONG origin,
              ULONG causeCode, ULONG causeOrigin, const char* message1 = nullptr,
              const char* message2 = nullptr, const char* message3 = nullptr,
              const char* message4 = nullptr) noexcept
      : SException(kExternal, file, function, line, code, origin, causeCode, causeOrigin, message1,
                   message2, message3, message4) {}
};

NLOS2_API_END
