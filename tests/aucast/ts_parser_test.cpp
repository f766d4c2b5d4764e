// The stream parser against the service's own packets, broken packets and the name tables.
#include "ts_parser.h"

#include "byte_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Parser : public ::testing::Test {
protected:
    uint32_t errors = 0;
    esOutput es{};

    static void SetUpTestSuite()
    {
        initTSMux();
        initPESHeader();
    }
    void SetUp() override { resetTSParser(); }

    static Bytes psi()
    {
        Bytes b(376);
        uint32_t off = 0;
        makePSIPackets(b.data(), off);
        return b;
    }
    static Bytes audio(int channels, const Bytes& pcm)
    {
        Bytes b(kTsBufSize);
        setPESPTS(0x1234);
        b.resize(static_cast<size_t>(audio2TS(channels, pcm.data(), static_cast<int>(pcm.size()), b.data())));
        return b;
    }
    static Bytes tone(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 13 + 1);
        return b;
    }
    int parse(const Bytes& b) { return TS2ES(b.data(), static_cast<uint32_t>(b.size()), &es, &errors); }
    Bytes pcm_out() const { return Bytes(es.pcm, es.pcm + es.pcm_len); }
};

} // namespace

TEST_F(Parser, OwnStreamGivesBackThePcm)
{
    EXPECT_EQ(parse(psi()), 0);
    for (int channels : {2, 1}) {
        for (size_t n : {size_t{3080}, size_t{64}, size_t{173}}) {
            Bytes pcm = tone(n);
            ASSERT_EQ(parse(audio(channels, pcm)), 1) << channels << " " << n;
            EXPECT_EQ(es.channels, static_cast<uint32_t>(channels));
            EXPECT_EQ(pcm_out(), pcm);
        }
    }
    EXPECT_EQ(errors, 0u);
    const pmtStruct* pmt = tsParserPMT(0);
    ASSERT_NE(pmt, nullptr);
    EXPECT_EQ(pmt->PID, kPmtPid);
    EXPECT_EQ(pmt->PCR_PID, kPcrPid);
    EXPECT_EQ(pmt->streams[1].elementary_PID, kAudioPid);
    EXPECT_EQ(pmt->streams[1].ES_info_length, 10);
}

TEST_F(Parser, NothingButThePatBeforeThePat)
{
    Bytes a = audio(2, tone(400));
    EXPECT_EQ(parse(a), 0);
    Bytes stream = psi();
    stream.insert(stream.end(), a.begin(), a.end());
    EXPECT_EQ(parse(stream), 1);
    EXPECT_EQ(errors, 0u);
}

TEST_F(Parser, ALaterPatChangesNothing)
{
    ASSERT_EQ(parse(psi()), 0);
    // A PAT naming program 7 on PID 0x0100 instead.
    patStruct other{};
    other.programs[0] = {1, 7, 0x0100};
    uint8_t section[kSectionBufSize];
    uint32_t len = 0;
    PAT2char(section, other, &len);
    Bytes pkt(188);
    uint32_t off = 0;
    uint8_t cc = 1;
    Section2TS(kPatPid, cc, section, len, pkt.data(), off);
    EXPECT_EQ(parse(pkt), 0);
    EXPECT_EQ(tsParserPAT()->programs[0].program_map_PID, kPmtPid);
    EXPECT_EQ(parse(audio(2, tone(200))), 1);
}

TEST_F(Parser, ContinuityGapDropsTheUnit)
{
    ASSERT_EQ(parse(psi()), 0);
    Bytes a = audio(2, tone(3080));
    Bytes gap(a.begin(), a.begin() + 188 * 3);
    gap.insert(gap.end(), a.begin() + 188 * 4, a.end()); // packet 3 lost
    EXPECT_EQ(parse(gap), 0);
    EXPECT_EQ(errors, 1u);
    // The rest of that unit lacks a start and is skipped; the next PES comes through.
    Bytes b = audio(2, tone(3080));
    Bytes tail(a.begin() + 188 * 5, a.end());
    tail.insert(tail.end(), b.begin(), b.end());
    EXPECT_EQ(parse(tail), 1);
    EXPECT_EQ(pcm_out(), tone(3080));
    EXPECT_EQ(errors, 1u);
}

TEST_F(Parser, ForeignPrivateDataInsideAUnitIsAnError)
{
    ASSERT_EQ(parse(psi()), 0);
    Bytes a = audio(2, tone(1000));
    a[188 + 10] ^= 1; // second packet: other PES counter
    EXPECT_EQ(parse(a), 0);
    EXPECT_EQ(errors, 1u);
}

TEST_F(Parser, RefusedUnits)
{
    ASSERT_EQ(parse(psi()), 0);
    testing::internal::CaptureStdout();
    // One packet each; the PES begins behind the stuffing of its adaptation field.
    auto pes_at = [](const Bytes& b) { return size_t{5} + b[4]; };

    // LPCM length field that is not the payload size minus 4.
    Bytes badlen = audio(2, tone(100));
    badlen[pes_at(badlen) + 32 + 1] += 1;
    EXPECT_EQ(parse(badlen), 0);

    Bytes badch = audio(2, tone(100));
    badch[pes_at(badch) + 32 + 2] = 0x21;
    EXPECT_EQ(parse(badch), 0);

    Bytes odd(189, 0x47);
    EXPECT_EQ(parse(odd), 0);

    // PES_packet_length 0: the unit never completes and is never handed out.
    Bytes zero = audio(2, tone(100));
    zero[pes_at(zero) + 4] = 0;
    zero[pes_at(zero) + 5] = 0;
    EXPECT_EQ(parse(zero), 0);
    EXPECT_EQ(errors, 0u);

    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid es header length(101)"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid es header channels(21)"), std::string::npos) << out;
    EXPECT_NE(out.find("Error : ts_len 1"), std::string::npos) << out;
    // The next unit start finds the open unit and drops it; the one after comes through.
    EXPECT_EQ(parse(audio(2, tone(100))), 0);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(parse(audio(2, tone(100))), 1);
}

// A sink the program chooses takes every message of the parser with its kind, and standard
// output sees none of them; the default sink prints again once it is back.
TEST_F(Parser, MessagesGoToTheChosenSink)
{
    struct Taken {
        std::string text;
        int fault_errno = 0;
    } taken;
    auto take = [](void* context, TsMessageKind kind, const char* text) {
        auto* t = static_cast<Taken*>(context);
        if (kind == TS_MSG_FAULT)
            t->fault_errno = errno;
        static constexpr const char* kKinds[] = {"print: ", "log: ", "fault: "};
        t->text.append(kKinds[kind]).append(text).append(kind == TS_MSG_FAULT ? "\n" : "");
    };
    ASSERT_EQ(parse(psi()), 0);
    Bytes bad_id = audio(2, tone(100));
    bad_id[size_t{5} + bad_id[4] + 3] = 0x20; // stream_id below the PES range
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    const uint8_t byte = 0;

    testing::internal::CaptureStdout();
    setTSParserSink({take, &taken});
    EXPECT_EQ(parse(Bytes(189, 0x47)), 0);
    EXPECT_EQ(parse(bad_id), 0);
    EXPECT_EQ(append_to_file(read_only, &byte, 1), 0);
    setTSParserSink({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    close(read_only);

    EXPECT_EQ(taken.text, "log: Error : ts_len 1\n"
                          "print: invalid stream_id(20)]\n"
                          "log: fail to char2pesStruct PID(164) byte-136\n"
                          "fault: write fail\n");
    EXPECT_EQ(taken.fault_errno, EBADF);

    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(bad_id), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid stream_id(20)]"), std::string::npos);
}

// Lengths read from the packets that point past their packet, section or unit.
TEST_F(Parser, LengthsOutsideTheirBoundsAreErrors)
{
    struct Case {
        const char* what;
        size_t pkt; // packet of the stream to change (0 PAT, 1 PMT, 2 audio)
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {
        {"adaptation_field_length", 2, 4, 184},
        {"transport private data length", 2, 6, 200},
        {"private data past the field", 2, 6, 6},
        {"adaptation extension length", 2, 5, 0x03},
        {"pointer_field", 0, 4, 183},
        {"section_length short of a PAT", 0, 7, 0x05},
        {"PES_header_data_length", 2, 11 + 8, 0xF0},
        {"PES header fields past its length", 2, 11 + 8, 8},
    };
    Bytes pcm = tone(177 - 36); // one full audio packet
    for (const Case& c : cases) {
        resetTSParser();
        Bytes stream = psi();
        Bytes a = audio(2, pcm);
        stream.insert(stream.end(), a.begin(), a.end());
        stream[c.pkt * 188 + c.at] = c.value;
        testing::internal::CaptureStdout();
        int r = TS2ES(stream.data(), static_cast<uint32_t>(stream.size()), &es, &errors);
        int r2 = r ? 1 : TS2ES(stream.data() + 376, 188, &es, &errors);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(r2, 0) << c.what;
    }
}

// A PMT whose lengths run past the section keeps the entries read before them.
TEST_F(Parser, PmtLengthsPastTheSectionEndTheEntries)
{
    struct Case {
        const char* what;
        size_t at; // byte of the PMT packet
        int entries;
        int audio_result;
    };
    const Case cases[] = {
        {"program_info_length", 16, 0, 0},
        {"ES_info_length of the audio entry", 32, 2, 1},
    };
    for (const Case& c : cases) {
        resetTSParser();
        Bytes stream = psi();
        stream[188 + c.at] = 0xF0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse(stream), 0) << c.what;
        int r = parse(audio(2, tone(100)));
        testing::internal::GetCapturedStdout();
        const pmtStruct* pmt = tsParserPMT(0);
        ASSERT_NE(pmt, nullptr) << c.what << ": the PMT was refused";
        int n = 0;
        while (n < kMaxStreams && pmt->streams[n].in_use == 1)
            ++n;
        EXPECT_EQ(n, c.entries) << c.what;
        EXPECT_EQ(r, c.audio_result) << c.what;
    }
}

// A unit start whose own header is too short still drops the open unit and counts.
TEST_F(Parser, ShortUnitStartInsideAUnitCounts)
{
    ASSERT_EQ(parse(psi()), 0);
    Bytes a = audio(2, tone(3080));
    EXPECT_EQ(parse(Bytes(a.begin(), a.begin() + 188)), 0);
    // Unit start with 3 payload bytes behind 180 bytes of adaptation field.
    Bytes start(188, 0xFF);
    start[0] = kTsSyncByte;
    start[1] = static_cast<uint8_t>(0x40 | kAudioPid >> 8);
    start[2] = static_cast<uint8_t>(kAudioPid);
    start[3] = 0x35;
    start[4] = 180;
    start[5] = 0x00;
    start[185] = 0x00;
    start[186] = 0x00;
    start[187] = 0x01;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(start), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, 1u);
    // The open unit is gone: the next PES comes through whole.
    EXPECT_EQ(parse(audio(2, tone(100))), 1);
    EXPECT_EQ(pcm_out(), tone(100));
    EXPECT_EQ(errors, 1u);
}

// PIDs 1 and 2 carry no PMT even where the PAT names them.
TEST_F(Parser, PatNamingCatPidGetsNoPmt)
{
    patStruct pat{};
    pat.programs[0] = {1, 1, kCatPid};
    uint8_t section[kSectionBufSize];
    uint32_t len = 0;
    ASSERT_EQ(PAT2char(section, pat, &len), 1);
    Bytes stream(2 * 188);
    uint32_t off = 0;
    uint8_t cc = 0;
    ASSERT_EQ(Section2TS(kPatPid, cc, section, len, stream.data(), off), 1);
    memcpy(section, g_pmt_section.buf, g_pmt_section.len);
    cc = 0;
    ASSERT_EQ(Section2TS(kCatPid, cc, section, g_pmt_section.len, stream.data(), off), 1);
    EXPECT_EQ(parse(stream), 0);
    ASSERT_NE(tsParserPAT(), nullptr);
    EXPECT_EQ(tsParserPMT(0), nullptr);
}

// A PMT too long for one packet is put together from two, and its streams are followed.
TEST_F(Parser, PmtSplitOverTwoPackets)
{
    static pmtStruct pmt{};
    pmt.table_id = 2;
    pmt.section_syntax_indicator = 1;
    pmt.program_number = kProgramNumber;
    pmt.current_next_indicator = 1;
    pmt.PCR_PID = kPcrPid;
    pmt.program_info_length = 150;
    pmt.streams[0] = {1, kAudioStreamType, kAudioPid, 100, {}};
    static uint8_t section[kSectionBufSize];
    uint32_t len = 0;
    ASSERT_EQ(PMT2char(section, pmt, &len), 1);
    ASSERT_GT(len, 184u);
    Bytes stream = psi();
    stream.resize(188); // the service's PAT only
    stream.resize(3 * 188);
    uint32_t off = 188;
    uint8_t cc = 0;
    ASSERT_EQ(Section2TS(kPmtPid, cc, section, len, stream.data(), off), 1);
    ASSERT_EQ(off, 3u * 188);
    EXPECT_EQ(parse(stream), 0);
    const pmtStruct* got = tsParserPMT(0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->program_info_length, 150);
    EXPECT_EQ(got->streams[0].elementary_PID, kAudioPid);
    EXPECT_EQ(got->streams[0].ES_info_length, 100);
    EXPECT_EQ(parse(audio(2, tone(500))), 1);
    EXPECT_EQ(pcm_out(), tone(500));
}

// A video PES on the PMT's video PID: the access unit without its AUD prefix, three bytes
// of the PES private data and the PTS.
TEST_F(Parser, VideoAccessUnit)
{
    ASSERT_EQ(parse(psi()), 0);
    const Bytes body = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x10};
    const uint32_t pts = 0x9ABCDEF1;
    Bytes pes = {0x00, 0x00, 0x01, kVideoStreamId, 0, 0, 0x80, 0x81, 5 + 1 + 16};
    pes.push_back(static_cast<uint8_t>(0x21 | (pts >> 30 & 3) << 1));
    pes.push_back(static_cast<uint8_t>(pts >> 22));
    pes.push_back(static_cast<uint8_t>((pts >> 15 & 0x7F) << 1 | 1));
    pes.push_back(static_cast<uint8_t>(pts >> 7));
    pes.push_back(static_cast<uint8_t>((pts & 0x7F) << 1 | 1));
    pes.push_back(0x80); // PES_private_data_flag
    for (int i = 0; i < 16; ++i)
        pes.push_back(static_cast<uint8_t>(0xA0 + i));
    for (uint8_t aud : {0x00, 0x00, 0x00, 0x01, 0x69, 0x30})
        pes.push_back(aud);
    pes.insert(pes.end(), body.begin(), body.end());
    pes[4] = 0;
    pes[5] = static_cast<uint8_t>(pes.size() - 6);

    Bytes ts(2 * 188);
    uint32_t off = 0;
    uint8_t cc = 0;
    uint32_t counter = 0;
    ASSERT_EQ(PES2TS(kVideoPid, cc, pes.data(), static_cast<uint32_t>(pes.size()), ts.data(), off, counter), 1);
    ts.resize(off);
    ASSERT_EQ(parse(ts), 1);
    EXPECT_EQ(Bytes(es.video, es.video + es.video_size), body);
    EXPECT_EQ(Bytes(es.video_private, es.video_private + 3), (Bytes{0xA9, 0xAA, 0xAB}));
    EXPECT_EQ(es.video_pts, pts);
}

// The extension's length may not carry a read past the adaptation field: the packet lies
// right before a page that may not be read.
TEST(TsPacket, ExtensionLengthStaysInsideThePacket)
{
    long page = sysconf(_SC_PAGESIZE);
    auto* mem = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, static_cast<size_t>(page), PROT_NONE), 0);
    uint8_t* pkt = mem + page - kTsPacketSize;
    memset(pkt, 0xAB, kTsPacketSize);
    pkt[0] = kTsSyncByte;
    pkt[1] = static_cast<uint8_t>(kAudioPid >> 8);
    pkt[2] = static_cast<uint8_t>(kAudioPid);
    pkt[3] = 0x20;
    pkt[4] = 183; // adaptation field to the end of the packet
    pkt[5] = 0x03; // private data and extension
    pkt[6] = 180;
    pkt[187] = 5; // extension length, the last byte of the packet
    tsStruct ts{};
    EXPECT_EQ(char2tsStruct(pkt, ts), 0);
    munmap(mem, static_cast<size_t>(2 * page));
}

TEST(NameTables, Spots)
{
    EXPECT_STREQ(streamTypeName(0x00), "ITU-T | ISO/IEC Reserved");
    EXPECT_STREQ(streamTypeName(0x0D), "ISO/IEC 13818-6 type D");
    EXPECT_STREQ(streamTypeName(0x1B), "AVC video stream as defined in ITU-T Rec. H.264 | ISO/IEC 14496-10 Video");
    EXPECT_STREQ(streamTypeName(0x1C), "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved");
    EXPECT_STREQ(streamTypeName(0x7F), "IPMP stream");
    EXPECT_STREQ(streamTypeName(0xFF), "User Private");
    EXPECT_STREQ(descriptorName(1), "Reserved");
    EXPECT_STREQ(descriptorName(2), "video_stream_descriptor");
    EXPECT_STREQ(descriptorName(5), "registration_descriptor");
    EXPECT_STREQ(descriptorName(18), "IBP_descriptor");
    EXPECT_STREQ(descriptorName(26), "Defined in ISO/IEC 13818-6");
    EXPECT_STREQ(descriptorName(27), "MPEG-4_video_descriptor");
    EXPECT_STREQ(descriptorName(42), "AVC timing and HRD descriptor");
    EXPECT_STREQ(descriptorName(63), "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Reserved");
    EXPECT_STREQ(descriptorName(64), "User Private");
}

TEST(BitFields, GetAndSet)
{
    EXPECT_EQ(get_bit_field(0xB4, 2, 3), 0x5);
    EXPECT_EQ(get_bit_field(0xB4, 0, 8), 0xB4);
    EXPECT_EQ(set_bit_field(0xB4, 0x2, 2, 3), 0xA8);
    EXPECT_EQ(set_bit_field(0x00, 0xFF, 6, 4), 0xC0) << "bits past the byte are dropped";
    EXPECT_EQ(get_bit_field(0xFF, 8, 1), 0);
    EXPECT_EQ(set_bit_field(0x12, 1, 0, 9), 0x12);
}
