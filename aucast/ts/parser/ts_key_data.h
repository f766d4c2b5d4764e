// Small fixed key/data tables of the stream parser: its PID store and its buffer table.
#pragma once

#include <cstdint>

inline constexpr int kKeyDataEntries = 20;

struct KeyDataEntry {
    uint32_t in_use;
    uint32_t key;
    uint32_t data;
};

struct KeyDataArray {
    KeyDataEntry entries[kKeyDataEntries];
};

void InitKeyDataArray(KeyDataArray& table);
// Index of a new entry for key (data 0), or -1 when the table is full.
int AllocKeyDataArray(KeyDataArray& table, uint32_t key);
int FindKeyDataArray(const KeyDataArray& table, uint32_t key);
int GetFirstKeyDataArray(const KeyDataArray& table);
int GetNextKeyDataArray(const KeyDataArray& table, int index);
void SetKeyDataArray(KeyDataArray& table, int index, uint32_t data);

int store_PID(KeyDataArray& store, uint16_t pid);
