/*
 * Checks the argument list that qemu_arguments builds from a machine configuration, four
 * descriptor numbers, a folder and an acceleration flag. Both tests start from the same
 * configuration and vary mainly the storage: one hands over a drive as a descriptor, the other
 * names an image file by path. Options are looked up by name and occurrence, so the expectations
 * depend on the order among repeated options such as -device.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "main/machine/qemu_machine.h"

namespace {

using namespace vesk::rozidar_vm;

MachineConfiguration configuration() {
  MachineConfiguration c;
  c.kernel = "/guest/vmlinuz";
  // The comma tells a plain argument, where it must stay single, from an option list, where it
  // would separate fields.
  c.initrd = "/guest/initrd,1";
  c.command_line = "console=hvc0 quiet loglevel=3 panic=-1 rdinit=/init vesk.mode=run vesk.time=1";
  c.cpus = 2;
  c.memory = 512ull << 20;
  c.network = c.entropy = c.socket = true;
  return c;
}

// The value after the first `option` among the arguments.
std::string after(const std::vector<std::string>& argv, const std::string& option, int nth = 0) {
  auto it = argv.begin();
  for (int i = 0; i <= nth; ++i) {
    // Each later pass resumes one past the previous match, so nth = 1 finds the second occurrence;
    // the check below has already ruled out a match in the last place.
    it = std::find(i == 0 ? argv.begin() : it + 1, argv.end(), option);
    if (it == argv.end() || it + 1 == argv.end()) return "";
  }
  return *(it + 1);
}

TEST(RozidarQemuArguments, TheDriveGoesThroughAnFdSetWriteThrough) {
  auto c = configuration();
  c.storage = DriveAttachment{9};
  // The descriptors land in this order: 3 is the qmp socket, 4 and 5 the two consoles, 6 the
  // drive's fd set.
  const auto argv = machine::qemu_arguments("qemu", c, {3, 4, 5, 6}, "/tmp/run", false);
  EXPECT_EQ(argv.front(), "qemu");
  for (const char* flag : {"-S", "-no-reboot", "-nodefaults"}) EXPECT_NE(std::find(argv.begin(), argv.end(), flag), argv.end());
  EXPECT_EQ(after(argv, "-accel"), "tcg");
  EXPECT_EQ(after(argv, "-smp"), "2");
  EXPECT_EQ(after(argv, "-m"), "512M");
  EXPECT_EQ(after(argv, "-initrd"), "/guest/initrd,1");  // a plain argument: nothing doubled
  EXPECT_EQ(after(argv, "-append"), c.command_line);
  EXPECT_EQ(after(argv, "-add-fd"), "fd=6,set=1");
  EXPECT_EQ(after(argv, "-drive"), "file=/dev/fdset/1,format=raw,if=none,id=disk,cache=writethrough,auto-read-only=off");
  EXPECT_EQ(after(argv, "-chardev", 0), "socket,id=qmp,fd=3");
  EXPECT_EQ(after(argv, "-chardev", 1), "socket,id=hvc0,fd=4");
  EXPECT_EQ(after(argv, "-chardev", 2), "socket,id=hvc1,fd=5");
  EXPECT_EQ(after(argv, "-device", 1), "virtconsole,chardev=hvc0");
  EXPECT_EQ(after(argv, "-device", 2), "virtconsole,chardev=hvc1");
  EXPECT_EQ(after(argv, "-device", 3), "virtio-blk-pci,drive=disk");
  // Index 8 is a fixed position, so a new argument ahead of the accelerator's value moves it.
  EXPECT_EQ(machine::qemu_arguments("qemu", c, {3, 4, 5, 6}, "/tmp/run", true)[8], "kvm");
}

TEST(RozidarQemuArguments, PathsInOptionsHaveTheirCommasDoubledAndTheCommandIsQuoted) {
  auto c = configuration();
  c.storage = ImageAttachment{"/images/a,b.img"};
  const auto argv = machine::qemu_arguments("qemu", c, {3, 4, 5, -1}, "/tmp/it's,here", false);
  EXPECT_EQ(after(argv, "-drive"), "file=/images/a,,b.img,format=raw,if=none,id=disk");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-add-fd"), argv.end());
  // Two layers of quoting meet here: the shell's '\'' carries the single quote, and the comma is
  // doubled for the option list around it.
  EXPECT_EQ(after(argv, "-netdev"),
            "user,id=net,guestfwd=tcp:10.0.2.100:2222-cmd:sh -c 'cd \"$1\" && exec socat - UNIX-CONNECT:g' sh "
            "'/tmp/it'\\''s,,here'");
  EXPECT_EQ(after(argv, "-device", 4), "virtio-net-pci,netdev=net");
  EXPECT_EQ(after(argv, "-device", 5), "virtio-rng-pci");
}

}  // namespace
