// Network interface settings, the default gateway and the host name of the unit.
#pragma once

#include <cstdint>

// Addresses pass as 4 bytes in dotted order (the first byte is the first number).
// Each operation gives 1 on success and 0 on failure.
int get_if_addr(const char* ifname, uint8_t out[4]);
int set_if_addr(const char* ifname, const uint8_t addr[4]);
int get_if_netmask(const char* ifname, uint8_t out[4]);
int set_if_netmask(const char* ifname, const uint8_t mask[4]);
int get_if_hwaddr(const char* ifname, uint8_t out[6]);
int get_if_flags(const char* ifname, uint16_t* out);
// The same with a 32-bit out-value; a failed request is reported.
int get_if_flags32(const char* ifname, uint32_t* out);
int set_if_flags(const char* ifname, uint16_t flags);
// Sets (on = 1) or clears IFF_UP, keeping the other flags.
int set_if_up(const char* ifname, int on);
int get_if_mtu(const char* ifname, int* out);
int set_if_mtu(const char* ifname, int mtu);

// The same for the unit's two fixed interfaces.
int get_eth0_addr(uint8_t out[4]);
int set_eth0_addr(const uint8_t addr[4]);
int get_eth0_netmask(uint8_t out[4]);
int set_eth0_netmask(const uint8_t mask[4]);
int get_eth0_hwaddr(uint8_t out[6]);
int get_br0_addr(uint8_t out[4]);
int set_br0_addr(const uint8_t addr[4]);
int get_br0_netmask(uint8_t out[4]);
int set_br0_netmask(const uint8_t mask[4]);

// Gateway of eth0's default route when that route is up: 1, else 0.
int get_gateway(uint8_t out[4]);
// Deletes default routes until get_gateway finds none: 1, or 0 when deleting failed.
int del_gateway();
// Replaces the default gateway; 1 when get_gateway reads the new one back.
int set_gateway(const uint8_t gw[4]);

// 0 for an empty name, one longer than kHostnameMax characters, or a refusal.
inline constexpr int kHostnameMax = 25;
int set_hostname(const char* name);
