/*
 * Decides the order of hosts. A name is first sorted into a kind by trying to read it as an IPv4
 * and then as an IPv6 address; both readers return 16 bytes, highest first, so comparing arrays
 * compares the addresses as numbers. Whatever is no address is compared as text. worseThan() ranks
 * by availability and down time and falls back on the name order for ties.
 */
#include "host_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

namespace report {

namespace {

using Address = std::array<std::uint8_t, 16>;

std::optional<Address> ipv4(std::string_view text) {
  Address address{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    int value = 0;
    std::size_t digits = 0;
    // Stopping at three digits keeps the value at 999 or less. In "10.0.0.1234" the "4" is left
    // over, and the length check at the end refuses the text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return address;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight groups of up to four hex digits, "::" once for a run of zeros.
std::optional<Address> ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  // The index at which the zeros go in, counted in groups read before the "::".
  std::optional<std::size_t> gap;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    gap = 0;
    at = 2;
  }
  while (at < text.size()) {
    // Another group would be the ninth and would land outside the array.
    if (count == 8) return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && digits < 4 && hexValue(text[at]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[at++]));
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (at == text.size()) break;
    if (text[at] != ':') return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++at;
    } else if (at == text.size()) {
      return std::nullopt;  // a single colon at the end
    }
  }
  // With a gap at most seven groups may be written, so "::" stands for at least one zero group;
  // without one, all eight are needed.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  if (gap) {
    const std::size_t moved = count - *gap;
    // Moves the groups after the gap to the end, then clears the space. For "fe80::1" count is 2
    // and the gap 1, so the 1 moves to group 7 and groups 1 to 6 become zero. Copying backward is
    // needed because the two ranges can overlap.
    std::copy_backward(groups.begin() + static_cast<std::ptrdiff_t>(*gap),
                       groups.begin() + static_cast<std::ptrdiff_t>(count), groups.end());
    std::fill(groups.begin() + static_cast<std::ptrdiff_t>(*gap),
              groups.end() - static_cast<std::ptrdiff_t>(moved), 0);
  }
  Address address{};
  for (std::size_t i = 0; i < 8; ++i) {
    address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return address;
}

// Folds just A to Z, whatever the locale; other bytes stay as they are.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// 0 IPv4, 1 IPv6, 2 a name; the address for the first two.
std::pair<int, Address> kindOf(std::string_view name) {
  if (const auto address = ipv4(name)) return {0, *address};
  if (name.find(':') != std::string_view::npos) {
    if (const auto address = ipv6(name)) return {1, *address};
  }
  return {2, {}};
}

}  // namespace

bool nameBefore(std::string_view a, std::string_view b) {
  const auto [kindA, addressA] = kindOf(a);
  const auto [kindB, addressB] = kindOf(b);
  if (kindA != kindB) return kindA < kindB;
  // Equal addresses written differently, such as "::1" and "0::1", go on to the text comparison,
  // so they still get a fixed order.
  if (kindA < 2 && addressA != addressB) return addressA < addressB;
  const bool foldedLess = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return folded(x) < folded(y); });
  const bool foldedMore = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) { return folded(x) < folded(y); });
  // Both are false when the names differ in case at most; the plain comparison then decides,
  // putting "NAS" before "nas".
  if (foldedLess != foldedMore) return foldedLess;
  return a < b;
}

bool worseThan(const HostReport& a, const HostReport& b) {
  const auto availabilityA = a.availability();
  const auto availabilityB = b.availability();
  // With just one of the two known, the known one ranks as worse. From here on both are known or
  // both are missing.
  if (availabilityA.has_value() != availabilityB.has_value()) return availabilityA.has_value();
  if (availabilityA && *availabilityA != *availabilityB) return *availabilityA < *availabilityB;
  if (a.downSeconds != b.downSeconds) return a.downSeconds > b.downSeconds;
  return nameBefore(a.host, b.host);
}

}  // namespace report
