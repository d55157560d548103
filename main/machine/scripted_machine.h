#pragma once
// The test copy's machine: the --kernel file runs as the guest with the --initrd file as its script. It is
// given, as descriptors 3, 4 and 5 and in the environment, the console pipe (VESK_GUEST_CONSOLE), the control
// console's two ends (VESK_GUEST_CONTROL_IN, VESK_GUEST_CONTROL_OUT), the block device as descriptor 6
// (VESK_GUEST_BLOCK), the command line (VESK_GUEST_CMDLINE) and the guest port's unix socket
// (VESK_GUEST_SOCKET). Its exit 0 is the guest stopping the machine; any other end a stop with an error, the
// guest's last line on standard error the reason.
//
// Its settings file (JSON, every member optional): "limits" {"min_cpus", "max_cpus", "min_memory_mib",
// "max_memory_mib"} (1, 64, 128, 16384), "host_cpus" (8), "refuse" {"validate", "drive", "image", "start"}: the
// reason of a refusal, "stop": "never" keeps every stop from completing. What the machine was handed goes to
// the record file as JSON.

#include <memory>

#include "main/machine.h"

namespace vesk::rozidar_vm::machine {

std::unique_ptr<MachinePlatform> scripted_platform();

}  // namespace vesk::rozidar_vm::machine
