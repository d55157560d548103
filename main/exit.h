#pragma once
// How the program ends: its own lines on standard error, the exit line of a run and the exit codes.

#include <string>
#include <string_view>

namespace vesk::rozidar_vm {

namespace exit_code {
inline constexpr int ok = 0;
inline constexpr int usage = 64;
inline constexpr int software = 70;    // the program's own failure
inline constexpr int prompt = 75;      // the password prompt timed out or was cancelled
inline constexpr int drive = 76;       // the drive was refused, busy or not opened
}  // namespace exit_code
inline constexpr int EXIT_DRIVE_IO = 78;
inline constexpr int EXIT_STALLED = 79;

inline constexpr std::string_view own_prefix = "vesk-rozidar-vm: ";

// Writes "vesk-rozidar-vm: " + message + a line feed to standard error in one unbuffered write, after a line feed
// of its own when the last byte written there was not one (a guest line cut short), so that it starts a line.
void own_line(std::string_view message);

// Copies the guest's console bytes to standard error as they come, under the lock that own_line takes.
void console_to_standard_error(std::string_view bytes);

// From now on every exit writes the exit line; a run sets it once its options have passed.
void set_exit_line();

// A file or empty folder of the run's own that quit removes (the run's sockets and their private folder).
void remove_at_quit(std::string path);

// The failure line, then quit(code).
[[noreturn]] void fail(int code, std::string_view message);

// The exit line when set, then flushes both streams and ends the process at once.
[[noreturn]] void quit(int code);

}  // namespace vesk::rozidar_vm
