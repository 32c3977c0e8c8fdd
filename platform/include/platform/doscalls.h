// Every control-program service family in one include.
#pragma once

#include "platform/dosmemory.h"
#include "platform/dosmodule.h"
#include "platform/dosprocess.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"
#include "platform/os2types.h"
