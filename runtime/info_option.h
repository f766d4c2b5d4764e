// The two options every daemon answers before it touches anything: --version and --help.
#pragma once

// When an argument is exactly --version or --help, prints the version line ("NAME VERSION")
// or calls print_usage, which writes to standard output, and returns true: the caller then
// exits with status 0. Any other argument is left to the daemon, which ignores it.
bool answer_info_option(int argc, char** argv, const char* name, const char* version, void (*print_usage)());
