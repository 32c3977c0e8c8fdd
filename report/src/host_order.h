// The order hosts are listed in: by name, with addresses compared as the
// numbers they are (10.0.0.9 before 10.0.0.10), IPv4 before IPv6 before
// names, names alphabetically; and worst first for the page.
#pragma once

#include <string_view>

#include "summary.h"

namespace report {

bool nameBefore(std::string_view a, std::string_view b);

// Lower availability first, then more down time, then by name; hosts that
// were neither up nor down in the window come last.
bool worseThan(const HostReport& a, const HostReport& b);

}  // namespace report
