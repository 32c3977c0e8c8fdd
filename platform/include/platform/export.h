// Which symbols a shared build exports.
//
// The libraries are compiled with hidden visibility, so that a shared build
// exports only its interface, not every internal helper. The public headers
// put their declarations between NLOS2_API_BEGIN and NLOS2_API_END (or mark a
// single declaration NLOS2_API); in a static build the marks change nothing.
#pragma once

#define NLOS2_API __attribute__((visibility("default")))
#define NLOS2_API_BEGIN _Pragma("GCC visibility push(default)")
#define NLOS2_API_END _Pragma("GCC visibility pop")
