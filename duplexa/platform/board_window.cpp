// The FPGA's register banks, mapped once from /dev/mem, and the board identity registers.
#include "board_window.h"

#include "dbg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct BankSpec {
    BoardBank bank;
    const char* mismatch; // message when the mapping lands elsewhere
};

constexpr BankSpec kBank0Spec{kBank0, "Can't match Bank0(%x)\n"};
constexpr BankSpec kBank2Spec{kBank2, "Can't match Bank2(%x)\n"};
constexpr BankSpec kBank3Spec{kBank3, "Can't match Bank3(%x)\n"};

// Where bank 2 actually landed; the registers are reached through it.
volatile uint8_t* g_bank2 = nullptr;

void* map_bank(int fd, const BankSpec& spec)
{
    const BoardBank& bank = spec.bank;
    // The address is a hint: a forced placement could silently replace a mapping already there.
    void* want = reinterpret_cast<void*>(bank.virt);
    void* got = mmap(want, bank.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(bank.phys));
    if (got != want)
        dbg_printf(spec.mismatch, static_cast<unsigned>(bank.virt));
    return got;
}

volatile uint16_t* reg_ptr(uint32_t reg)
{
    return reinterpret_cast<volatile uint16_t*>(g_bank2 + (reg & ~uint32_t{1}));
}

} // namespace

void map_board_banks()
{
    int fd = open(kDevMemPath, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        dbg_printf("Error: /dev/kmem does not exist\n");
        fprintf(stderr, "duplexa: cannot open %s: %s\n", kDevMemPath, strerror(err));
        exit(0);
    }
    map_bank(fd, kBank0Spec);
    void* bank2 = map_bank(fd, kBank2Spec);
    map_bank(fd, kBank3Spec);
    close(fd);
    // Without bank 2 every register access would fault: stop like a board without /dev/mem.
    if (bank2 == MAP_FAILED) {
        dbg_perror("mmap");
        fprintf(stderr, "duplexa: cannot map the board's registers\n");
        exit(0);
    }
    g_bank2 = static_cast<volatile uint8_t*>(bank2);
}

uint16_t reg_read16(uint32_t reg) { return *reg_ptr(reg); }

void reg_write16(uint32_t reg, uint16_t value) { *reg_ptr(reg) = value; }

int get_hw_revision() { return static_cast<int16_t>(reg_read16(kRegHwRevision)); }

int is_transmitter() { return reg_read16(kRegUnitRole) == kRoleTransmitter ? 1 : 0; }

int is_receiver() { return reg_read16(kRegUnitRole) == kRoleReceiver ? 1 : 0; }

int is_model62() { return reg_read16(kRegModelCode) == kModel62 ? 1 : 0; }
