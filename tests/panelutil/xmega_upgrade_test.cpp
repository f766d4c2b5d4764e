// XMEGA upgrade: the CRC and its padding, the start, data and finish frames on the line, and
// an image file whose reads come in pieces.
#include "panel_peer.h"
#include "xmega_upgrade.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

// Reads of this descriptor return at most g_piece bytes, or fail with EIO when g_piece is 0,
// as a slow or failing file system may; every other read (the peer's too) passes through.
std::atomic<int> g_short_fd{-1};
std::atomic<size_t> g_piece{0};

} // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n)
{
    if (fd >= 0 && fd == g_short_fd) {
        if (g_piece == 0) {
            errno = EIO;
            return -1;
        }
        n = std::min(n, g_piece.load());
    }
    return syscall(SYS_read, fd, buf, n);
}

namespace {

// The test images: byte i is (7i + 3) mod 256.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// An open file holding the image, removed again when the test ends.
class ImageFile {
public:
    explicit ImageFile(const Bytes& image)
    {
        std::string tmpl = testing::TempDir() + "xmega_image_XXXXXX";
        path_.assign(tmpl.begin(), tmpl.end());
        path_.push_back('\0');
        fd_ = mkstemp(path_.data());
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(write(fd_, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        lseek(fd_, 0, SEEK_SET);
    }
    ~ImageFile()
    {
        close(fd_);
        unlink(path_.data());
    }
    int fd() const { return fd_; }

private:
    std::vector<char> path_;
    int fd_ = -1;
};

} // namespace

TEST(XmegaCrc, CheckValue)
{
    uint16_t crc = 0;
    for (char c : std::string("123456789"))
        crc = crc16_update(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(crc, 0xBB3D);
}

// Known answers from an independent CRC-16/ARC over the image padded with 0xFF to 64 KiB.
TEST(XmegaUpgrade, ImagesOnTheLine)
{
    struct Case {
        size_t size;
        uint16_t crc;
        size_t data_frames;
        size_t last;
    };
    const Case cases[] = {
        {1, 0xB040, 1, 1},        // the smallest image: one byte and 65535 of padding
        {93, 0xFA03, 1, 93},      {94, 0x79BA, 2, 1}, {200, 0xEE6E, 3, 14},
        {65536, 0x2962, 705, 64}, // no padding
        {65600, 0x02DF, 706, 35}, // longer than the flash: no padding, sent whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes image = pattern(c.size);
        ImageFile file(image);
        PanelPeer peer;
        vk_display_ctx ctx;
        std::string log;
        connect_to(ctx, peer, log);
        ASSERT_EQ(vk_display_xmega_upgrade(&ctx, file.fd()), 0) << log;

        std::vector<Bytes> frames = peer.frames();
        ASSERT_EQ(frames.size(), c.data_frames + 2);
        EXPECT_EQ(frames.front(), (Bytes{0x12, 0x34, 0x11, 0x00, 0x02, static_cast<uint8_t>(c.crc >> 8),
                                         static_cast<uint8_t>(c.crc), 0x00, 0x00}));
        EXPECT_EQ(frames.back(), (Bytes{0x12, 0x34, 0x13, 0x00, 0x00, 0x00, 0x00}));
        Bytes sent;
        for (size_t i = 1; i + 1 < frames.size(); ++i) {
            const Bytes& f = frames[i];
            size_t want = i + 2 == frames.size() ? c.last : 93;
            ASSERT_EQ(f[2], 0x12);
            ASSERT_EQ(f.size(), want + 7) << "frame " << i;
            EXPECT_EQ(static_cast<size_t>(f[3] << 8 | f[4]), want);
            sent.insert(sent.end(), f.begin() + 5, f.end() - 2);
        }
        EXPECT_EQ(sent, image);
        EXPECT_EQ(log, "Starting XMEGA upgrade\nCalculating CRC...CRC calculated\nProgramming...\n"
                       "Programming complete\nXMEGA upgraded successfully\n");
    }
}

TEST(XmegaUpgrade, ImageReadInPiecesIsSentWhole)
{
    Bytes image = pattern(65536);
    ImageFile file(image);
    PanelPeer peer;
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);
    g_short_fd = file.fd();
    g_piece = 1000;
    int result = vk_display_xmega_upgrade(&ctx, file.fd());
    g_short_fd = -1;
    ASSERT_EQ(result, 0) << log;
    Bytes sent;
    for (const Bytes& f : peer.frames_of(0x12))
        sent.insert(sent.end(), f.begin() + 5, f.end() - 2);
    EXPECT_EQ(sent, image);
    EXPECT_EQ(peer.frames_of(0x11)[0][5], 0x29) << "CRC over the whole image";
}

// What is no image is refused before the board hears of it: an empty one would pass the
// board's CRC check as erased flash.
TEST(XmegaUpgrade, UnreadableImageSendsNothing)
{
    const std::string fifo = testing::TempDir() + "xmega_fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        size_t size;
        const char* other; // opened instead of an image file when set
        bool read_fails;
    };
    const Case cases[] = {
        {"read error", 500, nullptr, true},
        {"empty file", 0, nullptr, false},
        {"FIFO", 0, fifo.c_str(), false},
        {"directory", 0, "/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageFile file(pattern(c.size));
        int fd = c.other ? open(c.other, O_RDONLY | O_NONBLOCK) : file.fd();
        ASSERT_GE(fd, 0);
        PanelPeer peer;
        vk_display_ctx ctx;
        std::string log;
        connect_to(ctx, peer, log, 1);
        g_short_fd = c.read_fails ? fd : -1;
        g_piece = 0;
        int result = vk_display_xmega_upgrade(&ctx, fd);
        g_short_fd = -1;
        if (c.other)
            close(fd);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(log, "Unable to read XMEGA firmware file\n");
        EXPECT_TRUE(peer.frames().empty());
    }
    unlink(fifo.c_str());
}
