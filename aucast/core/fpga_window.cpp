// The board's FPGA registers, mapped once from /dev/mem at a fixed virtual address.
#include "fpga_window.h"

#include "dbg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

volatile uint32_t* aligned_word(volatile void* addr)
{
    return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{3});
}

unsigned offset_in_word(volatile void* addr)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr) & 3);
}

} // namespace

void map_fpga_window()
{
    int fd = open(kDevMemPath, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        dbg_printf("Error: /dev/mem does not exist\n");
        fprintf(stderr, "aucast: cannot open %s: %s\n", kDevMemPath, strerror(err));
        exit(0);
    }
    // A hint only: a forced placement could silently replace a mapping already there.
    void* hint = reinterpret_cast<void*>(kFpgaVirtBase);
    void* got = mmap(hint, kFpgaWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(kFpgaPhysBase));
    if (got != hint) {
        dbg_printf("Can't match physical(%x) to logical(%x) retflag(%x)\n",
                   static_cast<unsigned>(kFpgaPhysBase), static_cast<unsigned>(kFpgaVirtBase),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(got)));
        if (got != MAP_FAILED)
            munmap(got, kFpgaWindowSize);
        close(fd);
        fprintf(stderr, "aucast: cannot map the board's registers at their fixed address\n");
        exit(1);
    }
    close(fd);
}

void fpga_read8(volatile void* addr, uint8_t* out) { *out = *static_cast<volatile uint8_t*>(addr); }
void fpga_read16(volatile void* addr, uint16_t* out) { *out = *static_cast<volatile uint16_t*>(addr); }
void fpga_read32(volatile void* addr, uint32_t* out) { *out = *static_cast<volatile uint32_t*>(addr); }
void fpga_write8(volatile void* addr, uint8_t v) { *static_cast<volatile uint8_t*>(addr) = v; }
void fpga_write16(volatile void* addr, uint16_t v) { *static_cast<volatile uint16_t*>(addr) = v; }
void fpga_write32(volatile void* addr, uint32_t v) { *static_cast<volatile uint32_t*>(addr) = v; }

void fpga_write_word(volatile void* addr, uint32_t v) { *aligned_word(addr) = v; }

// The replaced part is the one at the address's place in memory, in either byte order:
// the word is patched as bytes, then written back with one 32-bit access.
void fpga_rmw_write8(volatile void* addr, uint8_t v)
{
    volatile uint32_t* w = aligned_word(addr);
    uint32_t word = *w;
    auto* bytes = reinterpret_cast<uint8_t*>(&word);
    bytes[offset_in_word(addr)] = v;
    *w = word;
}

void fpga_rmw_write16(volatile void* addr, uint16_t v)
{
    unsigned off = offset_in_word(addr);
    if (off & 1)
        return;
    volatile uint32_t* w = aligned_word(addr);
    uint32_t word = *w;
    memcpy(reinterpret_cast<uint8_t*>(&word) + off, &v, sizeof v);
    *w = word;
}
