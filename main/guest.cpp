#include "main/guest.h"

#include "main/exit.h"

namespace vesk::rozidar_vm {

void start_guest(const GuestPlan&) {
  // No virtual machine platform is wired in yet: the run ends here, after the hand-over, as a failure.
  fail(exit_code::software, "the restore VM did not start: no virtual machine platform on this system");
}

}  // namespace vesk::rozidar_vm
