// The whole base library in one include: status codes, reports and
// exceptions, named system objects, heaps, semaphores, threads and queues.
#pragma once

#include "nlos2bas/exception.h"
#include "nlos2bas/heap.h"
#include "nlos2bas/namedobject.h"
#include "nlos2bas/queue.h"
#include "nlos2bas/report.h"
#include "nlos2bas/semaphore.h"
#include "nlos2bas/status.h"
#include "nlos2bas/thread.h"
