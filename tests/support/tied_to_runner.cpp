// Linked into every test program: the test ends with the process that started it (ctest, a shell). ctest stopped by
// SIGTERM leaves its running tests behind, and a test that waits for something would then hold its namespaces,
// ports and helper programs for as long as it waits; its helpers end with it, and what it leaves named is removed
// by the next test of its kind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

[[maybe_unused]] const bool tied = [] {
  const pid_t runner = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A runner that ended before the line above sends no signal.
  if (::getppid() != runner) ::raise(SIGTERM);
  return true;
}();

}  // namespace
