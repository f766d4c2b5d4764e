// Trains of UDP datagrams handed to the kernel in one call (generic segmentation offload),
// and the process-wide switch to one send per datagram where the kernel cannot do that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

// What the kernel takes in one train: at most 64 segments and one UDP datagram's payload.
inline constexpr int kTrainMaxSegments = 64;
inline constexpr size_t kTrainMaxBytes = 65507;

// Segments of `segment` bytes that fit in one train (0 when segment is 0).
int train_segments(size_t segment);

// Whether trains go to the kernel. The first call checks once, on loopback, that a train
// arrives as its segments (an emulator may pass the option on mangled or ignore it); false
// from then on after a refusal for lack of support.
bool udp_trains_on();

// Sends the gathered bytes as datagrams of `segment` bytes, the last one shorter, without
// blocking: the result of sendmsg. A train goes whole or not at all.
ssize_t send_udp_train(int sock, const iovec* iov, int iovcnt, uint16_t segment);

// Room for the control message that makes a message a train.
inline constexpr size_t kTrainControlSize = CMSG_SPACE(sizeof(uint16_t));
// Makes msg, with its iov already set, a train of `segment`-byte datagrams; the control
// message goes into `control`, kTrainControlSize bytes aligned for cmsghdr.
void make_udp_train(msghdr& msg, uint8_t* control, uint16_t segment);

// After a refused train, with its errno: true when the refusal says the kernel (or the
// socket) cannot segment at all; trains are then off for good and the caller sends the
// datagrams of that train one by one.
bool udp_train_unsupported(int err);
