// Firmware upgrade of the display board's XMEGA microcontroller over the frame protocol.
#pragma once

#include "common.h"

#include <cstdint>

// Payload of one data frame.
inline constexpr int kXmegaPageBytes = 93;
// The CRC covers the image padded with 0xFF up to this size.
inline constexpr int kXmegaFlashBytes = 65536;

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
uint16_t crc16_update(uint16_t crc, uint8_t byte);

// Sends the image of the open file fd (the caller closes it) to a connected display.
// 0 on success, otherwise the failing exchange's result; -1, with nothing sent, when fd is
// not a regular file with bytes in it or cannot be read.
int vk_display_xmega_upgrade(vk_display_ctx* ctx, int fd);
