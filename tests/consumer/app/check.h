#pragma once

// Uses a thread, a semaphore and a heap of the library; 0 when all worked.
int runChecks(const char* who);
