// Typed notices between the unit's programs over System V message queues.
#include "mailbox.h"

#include "dbg.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

namespace {

struct MbxMessage {
    long type;
    char body[kMbxBodyMax];
};

// Where each of the library's messages goes and how long its body is.
struct MbxRoute {
    uint32_t code;
    int mailbox;
    int mailbox2; // 0: none
    int len;
};

constexpr std::array<MbxRoute, 30> kRoutes{{
    {1, 0, 0, 116}, {2, 0, 0, 468}, {3, 0, 0, 252},
    {4, 5, 0, 32}, {5, 4, 0, 8}, {6, 3, 9, 8}, {7, 3, 0, 104}, {9, 3, 0, 128},
    {10, 7, 0, 8}, {11, 7, 0, 4}, {12, 6, 0, 4}, {13, 8, 0, 8}, {14, 8, 0, 4}, {15, 8, 0, 20},
    {16, 3, 0, 4}, {17, 3, 0, 24}, {18, 3, 0, 24}, {19, 3, 0, 24}, {20, 3, 0, 24},
    {21, 3, 0, 24}, {22, 3, 0, 24}, {23, 3, 0, 4}, {25, 3, 0, 4}, {26, 6, 0, 8},
    {27, 3, 0, 4}, {28, 3, 0, 4}, {160, 3, 0, 8}, {161, 3, 0, 4}, {162, 3, 0, 4},
    {240, 1, 0, 1024},
}};

// A message that a queue does not take is given up after about a second in all.
constexpr int kSendAttempts = 21;
constexpr useconds_t kSendRetryGapUs = 50000;

const MbxRoute* find_route(uint32_t code)
{
    for (const MbxRoute& r : kRoutes)
        if (r.code == code)
            return &r;
    return nullptr;
}

void put_native32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_native16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

int send_routed(const MbxRoute& r, const uint8_t* body)
{
    int ok = mbx_send(r.mailbox, body, r.len);
    if (r.mailbox2)
        ok = mbx_send(r.mailbox2, body, r.len) && ok;
    return ok;
}

int receive(int key, void* body_out, int flags, bool quiet_on_eintr)
{
    int qid = open_msgq(key);
    MbxMessage msg;
    ssize_t n = msgrcv(qid, &msg, sizeof msg.body, 0, flags | MSG_NOERROR);
    if (n < 0) {
        if (errno != ENOMSG && !(quiet_on_eintr && errno == EINTR))
            dbg_perror("msgrcv");
        return -1;
    }
    memcpy(body_out, msg.body, static_cast<size_t>(n));
    return static_cast<int>(n);
}

uint32_t body_word(const uint8_t* body, int index)
{
    uint32_t v;
    memcpy(&v, body + 4 * index, 4);
    return v;
}

} // namespace

int open_msgq(int key)
{
    for (;;) {
        int qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0660);
        if (qid >= 0)
            return qid;
        dbg_perror("msgget");
        sleep(3);
    }
}

int mbx_send(int key, const void* body, int len)
{
    if (len < 4 || len > kMbxBodyMax)
        return 0;
    MbxMessage msg;
    msg.type = key;
    memcpy(msg.body, body, static_cast<size_t>(len));
    for (int attempt = 1;; ++attempt) {
        int qid = open_msgq(key);
        msqid_ds st;
        bool stat_ok = msgctl(qid, IPC_STAT, &st) == 0;
        if (stat_ok && st.msg_cbytes + static_cast<unsigned long>(len) + 1024 > st.msg_qbytes)
            usleep(1000);
        if (msgsnd(qid, &msg, static_cast<size_t>(len), IPC_NOWAIT) == 0)
            return 1;
        if (errno != EAGAIN) {
            dbg_perror("msgsnd");
            return 0;
        }
        // A queue that never takes the message (another user may have made it with no room,
        // or keep it full) must not hold the sender up for ever nor keep it awake.
        if (attempt >= kSendAttempts) {
            if (stat_ok && st.msg_qbytes < static_cast<unsigned long>(len))
                dbg_printf("msgsnd: queue %d refused the message: room for %lu bytes, the message has %d\n", key,
                           static_cast<unsigned long>(st.msg_qbytes), len);
            else
                dbg_printf("msgsnd: queue %d refused the message: still full after %d attempts (%lu of %lu bytes)\n",
                           key, attempt, stat_ok ? static_cast<unsigned long>(st.msg_cbytes) : 0ul,
                           stat_ok ? static_cast<unsigned long>(st.msg_qbytes) : 0ul);
            return 0;
        }
        // A full mailbox holds only stale notices: drop them so the newest gets in.
        mbx_flush(key);
        if (attempt > 1)
            usleep(kSendRetryGapUs);
    }
}

int mbx_recv(int key, void* body_out)
{
    int qid = open_msgq(key);
    MbxMessage msg;
    ssize_t n;
    while ((n = msgrcv(qid, &msg, sizeof msg.body, 0, MSG_NOERROR)) < 0) {
        if (errno != ENOMSG && errno != EINTR) {
            dbg_perror("msgrcv");
            return -1;
        }
    }
    memcpy(body_out, msg.body, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int mbx_try_recv(int key, void* body_out) { return receive(key, body_out, IPC_NOWAIT, false); }
int mbx_try_recv_quiet(int key, void* body_out) { return receive(key, body_out, IPC_NOWAIT, true); }

namespace {

constexpr useconds_t kPollGapUs = 6000;
constexpr int kPollStep = 10;

} // namespace

int mbx_recv_timeout(int key, void* body_out, int timeout)
{
    int qid = open_msgq(key);
    MbxMessage msg;
    for (;;) {
        ssize_t n = msgrcv(qid, &msg, sizeof msg.body, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            memcpy(body_out, msg.body, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        if (errno != ENOMSG) {
            dbg_perror("msgrcv");
            return -1;
        }
        if (timeout < 1)
            return -1;
        // Not a slip: the time-out is nominal, counted down by 10 per poll 6 ms apart, so
        // 1000 waits about 0.6 s. The waiters of the control application are tuned to it.
        usleep(kPollGapUs);
        timeout -= kPollStep;
    }
}

int mbx_flush(int key)
{
    uint8_t body[kMbxBodyMax];
    int n;
    while ((n = mbx_try_recv(key, body)) > 0) {
    }
    return n;
}

int remove_msgq(int qid)
{
    int rc = msgctl(qid, IPC_RMID, nullptr);
    if (rc != 0)
        dbg_perror("fail to msgctl in remove_msgq");
    return rc;
}

void mbx_delete(int key) { remove_msgq(open_msgq(key)); }

int mbx_set_mode(int qid, const char* mode_octal)
{
    msqid_ds st;
    int rc = msgctl(qid, IPC_STAT, &st);
    if (rc != 0)
        return rc;
    unsigned short mode = 0;
    if (sscanf(mode_octal, "%ho", &mode) != 1)
        return -1;
    st.msg_perm.mode = mode;
    return msgctl(qid, IPC_SET, &st);
}

int mbx_wait_value(uint32_t* value_out)
{
    uint8_t body[kMbxBodyMax];
    for (int empty = 0; empty < 10;) {
        int n = mbx_recv_timeout(4, body, 1000);
        if (n < 0) {
            ++empty;
            continue;
        }
        if (n < 8 || body_word(body, 0) != MBX_VALUE_REPLY)
            continue;
        uint32_t v = body_word(body, 1);
        if (v == 0xFFFFFFFFu)
            return 0;
        *value_out = v;
        return 1;
    }
    return 0;
}

void mbx_wait_reply(uint32_t* value_out)
{
    uint8_t body[kMbxBodyMax];
    for (;;) {
        int n = mbx_recv(9, body);
        if (n >= 8 && body_word(body, 0) == MBX_ACK) {
            *value_out = body_word(body, 1);
            return;
        }
    }
}

int mbx_send_record(int key, uint32_t code, const void* record)
{
    const MbxRoute* r = find_route(code);
    if (!r || code > 3)
        return 0;
    uint8_t body[kMbxBodyMax];
    memcpy(body, record, static_cast<size_t>(r->len));
    put_native32(body, code);
    return mbx_send(key, body, r->len);
}

int mbx_send_values(uint32_t code, std::span<const uint32_t> values)
{
    const MbxRoute* r = find_route(code);
    if (!r || r->mailbox == 0 || r->len != 4 + 4 * static_cast<int>(values.size()))
        return 0;
    uint8_t body[kMbxBodyMax] = {};
    put_native32(body, code);
    for (size_t i = 0; i < values.size(); ++i)
        put_native32(body + 4 + 4 * i, values[i]);
    return send_routed(*r, body);
}

int mbx_send_blocks7(uint32_t value, const uint8_t block56[56], const uint8_t block40[40])
{
    uint8_t body[104] = {};
    put_native32(body, 7);
    put_native32(body + 4, value);
    memcpy(body + 8, block56, 56);
    memcpy(body + 64, block40, 40);
    return send_routed(*find_route(7), body);
}

int mbx_send_blocks9(const uint8_t a56[56], const uint8_t b56[56], const uint32_t values[3])
{
    uint8_t body[128] = {};
    put_native32(body, 9);
    memcpy(body + 4, a56, 56);
    memcpy(body + 60, b56, 56);
    for (int i = 0; i < 3; ++i)
        put_native32(body + 116 + 4 * i, values[i]);
    return send_routed(*find_route(9), body);
}

int mbx_send_addr_ports(uint32_t code, const uint8_t block16[16], uint16_t a, uint16_t b)
{
    if (code < 17 || code > 20)
        return 0;
    uint8_t body[24] = {};
    put_native32(body, code);
    memcpy(body + 4, block16, 16);
    put_native16(body + 20, a);
    put_native16(body + 22, b);
    return send_routed(*find_route(code), body);
}

int mbx_send_addr_port(uint32_t code, const uint8_t block16[16], uint16_t a)
{
    if (code != 21 && code != 22)
        return 0;
    uint8_t body[24] = {};
    put_native32(body, code);
    memcpy(body + 4, block16, 16);
    put_native16(body + 20, a);
    return send_routed(*find_route(code), body);
}

int mbx_send_text(const char* text)
{
    uint8_t body[1024] = {};
    put_native32(body, MBX_TEXT);
    snprintf(reinterpret_cast<char*>(body + 4), 1020, "%s", text);
    return send_routed(*find_route(MBX_TEXT), body);
}
