/*
 * Masks control bytes one for one, with the same test for a fixed buffer and a string.
 */
#include "hosttext.h"

namespace {

char shown(char c) {
  // As a signed char, bytes from 0x80 up would compare below 0x20.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F ? '?' : c;
}

}  // namespace

void copyShown(const char* text, char* out, std::size_t size) {
  if (size == 0) return;
  std::size_t i = 0;
  for (; i + 1 < size && text[i] != '\0'; ++i) out[i] = shown(text[i]);
  out[i] = '\0';
}

std::string shownText(const char* text) {
  std::string result(text);
  for (char& c : result) c = shown(c);
  return result;
}
