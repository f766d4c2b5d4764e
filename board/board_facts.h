// The board's fixed facts, in one place for the daemons, the board simulator and the stand-ins:
// the FPGA's register banks, offsets and identity codes, the device paths and the fixed file
// names. The scripts read the ones they need from board_facts.env beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// The register file every bank is mapped from.
inline constexpr const char* kDevMemPath = "/dev/mem";

// One FPGA bank: where it lies in physical memory, how long it is and the virtual address
// both daemons map it at.
struct BoardBank {
    uintptr_t phys;
    size_t length;
    uintptr_t virt;
};

inline constexpr BoardBank kBank0{0xFE000000, 0x800000, 0x3E000000};
inline constexpr BoardBank kBank2{0xF8000000, 0x100000, 0x38000000};
inline constexpr BoardBank kBank3{0xF9000000, 0x100000, 0x39000000};

// Bank 2 holds the registers the daemons use.
inline constexpr uintptr_t kFpgaPhysBase = kBank2.phys;
inline constexpr uintptr_t kFpgaVirtBase = kBank2.virt;
// The part of bank 2 the registers occupy: what the simulated unit's register file must cover.
inline constexpr size_t kFpgaRegisterSpan = 0x10000;

// Offsets in bank 2 of the 16-bit registers (big-endian on the unit).
inline constexpr uint32_t kRegModelCode = 0x0004;
inline constexpr uint32_t kRegUnitRole = 0x0006;
inline constexpr uint32_t kRegHwRevision = 0x0008;
inline constexpr uint32_t kRegFpgaVersionHi = 0x000A;
inline constexpr uint32_t kRegFpgaVersionLo = 0x000C;
inline constexpr uint32_t kRegCodecControl = 0x0022;
inline constexpr uint32_t kRegAudioStatus = 0x0028;
inline constexpr uint32_t kRegCaptureIndexA = 0x2708;
inline constexpr uint32_t kRegCaptureIndexB = 0x270A;
inline constexpr uint32_t kRegCaptureBacklog = 0x270C;

// The identity registers hold two ASCII characters each: the model ("62", "64") and the
// unit's role ("-T" a transmitter, "-R" a receiver).
inline constexpr uint16_t kModel62 = 0x3632;
inline constexpr uint16_t kModel64 = 0x3634;
inline constexpr uint16_t kRoleTransmitter = 0x2D54;
inline constexpr uint16_t kRoleReceiver = 0x2D52;

// Character devices of the board's drivers.
inline constexpr const char* kAudioDevicePath = "/dev/codec_audioBi";
inline constexpr const char* kGpioDevicePath = "/dev/codec-gpio1";
inline constexpr const char* kI2cDevicePath = "/dev/i2c-sw";
inline constexpr const char* kSpiSwDevicePath = "/dev/spi-sw";
inline constexpr const char* kCodecDevicePath = "/dev/codec";
inline constexpr const char* kSpiDevicePaths[] = {"/dev/spidev.0", "/dev/spidev.1", "/dev/spidev.2"};

// The SDP line aucast writes for the RTSP server programs.
inline constexpr const char* kSdpLinePath = "/tmp/audio_auxSDPLine";

// The daemons' logs.
inline constexpr const char* kAucastLogPath = "/tmp/.print_aucast";
inline constexpr const char* kDuplexaLogPath = "/tmp/.print_duplexa";

// The files each daemon holds locked while it runs, so that a second instance does not: in a
// directory that only root may write.
inline constexpr const char* kInstanceLockDir = "/var/run";
inline constexpr const char* kAucastLockName = "aucast.lock";
inline constexpr const char* kDuplexaLockName = "duplexa.lock";

// The daemons' status files for operators, rewritten whole every second: folder and names.
inline constexpr const char* kStatusDir = "/var/run";
inline constexpr const char* kAucastStatusName = "aucast.status";
inline constexpr const char* kDuplexaStatusName = "duplexa.status";

static_assert(kRegAudioStatus % 2 == 0 && kRegCaptureBacklog % 2 == 0, "16-bit registers lie at even offsets");
static_assert(kModel62 == ('6' << 8 | '2') && kModel64 == ('6' << 8 | '4'), "the model's two characters");
static_assert(kRoleTransmitter == ('-' << 8 | 'T') && kRoleReceiver == ('-' << 8 | 'R'), "the role's two characters");
static_assert(kRegCaptureBacklog + 2 <= kFpgaRegisterSpan && kFpgaRegisterSpan <= kBank2.length);
