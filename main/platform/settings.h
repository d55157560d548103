#pragma once
// Where the program finds the platform's tools. The shipped program has the macOS places built in; the
// test copy (built with VESK_TEST_SETTINGS) may take others from its environment:
// VESK_TEST_DISKUTIL, VESK_TEST_OSASCRIPT, VESK_TEST_DEVICE_FOLDER, VESK_TEST_CLOCK_FACTOR, VESK_TEST_MACHINE,
// VESK_TEST_MACHINE_CONFIG, VESK_TEST_MACHINE_RECORD and VESK_TEST_QEMU.

#include <string>

namespace vesk::rozidar_vm::settings {

std::string diskutil_path();   // "/usr/sbin/diskutil"
std::string prompt_path();     // "/usr/bin/osascript"
std::string device_folder();   // "/dev/", where raw disk devices are opened
double clock_factor();         // 1: how much faster than real time the program's clock runs
std::string machine_form();    // "qemu"; the test copy may take "scripted"
std::string machine_config();  // the scripted machine's settings file (JSON); "" for its defaults
std::string machine_record();  // where the scripted machine writes what it was handed; "" for nowhere
std::string qemu_path();       // "qemu-system-x86_64", looked up in PATH

}  // namespace vesk::rozidar_vm::settings
