// Datagram socket helpers with the unit's fixed options, address helpers and TCP helpers.
#pragma once

#include <cstdint>
#include <netinet/in.h>

inline constexpr int kSockBufSize = 524288;

int sockTxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* dest_addr,
               uint16_t dest_port, int* sock_out, sockaddr_in* dest_out, int ttl);
int sockRxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* from_addr,
               uint16_t from_port, int* sock_out);
int sockTRxOpen(const char* my_addr, uint16_t my_port, const char* if_addr, const char* dest_addr,
                uint16_t dest_port, int* sock_out, sockaddr_in* dest_out, int ttl);
void sockClose(int sock, const char* group_addr, const char* if_addr);

int set_sockaddr(const char* addr, uint16_t port, sockaddr_in* out);
int sock_connect(int sock, const char* addr, uint16_t port);

// addr in network order; 224.0.1.0 to 239.255.255.255.
int is_multicast_addr(uint32_t addr);
int parse_ipv4(const char* text, uint8_t out[4]);
int str_to_u32(const char* text, uint32_t* out, int base);

int is_unicast_ipv4(const char* text);
int is_mask_ipv4(const char* text);
int is_multicast_ipv4(const char* text);

// TCP and host-name helpers.
int StrAddr2IntAddr(const char* name, uint8_t out[4]);
int make_tcp_server(uint16_t port);
int wait_tcp_client(int listen_sock, int* client_out);
int recv_data(int sock, void* buf, int len, sockaddr_in* from_out);
int recv_from_peer(int sock, void* buf, int len, const sockaddr_in* peer);
int tcp_connect(const char* host, uint16_t port);
