// Names of stream types and descriptor tags, for the stream parser's readers.
#pragma once

#include <cstdint>

const char* streamTypeName(uint8_t stream_type);
const char* descriptorName(uint8_t tag);
void printDescriptor(const uint8_t* descriptor);
