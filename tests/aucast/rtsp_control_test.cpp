// The SDP line file and the restart of the RTSP server stand-ins, on a simulated unit.
#include "rtsp_control.h"

#include "audio_format.h"
#include "dbg.h"
#include "proc_util.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

} // namespace

TEST(WriteSdpLine, OneLinePerFormatOrNoFile)
{
    struct Case {
        AudioFormat fmt;
        const char* line; // nullptr: the file is removed
    };
    const Case cases[] = {
        {{AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_LPCM, 2, 48000}, "a=rtpmap:98 L16/48000/2\n"},
        {{AUDIO_SRC_HDSDI_I2S, 8, AUDIO_CODEC_PCMA, 1, 8000}, "a=rtpmap:98 PCMA/8000/1\n"},
        {{AUDIO_SRC_ADC_I2S, 8, AUDIO_CODEC_PCMU, 2, 44100}, "a=rtpmap:98 PCMU/44100/2\n"},
        {{AUDIO_SRC_ADC_I2S, 8, 4, 2, 48000}, "a=rtpmap:98 L8/48000/2\n"},
        {{AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_NONE, 2, 48000}, nullptr},
        {{AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_LPCM, 0, 48000}, nullptr},
        {{AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_LPCM, 0, 48000}, nullptr}, // already gone
        {{AUDIO_SRC_NONE, 8, AUDIO_CODEC_PCMA, 0, 48000}, nullptr}, // channels before codec
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_sdp_line(c.fmt), 0) << (c.line ? c.line : "removal");
        if (c.line)
            EXPECT_EQ(slurp(kSdpLinePath), c.line);
        else
            EXPECT_FALSE(exists(kSdpLinePath));
    }
}

TEST(WriteSdpLine, ReplacesAPlantedLinkInsteadOfWritingThroughIt)
{
    {
        std::ofstream("/tmp/precious") << "keep\n";
    }
    unlink(kSdpLinePath);
    ASSERT_EQ(symlink("/tmp/precious", kSdpLinePath), 0);
    EXPECT_EQ(write_sdp_line({AUDIO_SRC_HDSDI_I2S, 16, AUDIO_CODEC_LPCM, 2, 48000}), 0);
    EXPECT_EQ(slurp("/tmp/precious"), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(kSdpLinePath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the RTSP server must be able to read it";
    EXPECT_EQ(slurp(kSdpLinePath), "a=rtpmap:98 L16/48000/2\n");
}

TEST(RestartRtspServers, KillsBothProgramsAndNothingElse)
{
    log_to_file("/tmp/rtsp_test.log");
    // With neither running, nothing happens.
    restart_rtsp_servers();
    EXPECT_EQ(slurp("/tmp/rtsp_test.log"), "");

    pid_t pids[3];
    const char* names[3] = {"streamhost", "streamhostM", "streamhost"};
    for (int i = 0; i < 3; ++i)
        pids[i] = start_standin(names[i]);
    pid_t bystander = spawn_shell("sleep 5");
    for (int i = 0; i < 200 && (find_task_pid("streamhostM") == 0 || find_task_pid("streamhost") == 0); ++i)
        usleep(5000);

    restart_rtsp_servers();
    for (pid_t p : pids) {
        int st = 0;
        EXPECT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    }
    std::string log = slurp("/tmp/rtsp_test.log");
    EXPECT_NE(log.find("streamhost task [" + std::to_string(pids[2]) + " " + std::to_string(pids[0]) + "] killed\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("streamhostM task [" + std::to_string(pids[1]) + "] killed\n"), std::string::npos) << log;
    EXPECT_EQ(reap_children(bystander), 1) << "an unrelated process was killed";
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
    dbg_to_screen();
}
