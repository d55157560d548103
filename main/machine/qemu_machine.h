#pragma once
// The shipped machine: qemu-system-x86_64, with KVM where /dev/kvm opens, else emulated. The guest's
// consoles are two virtconsole ports on socket pairs, its drive a descriptor handed over with -add-fd
// (write-through) or its image file, both raw virtio-blk; virtio-net on QEMU's user network, whose guestfwd
// runs socat for each guest connection to 10.0.2.100:2222 into the guest port's socket; virtio-rng. QEMU
// starts paused and the start is its QMP resume; stop is QMP "quit", done once QEMU has exited. QEMU ends
// with this program and its diagnostics stay off the program's standard error.

#include <memory>

#include "main/machine.h"

namespace vesk::rozidar_vm::machine {

// Limits: 1 to 255 processors, 128 MiB to the host's memory.
std::unique_ptr<MachinePlatform> qemu_platform();

// QEMU's arguments for a configuration (the program's path first), given where the machine's descriptors sit
// in QEMU and the guest port's folder.
struct QemuDescriptors {
  int qmp;
  int hvc0;
  int hvc1;
  int drive;  // -1 without a drive
};
std::vector<std::string> qemu_arguments(const std::string& program, const MachineConfiguration& configuration,
                                        const QemuDescriptors& fds, const std::string& port_folder, bool kvm);

}  // namespace vesk::rozidar_vm::machine
