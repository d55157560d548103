#pragma once
// Where the program finds the platform's tools. The shipped program has the macOS places built in; the
// test copy (built with VESK_TEST_SETTINGS) may take others from its environment:
// VESK_TEST_DISKUTIL, VESK_TEST_OSASCRIPT, VESK_TEST_DEVICE_FOLDER and VESK_TEST_CLOCK_FACTOR.

#include <string>

namespace vesk::rozidar_vm::settings {

std::string diskutil_path();   // "/usr/sbin/diskutil"
std::string prompt_path();     // "/usr/bin/osascript"
std::string device_folder();   // "/dev/", where raw disk devices are opened
double clock_factor();         // 1: how much faster than real time the program's clock runs

}  // namespace vesk::rozidar_vm::settings
