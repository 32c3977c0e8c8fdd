// Compile-time checks of the status layout.
#include "nlos2bas/status.h"

static_assert(statusCode(makeStatus(81, 640)) == 81);
static_assert(statusOrigin(makeStatus(81, 640)) == 640);
static_assert(makeStatus(81, 0xFFFFu) == 0xFFFF0051u);
