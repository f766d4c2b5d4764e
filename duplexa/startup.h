// Start-up of the intercom daemon: the parameter file, the per-board decisions and the order
// in which the hardware and the network audio are brought up.
#pragma once

inline constexpr const char* kParaFile = "/var/duplexa_para";

// The daemon: returns only through exit, or not at all.
int duplexa_main(int argc, char** argv);
