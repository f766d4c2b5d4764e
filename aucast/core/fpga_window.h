// The board's FPGA registers, mapped once from /dev/mem at a fixed virtual address.
#pragma once

#include "board_facts.h"

#include <cstdint>

// The service maps only the start of bank 2, where its audio status register lies.
inline constexpr int kFpgaWindowSize = 512;
inline constexpr uintptr_t kFpgaAudioStatusOffset = kRegAudioStatus;

// Address of a register in the window.
inline volatile void* fpga_reg(uintptr_t offset)
{
    return reinterpret_cast<volatile void*>(kFpgaVirtBase + offset);
}

// Maps the window; ends the process when /dev/mem cannot be opened (status 0) or the
// window does not land at its address (status 1).
void map_fpga_window();

// Single accesses of their own width, in the processor's byte order.
void fpga_read8(volatile void* addr, uint8_t* out);
void fpga_read16(volatile void* addr, uint16_t* out);
void fpga_read32(volatile void* addr, uint32_t* out);
void fpga_write8(volatile void* addr, uint8_t v);
void fpga_write16(volatile void* addr, uint16_t v);
void fpga_write32(volatile void* addr, uint32_t v);
// Writes 32 bits at the address rounded down to a multiple of 4.
void fpga_write_word(volatile void* addr, uint32_t v);
// Read-modify-write of the aligned word: the byte or half-word at the address's place in
// memory is replaced. An odd address writes no half-word.
void fpga_rmw_write8(volatile void* addr, uint8_t v);
void fpga_rmw_write16(volatile void* addr, uint16_t v);
