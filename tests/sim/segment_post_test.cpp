// The command slot's poster: a post never lands on a command still pending, and the flag is
// read and raised in the unit's byte order.
#include "segment_post.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

int32_t in_order(int32_t v, SegmentOrder order)
{
    return order == SegmentOrder::Native ? v : static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}

SharedConfig g_seg;

TEST(SegmentPost, PostsOnlyIntoAnEmptySlot)
{
    for (SegmentOrder order : {SegmentOrder::Native, SegmentOrder::Swapped}) {
        SCOPED_TRACE(order == SegmentOrder::Native ? "native" : "swapped");
        memset(&g_seg, 0, sizeof g_seg);
        EXPECT_TRUE(segment_acknowledged(&g_seg, order));

        const ReceiverArgs first{"10.0.0.1", 5004, 5005, "RTSP"};
        ASSERT_TRUE(segment_try_post(&g_seg, CMD_ADD_DECODER, &first, order));
        EXPECT_EQ(g_seg.cmd_flag, in_order(1, order));
        EXPECT_EQ(g_seg.cmd_code, in_order(CMD_ADD_DECODER, order));
        EXPECT_FALSE(segment_acknowledged(&g_seg, order));

        // The first command's arguments stay as the service will read them.
        const ReceiverArgs second{"10.0.0.2", 6004, 6005, "RTSP"};
        EXPECT_FALSE(segment_try_post(&g_seg, CMD_DEL_DECODER, &second, order));
        EXPECT_EQ(g_seg.cmd_code, in_order(CMD_ADD_DECODER, order));
        EXPECT_STREQ(g_seg.cmd_addr, "10.0.0.1");

        g_seg.cmd_flag = 0; // the service has carried it out
        EXPECT_TRUE(segment_acknowledged(&g_seg, order));
        EXPECT_TRUE(segment_try_post(&g_seg, CMD_DEL_DECODER, &second, order));
        EXPECT_STREQ(g_seg.cmd_addr, "10.0.0.2");
    }
}

} // namespace
