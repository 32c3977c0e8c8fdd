// Building and copying out system names.
#include "nlos2bas/namedobject.h"

#include <cstring>
#include <new>

namespace {

constexpr const char* kPrefixes[] = {"\\PIPE\\", "\\QUEUES\\", "\\SHAREMEM\\", "\\SEM32\\",
                                     "\\_BAD_PREFIX_\\"};
constexpr BYTE kMarker = 4;

// length must be strlen(text): one byte more is copied, so that the zero byte comes along.
std::unique_ptr<char[]> copyText(const char* text, std::size_t length) {
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

}  // namespace

// The kind is the index into kPrefixes: 2 gives \SHAREMEM\, while 4 and above, say 9, gives entry
// 4, so no kind reads past the table.
const char* NNamedObject::prefixOf(BYTE kind) { return kPrefixes[kind < kMarker ? kind : kMarker]; }

NNamedObject::NNamedObject(NNameKind kind) : NNamedObject(prefixOf(kind)) {}

NNamedObject::NNamedObject(const char* prefix) {
  const char* text = prefix != nullptr ? prefix : kPrefixes[kMarker];
  prefixLen_ = static_cast<ULONG>(std::strlen(text));
  prefix_ = copyText(text, prefixLen_);
}

NNamedObject::~NNamedObject() = default;

bool NNamedObject::canSetName() const { return true; }

bool NNamedObject::setName(const char* text) {
  if (!canSetName()) return false;
  fullName_.reset();
  fullNameLen_ = 0;
  if (text == nullptr || *text == '\0') return true;
  const std::size_t textLen = std::strlen(text);
  const std::size_t length = prefixLen_ + textLen;
  // A name that cannot be stored leaves the object unnamed; the caller
  // reports it as a name that cannot be set.
  if (length >= ULONG{0xFFFFFFFFu}) return false;
  fullName_.reset(new (std::nothrow) char[length + 1]);
  if (fullName_ == nullptr) return false;
  std::memcpy(fullName_.get(), prefix_.get(), prefixLen_);
  std::memcpy(fullName_.get() + prefixLen_, text, textLen + 1);
  fullNameLen_ = static_cast<ULONG>(length);
  return true;
}

const char* NNamedObject::fullName() const { return fullName_ ? fullName_.get() : ""; }

const char* NNamedObject::givenName() const {
  return fullName_ ? fullName_.get() + prefixLen_ : "";
}

// The buffer must hold length + 1 bytes; the returned count leaves out the zero byte. An unnamed
// object yields an empty text even for the prefix.
ULONG NNamedObject::copyPart(char* buffer, const char* part, ULONG length) const {
  if (buffer == nullptr) return 0;
  if (!fullName_) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, part, length + std::size_t{1});
  return length;
}

ULONG NNamedObject::copyFullName(char* buffer) const {
  return copyPart(buffer, fullName(), fullNameLen_);
}

ULONG NNamedObject::copyPrefix(char* buffer) const {
  return copyPart(buffer, prefix_.get(), prefixLen_);
}

ULONG NNamedObject::copyGivenName(char* buffer) const {
  // Without a name this unsigned difference wraps, but copyPart() returns before using it.
  return copyPart(buffer, givenName(), fullNameLen_ - prefixLen_);
}
