// Small fixed key/data tables of the stream parser: its PID store and its buffer table.
#include "ts_key_data.h"

#include "ts_output.h"

#include <cstring>

void InitKeyDataArray(KeyDataArray& table) { memset(&table, 0, sizeof table); }

int AllocKeyDataArray(KeyDataArray& table, uint32_t key)
{
    for (int i = 0; i < kKeyDataEntries; ++i) {
        KeyDataEntry& e = table.entries[i];
        if (e.in_use != 1) {
            e = {1, key, 0};
            return i;
        }
    }
    ts_log("No more space in KeyDataArray\n");
    return -1;
}

int FindKeyDataArray(const KeyDataArray& table, uint32_t key)
{
    for (int i = 0; i < kKeyDataEntries; ++i) {
        const KeyDataEntry& e = table.entries[i];
        if (e.in_use != 1)
            break;
        if (e.key == key)
            return i;
    }
    return -1;
}

int GetFirstKeyDataArray(const KeyDataArray& table) { return GetNextKeyDataArray(table, -1); }

int GetNextKeyDataArray(const KeyDataArray& table, int index)
{
    int next = index + 1;
    return next >= 0 && next < kKeyDataEntries && table.entries[next].in_use == 1 ? next : -1;
}

void SetKeyDataArray(KeyDataArray& table, int index, uint32_t data)
{
    if (index >= 0 && index < kKeyDataEntries)
        table.entries[index].data = data;
}

int store_PID(KeyDataArray& store, uint16_t pid)
{
    int i = FindKeyDataArray(store, pid);
    if (i < 0) {
        i = AllocKeyDataArray(store, pid);
        if (i < 0) {
            ts_print("%s:%d fail to AllocKeyDataArray\n", "store_PID", 652);
            return 0;
        }
    }
    ++store.entries[i].data;
    return 1;
}
