// The FPGA's register banks as the intercom daemon maps them, and the board identity read from them.
#pragma once

#include "board_facts.h"

#include <cstdint>

inline constexpr uint16_t kCodecEnableBit = 0x0001;

// Maps banks 0, 2 and 3 from /dev/mem; ends the process (status 0) when /dev/mem cannot be
// opened, or when bank 2, which holds every register it uses, cannot be mapped at all.
void map_board_banks();

// Single 16-bit load or store through the bank 2 mapping; no lock.
uint16_t reg_read16(uint32_t reg);
void reg_write16(uint32_t reg, uint16_t value);

// The revision register sign-extended from 16 bits.
int get_hw_revision();
int is_transmitter();
int is_receiver();
int is_model62();
