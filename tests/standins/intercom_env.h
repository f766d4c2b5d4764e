// Stand-in for the parts of the intercom's start-up unit that the board library uses (the
// environment lookup and the board register window), until that unit is in the tree.
#pragma once

#include "board_env.h"

// Forms the two cache file names from the program's short name, deletes both files and
// keeps the mode (1: lookups through the cached dump).
void env_cache_setup(int mode);
// Maps bank 2 of the register window from /dev/mem at its fixed address; false on failure.
bool map_board_bank2();
