// Base of every library object that may carry a system name: the prefix of
// the object's kind followed by the name its user gives, so that users never
// type a prefix themselves.
//
// The given name is appended unchanged (no separator, no checks): the system
// judges it when the object is created or opened. Not thread-safe: an object
// is named by whoever owns it, inside create, open, copy or attach.
#pragma once

#include <memory>

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

// Kind of system object; any value of 4 or more selects the marker prefix,
// which no system accepts, so a wrong kind shows up when the object is used.
enum NNameKind : BYTE { nkPipe = 0, nkQueue = 1, nkSharedMem = 2, nkSem32 = 3 };

class NNamedObject {
 public:
  explicit NNamedObject(NNameKind kind);
  // A copy of `prefix`, or the marker when it is null.
  explicit NNamedObject(const char* prefix);
  virtual ~NNamedObject();

  // Derived objects build their own names through setName.
  NNamedObject(const NNamedObject&) = delete;
  NNamedObject& operator=(const NNamedObject&) = delete;

  // Whether the name may be changed now; derived classes refuse while their
  // system object is open.
  virtual bool canSetName() const;

  // Names the object prefix + text; null or empty text makes it unnamed.
  // False when canSetName refuses (the name stays) or when no memory is left
  // for the name (the object is then unnamed).
  bool setName(const char* text);

  const char* fullName() const;   // empty when unnamed
  const char* givenName() const;  // full name without the prefix; empty when unnamed
  const char* prefix() const { return prefix_.get(); }
  ULONG fullNameLength() const { return fullNameLen_; }
  ULONG prefixLength() const { return prefixLen_; }

  // Copy a part with its zero byte into a buffer the caller has sized;
  // return its length. A null buffer gets nothing, and an unnamed object
  // writes an empty text (for the prefix too) and returns 0.
  ULONG copyFullName(char* buffer) const;
  ULONG copyPrefix(char* buffer) const;
  ULONG copyGivenName(char* buffer) const;

  // The prefix table entry for a kind (the marker for 4 and above).
  static const char* prefixOf(BYTE kind);

 private:
  ULONG copyPart(char* buffer, const char* part, ULONG length) const;

  ULONG prefixLen_ = 0;
  std::unique_ptr<char[]> prefix_;
  ULONG fullNameLen_ = 0;
  std::unique_ptr<char[]> fullName_;  // null while unnamed
};

NLOS2_API_END
