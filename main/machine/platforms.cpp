/*
 * Picks the machine platform by the configured form: "scripted" gives the scripted guest, and any
 * other value gives QEMU.
 */
#include "main/machine.h"
#include "main/machine/qemu_machine.h"
#include "main/machine/scripted_machine.h"
#include "main/platform/settings.h"

namespace vesk::rozidar_vm {

std::unique_ptr<MachinePlatform> machine_platform() {
  if (settings::machine_form() == "scripted") return machine::scripted_platform();
  return machine::qemu_platform();
}

}  // namespace vesk::rozidar_vm
