// Fuzz harness for the intercom's two key lookups on generated files: the parameter file
// (para_get) and the environment store's cached dump (env_cache_get). Runs inside a
// simulated unit, whose /tmp holds the dump.
//
// Input: selector byte (bit 0: which lookup, the rest: key and value size), then the file.
#include "env_store.h"
#include "para_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bounds the work of one input.
constexpr size_t kMaxFile = 16384;
constexpr const char* kParaCopy = "/tmp/para_fuzz";

// The keys the daemon looks up, and a few that are prefixes of each other.
constexpr const char* kKeys[] = {"WAIT", "OUT_DEST", "OUT_SRC", "IN_DEST", "IN_SRC", "OUT", "IN_SRC2",
                                 "ethaddr", "serial#", "A", "=", ""};

void write_file(const char* path, const uint8_t* p, size_t n)
{
    FILE* f = fopen(path, "w");
    if (!f || fwrite(p, 1, n, f) != n || fclose(f) != 0)
        abort();
}

void check_text(const char* value, size_t size, bool printable)
{
    const char* end = static_cast<const char*>(memchr(value, 0, size));
    if (!end)
        abort();
    for (const char* c = value; printable && c < end; ++c)
        if (static_cast<unsigned char>(*c) <= 13)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        env_cache_setup(1);
        // The first lookup refreshes the dump through the store's script; later ones read
        // the file the harness writes.
        char v[8];
        env_cache_get("WAIT", v);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    ++data;
    --size;
    if (size > kMaxFile)
        size = kMaxFile;
    const char* key = kKeys[(sel >> 1) % std::size(kKeys)];

    if (sel & 1) {
        write_file(kParaCopy, data, size);
        // The caller's buffer, zeroed, exactly its size on the heap.
        std::vector<char> value(kParaValueSize, 0);
        if (para_get(kParaCopy, key, value.data()) == 1)
            check_text(value.data(), value.size(), true);
        return 0;
    }
    // An empty dump makes the lookup run the script again: the file always holds a line.
    std::vector<uint8_t> dump(data, data + size);
    dump.push_back('\n');
    write_file(env_cache_file(), dump.data(), dump.size());
    const size_t value_size = 1 + (sel >> 5) * 9;
    std::vector<char> value(value_size, 'x');
    if (env_cache_get(key, value.data(), value.size()) == 1)
        check_text(value.data(), value.size(), false);
    return 0;
}
