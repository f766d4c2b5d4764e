// Sections into the stream parser: the PAT and the PMTs that tell it which PIDs to follow.
#pragma once

#include "psi.h"

#include <cstdint>

int processSection(uint16_t pid, uint32_t tag, const uint8_t* section, uint32_t size);
int char2PAT(const uint8_t* section, uint32_t size, patStruct& pat);
int char2PMT(uint16_t pid, const uint8_t* section, uint32_t size, pmtStruct& pmt);
