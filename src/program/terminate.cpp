// What the monitor prints when std::terminate is called.
//
// The C++ runtime's own handler names the type of the exception through its
// demangler: some 40 KB of code that the statically linked runtime would
// carry, and keep resident, for a message that a working monitor never
// prints. Setting the runtime's handler variable here, in an object of the
// program itself, keeps that handler and its demangler out of the link;
// std::set_terminate would leave both in.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// The standard error stream is unbuffered: each piece is out before abort().
void say(const char* text) noexcept { std::fputs(text, stderr); }

[[noreturn]] void terminateBriefly() noexcept {
  say("karvo: terminate called");
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      say(" after an exception: ");
      say(error.what());
    } catch (...) {
      say(" after an exception");
    }
  }
  say("\n");
  std::abort();
}

}  // namespace

// The runtime reads its handler from this variable; the program's definition
// takes the place of the runtime's own.
namespace __cxxabiv1 {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cppcoreguidelines-avoid-non-const-global-variables)
std::terminate_handler __terminate_handler = terminateBriefly;
}  // namespace __cxxabiv1
