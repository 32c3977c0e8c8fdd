// Where the monitor finds its files: beside its own executable.
#pragma once

#include <string>

// The path of the running executable as the system knows it; programArg (the
// first command-line word) when the system cannot tell.
std::string executablePath(const char* programArg);

// The drive and directory part of a program path: a leading drive letter with
// its colon and everything up to and including the last "\" or "/". Empty for
// a bare file name.
std::string programDirectory(const char* programPath);
