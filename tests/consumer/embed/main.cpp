/*
 * Runs runChecks only if consumerPlatformValue() gives 42, else exits 1.
 */
#include "check.h"

int consumerPlatformValue();

int main() { return consumerPlatformValue() == 42 ? runChecks("add_subdirectory") : 1; }
