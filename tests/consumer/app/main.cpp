/*
 * Hands CONSUMER_NAME to runChecks and exits with its result.
 */
#include "check.h"

#ifndef CONSUMER_NAME
#define CONSUMER_NAME "consumer"
#endif

int main() { return runChecks(CONSUMER_NAME); }
