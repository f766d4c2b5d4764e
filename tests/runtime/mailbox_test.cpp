// Mailbox layer over System V queues; runs in a private IPC namespace of the simulated unit.
#include "dbg.h"
#include "mailbox.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <ctime>
#include <string>

namespace {

struct RawMessage {
    long type;
    uint8_t body[kMbxBodyMax];
};

// Takes one message straight off the queue, bypassing the layer under test.
ssize_t raw_recv(int key, RawMessage* m)
{
    int qid = msgget(key, 0);
    if (qid < 0)
        return -1;
    return msgrcv(qid, m, sizeof m->body, 0, IPC_NOWAIT);
}

uint32_t word(const uint8_t* p, int i)
{
    uint32_t v;
    memcpy(&v, p + 4 * i, 4);
    return v;
}

int queued(int key)
{
    msqid_ds st{};
    msgctl(msgget(key, 0), IPC_STAT, &st);
    return static_cast<int>(st.msg_qnum);
}

class Mailbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_to_file("/tmp/.print_mbx_test");
        for (int key : {1, 3, 4, 5, 9})
            mbx_delete(key);
    }
};

} // namespace

TEST_F(Mailbox, StartUpMessageIsTypeThreeWithCode25)
{
    ASSERT_EQ(mbx_send_values(MBX_STARTUP, {}), 1);
    RawMessage m;
    ASSERT_EQ(raw_recv(3, &m), 4);
    EXPECT_EQ(m.type, 3);
    EXPECT_EQ(word(m.body, 0), 25u);
    msqid_ds st{};
    ASSERT_EQ(msgctl(msgget(3, 0), IPC_STAT, &st), 0);
    EXPECT_EQ(st.msg_perm.mode & 0777, 0660);
}

TEST_F(Mailbox, FullQueueIsEmptiedForTheNewMessage)
{
    int qid = open_msgq(3);
    uint8_t filler[1024] = {7};
    RawMessage m{3, {}};
    memcpy(m.body, filler, sizeof filler);
    int sent = 0;
    while (msgsnd(qid, &m, sizeof filler, IPC_NOWAIT) == 0)
        ++sent;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(sent, 1);

    ASSERT_EQ(mbx_send_values(MBX_STARTUP, {}), 1);
    EXPECT_EQ(queued(3), 1);
    ASSERT_EQ(raw_recv(3, &m), 4);
    EXPECT_EQ(word(m.body, 0), 25u);
}

// A queue with room for no message (any user may make one first, and lower its room): the
// send is given up after about a second, with one line that says why, and without spinning.
TEST_F(Mailbox, QueueWithoutRoomIsGivenUpAfterASecond)
{
    int qid = open_msgq(3);
    msqid_ds st{};
    ASSERT_EQ(msgctl(qid, IPC_STAT, &st), 0);
    st.msg_qbytes = 0;
    ASSERT_EQ(msgctl(qid, IPC_SET, &st), 0);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(mbx_send_values(MBX_STARTUP, {}), 0);
    getrusage(RUSAGE_SELF, &after);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double took = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(took, 0.5);
    EXPECT_LE(took, 3.0);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 100) << "woke too often";
    std::string log = slurp("/tmp/.print_mbx_test");
    const std::string line = "msgsnd: queue 3 refused the message: room for 0 bytes, the message has 4\n";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

TEST_F(Mailbox, ReceiveVariants)
{
    uint8_t body[kMbxBodyMax];
    EXPECT_EQ(mbx_try_recv(3, body), -1);
    EXPECT_EQ(mbx_recv_timeout(3, body, 0), -1);
    const uint32_t v[] = {42};
    ASSERT_EQ(mbx_send_values(160, v), 1);
    EXPECT_EQ(mbx_recv_timeout(3, body, 100), 8);
    EXPECT_EQ(word(body, 0), 160u);
    EXPECT_EQ(word(body, 1), 42u);
    ASSERT_EQ(mbx_send_values(16, {}), 1);
    EXPECT_EQ(mbx_recv(3, body), 4);
    // A sender with the wrong number of values is refused rather than padded.
    EXPECT_EQ(mbx_send_values(160, {}), 0);
}

TEST_F(Mailbox, WaitValueSkipsOtherCodesAndRefusesAllOnes)
{
    const uint32_t other[] = {1};
    const uint32_t refused[] = {0xFFFFFFFFu};
    ASSERT_EQ(mbx_send_values(13, other), 1); // goes to mailbox 8, not 4
    uint8_t body[8] = {};
    uint32_t code = 99;
    memcpy(body, &code, 4);
    ASSERT_EQ(mbx_send(4, body, 8), 1);
    ASSERT_EQ(mbx_send_values(MBX_VALUE_REPLY, refused), 1);
    uint32_t got = 0;
    EXPECT_EQ(mbx_wait_value(&got), 0);

    const uint32_t good[] = {1234};
    ASSERT_EQ(mbx_send_values(MBX_VALUE_REPLY, good), 1);
    EXPECT_EQ(mbx_wait_value(&got), 1);
    EXPECT_EQ(got, 1234u);
}

TEST_F(Mailbox, BodyLayouts)
{
    const uint32_t ack[] = {5};
    ASSERT_EQ(mbx_send_values(MBX_ACK, ack), 1);
    RawMessage m;
    EXPECT_EQ(raw_recv(3, &m), 8);
    EXPECT_EQ(raw_recv(9, &m), 8) << "code 6 goes to mailboxes 3 and 9";
    EXPECT_EQ(m.type, 9);

    ASSERT_EQ(mbx_send_text("hello"), 1);
    ASSERT_EQ(raw_recv(1, &m), 1024);
    EXPECT_EQ(word(m.body, 0), 240u);
    EXPECT_STREQ(reinterpret_cast<char*>(m.body + 4), "hello");
    EXPECT_EQ(m.body[1023], 0);

    const uint8_t addr[16] = "10.0.0.2";
    ASSERT_EQ(mbx_send_addr_ports(17, addr, 5004, 5005), 1);
    ASSERT_EQ(raw_recv(3, &m), 24);
    EXPECT_STREQ(reinterpret_cast<char*>(m.body + 4), "10.0.0.2");
    uint16_t a, b;
    memcpy(&a, m.body + 20, 2);
    memcpy(&b, m.body + 22, 2);
    EXPECT_EQ(a, 5004);
    EXPECT_EQ(b, 5005);

    std::array<uint8_t, 116> rec{};
    rec.fill(0xAB);
    ASSERT_EQ(mbx_send_record(5, 1, rec.data()), 1);
    ASSERT_EQ(raw_recv(5, &m), 116);
    EXPECT_EQ(word(m.body, 0), 1u);
    EXPECT_EQ(m.body[115], 0xAB);
}
