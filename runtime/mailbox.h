// Typed notices between the unit's programs over System V message queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int kMbxBodyMax = 2048;

// Message codes with a fixed mailbox; codes 1 to 3 go to the caller's mailbox.
enum MbxCode : uint32_t {
    MBX_RECORD_116 = 1,
    MBX_RECORD_468 = 2,
    MBX_RECORD_252 = 3,
    MBX_STARTUP = 25,
    MBX_VALUE_REPLY = 5,
    MBX_ACK = 6,
    MBX_TEXT = 240,
};

int open_msgq(int key);
// Posts the body as a message of type key. A queue that stays full, or has no room for it,
// is given up after about a second with one log line saying why: 0.
int mbx_send(int key, const void* body, int len);
int mbx_recv(int key, void* body_out);
int mbx_try_recv(int key, void* body_out);
// As mbx_try_recv, also silent on an interrupted receive.
int mbx_try_recv_quiet(int key, void* body_out);
// Polls until a message comes; timeout is nominal: each poll 6 ms apart counts 10 of it.
int mbx_recv_timeout(int key, void* body_out, int timeout);
int mbx_flush(int key);
int remove_msgq(int qid);
void mbx_delete(int key);
int mbx_set_mode(int qid, const char* mode_octal);
int mbx_wait_value(uint32_t* value_out);
void mbx_wait_reply(uint32_t* value_out);

// Senders of the library's messages; each returns the mbx_send result.
int mbx_send_record(int key, uint32_t code, const void* record);
int mbx_send_values(uint32_t code, std::span<const uint32_t> values);
int mbx_send_blocks7(uint32_t value, const uint8_t block56[56], const uint8_t block40[40]);
int mbx_send_blocks9(const uint8_t a56[56], const uint8_t b56[56], const uint32_t values[3]);
int mbx_send_addr_ports(uint32_t code, const uint8_t block16[16], uint16_t a, uint16_t b);
int mbx_send_addr_port(uint32_t code, const uint8_t block16[16], uint16_t a);
int mbx_send_text(const char* text);
