// duplexa start-up decisions on simulated boards: parameter file, WAIT, the address keys,
// the board's revision and role, the intercom switch, /dev/mem and the audio device.
#include "duplexa_unit.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

enum class Setup {
    Sim,               // the board simulator answers the device paths
    NoDevMem,          // no /dev/mem at all; plain device files
    AudioUnopenable,   // a directory where the audio device should be; plain device files
    UnreadableAsNobody, // parameter file without permissions, daemon as an unprivileged user
    // Another user has put something at the names of the store's cache files first: a
    // directory (the daemon as root cannot remove it), or a FIFO or a link to a store of
    // theirs (which a daemon of a third user may not remove).
    CacheDirPlanted,
    CacheFifoPlanted,
    CacheLinkPlanted,
};
enum class Ends { Exit0, Idle, Runs };

struct StartCase {
    const char* name;
    std::string para; // "-" for no parameter file
    Board board;
    Ends ends;
    std::string log;            // lines that must be in the log, in this order
    std::string not_log = "";   // must not be
    std::string store = "";     // environment store
    int store_status = 0;
    Setup setup = Setup::Sim;
};

const std::string kValid = "OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.0.0.1\n";
const std::string kNoInSrc = "OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\n";
constexpr Board kRx{};
constexpr Board kTx{kRoleTransmitter, 0x104, kModel64};
constexpr Board kOldest{kRoleReceiver, 0x100, kModel64};
constexpr Board kNoRole{0x0000, 0x104, kModel64};

const char* const kNoFile = "no /var/duplexa_para\n";
const char* const kRunning = "init Receiver !!!!!\n";
const char* const kTables = "init Conversion table.....\n";
const char* const kAudioInit = "init Audio Device(";

const StartCase kCases[] = {
    {"para_missing", "-", kRx, Ends::Idle, kNoFile, kTables},
    {"para_unreadable", kValid, kRx, Ends::Idle, kNoFile, kTables, "", 0, Setup::UnreadableAsNobody},
    {"wait_on", "WAIT=on\n" + kValid, kRx, Ends::Idle, "WAIT is on\n", kTables},
    {"wait_upper_case", "WAIT=ON\n" + kValid, kRx, Ends::Runs, kRunning, "WAIT is on"},
    {"wait_trailing_blank", "WAIT=on \n" + kValid, kRx, Ends::Runs, kRunning, "WAIT is on"},
    {"wait_spaced", "WAIT = on\n" + kValid, kRx, Ends::Runs, kRunning, "WAIT is on"},
    {"out_dest_broadcast", "OUT_DEST=255.255.255.255\n" + kValid, kRx, Ends::Exit0,
     "/var/duplexa_para/OUT_DEST : 255.255.255.255, invalid\n", kTables},
    {"out_dest_missing", "OUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.0.0.1\n", kRx, Ends::Exit0,
     "/var/duplexa_para/OUT_DEST : , invalid\n", kTables},
    {"out_src_invalid", "OUT_SRC=unit\n" + kValid, kRx, Ends::Exit0, "/var/duplexa_para/OUT_SRC : unit, invalid\n"},
    {"in_dest_missing", "OUT_DEST=127.0.0.1\nOUT_SRC=127.0.0.1\nIN_SRC=127.0.0.1\n", kRx, Ends::Exit0,
     "/var/duplexa_para/IN_DEST : , invalid\n"},
    {"in_src_word_on_receiver", "IN_SRC=none\n" + kValid, kRx, Ends::Exit0,
     "/var/duplexa_para/IN_SRC : none, invalid\n"},
    {"in_src_missing_without_role", kNoInSrc, kNoRole, Ends::Exit0, "/var/duplexa_para/IN_SRC : , invalid\n"},
    {"in_src_word_on_transmitter", "IN_SRC=none\n" + kValid, kTx, Ends::Runs, kRunning, "invalid"},
    {"in_src_missing_on_transmitter", kNoInSrc, kTx, Ends::Runs, kRunning, "invalid"},
    {"revision_100_idles", kValid, kOldest, Ends::Idle, kTables, kAudioInit},
    {"revision_100_checks_parameters_first", kNoInSrc, kOldest, Ends::Exit0,
     "/var/duplexa_para/IN_SRC : , invalid\n"},
    {"class_e_is_multicast", "OUT_DEST=240.0.0.1\nOUT_SRC=127.0.0.1\nIN_DEST=240.0.0.1\nIN_SRC=127.0.0.1\n", kRx,
     Ends::Runs, "multicast=240.0.0.1:49501,F0000001,F0000001\nRecv Ip=240.0.0.1:49501\n"},
    // A dotted quad is read in decimal, as aucast reads one; the C library reads leading
    // zeros as octal (127.0.0.8). The wildcard stays an address.
    {"quads_read_in_decimal",
     "OUT_DEST=127.000.000.010\nOUT_SRC=127.0.0.1\nIN_DEST=127.0.0.1\nIN_SRC=127.000.000.010\n", kRx, Ends::Runs,
     "multicast=127.000.000.010:4956,7F00000A,7F00000A\n"},
    {"in_src_wildcard", "IN_SRC=0.0.0.0\n" + kValid, kRx, Ends::Runs, kRunning, "invalid"},
    {"intercom_off", kValid, kRx, Ends::Idle, kTables, kAudioInit, "INTERCOMM=0\n"},
    {"intercom_not_zero", kValid, kRx, Ends::Runs, kRunning, "", "INTERCOMM=00\n"},
    {"intercom_off_cache_dir_planted", kValid, kRx, Ends::Idle, kTables, kAudioInit, "INTERCOMM=0\n", 0,
     Setup::CacheDirPlanted},
    {"intercom_off_cache_fifo_planted", kValid, kRx, Ends::Idle, kTables, kAudioInit, "INTERCOMM=0\n", 0,
     Setup::CacheFifoPlanted},
    {"intercom_off_cache_link_planted", kValid, kRx, Ends::Idle, kTables, kAudioInit, "INTERCOMM=0\n", 0,
     Setup::CacheLinkPlanted},
    {"store_dump_fails", kValid, kRx, Ends::Runs, "init Receiver !!!!!\nend of Ak5701....\n", "", "", 1},
    {"dev_mem_missing", kValid, kRx, Ends::Exit0, "Error: /dev/kmem does not exist\n", kNoFile, "", 0,
     Setup::NoDevMem},
    {"audio_device_unopenable", kValid, kRx, Ends::Exit0,
     "Error! open /dev/codec_audioBi\r\nError! open fd_audioDev\r\n", "make device", "", 0, Setup::AudioUnopenable},
};

// What the daemon says on stderr when it ends or waits at start-up: its log is a hidden
// file, so whoever starts it by hand hears why there (once, for a daemon that waits).
const std::map<std::string, std::string> kSaysWhy = {
    {"para_missing", "duplexa: waiting: no parameter file /var/duplexa_para (a restart reads it)\n"},
    {"para_unreadable", "duplexa: waiting: no parameter file /var/duplexa_para (a restart reads it)\n"},
    {"wait_on", "duplexa: waiting: WAIT=on in /var/duplexa_para\n"},
    {"out_dest_broadcast", "duplexa: OUT_DEST in /var/duplexa_para is missing or no address: not started\n"},
    {"out_dest_missing", "duplexa: OUT_DEST in /var/duplexa_para is missing or no address: not started\n"},
    {"out_src_invalid", "duplexa: OUT_SRC in /var/duplexa_para is missing or no address: not started\n"},
    {"in_dest_missing", "duplexa: IN_DEST in /var/duplexa_para is missing or no address: not started\n"},
    {"in_src_word_on_receiver", "duplexa: IN_SRC in /var/duplexa_para is missing or no address: not started\n"},
    {"dev_mem_missing", "duplexa: cannot open /dev/mem: No such file or directory\n"},
    {"audio_device_unopenable", "duplexa: cannot open the audio device /dev/codec_audioBi: not started\n"},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(Startup, Decides)
{
    const StartCase& c = GetParam();
    DuplexaUnit d(std::string("startup_") + c.name);
    d.board(c.board);
    if (c.para != "-")
        d.para(c.para);
    d.store(c.store, c.store_status);

    std::vector<std::string> argv = d.with_sim({});
    switch (c.setup) {
    case Setup::Sim:
        break;
    case Setup::NoDevMem:
        d.plain_device_files();
        ASSERT_EQ(d.unit.sh("umount /dev/mem && rm /dev/mem").status, 0);
        argv = {bin_path("duplexa")};
        break;
    case Setup::AudioUnopenable:
        d.plain_device_files();
        ASSERT_EQ(d.unit.sh("rm /dev/codec_audioBi && mkdir /dev/codec_audioBi").status, 0);
        argv = {bin_path("duplexa")};
        break;
    case Setup::UnreadableAsNobody:
        d.plain_device_files();
        ASSERT_EQ(chmod(d.unit.host_path("/var/duplexa_para").c_str(), 0), 0);
        ASSERT_EQ(chmod(d.unit.host_path("/dev/mem").c_str(), 0666), 0);
        argv = as_user(UNIT_OTHER_UID);
        for (const std::string& a : d.unit.argv_for_anyone("duplexa"))
            argv.push_back(a);
        break;
    case Setup::CacheDirPlanted:
    case Setup::CacheFifoPlanted:
    case Setup::CacheLinkPlanted: {
        const char* plant = c.setup == Setup::CacheDirPlanted ? "mkdir $c $f"
                            : c.setup == Setup::CacheFifoPlanted
                                ? "mkfifo $c $f"
                                : "printf 'INTERCOMM=1\\n' > /tmp/their_store && ln -s /tmp/their_store $c && "
                                  "ln -s /tmp/their_store $f";
        RunResult r = d.unit.sh("c=/tmp/.env.d.result.duplexa f=/tmp/.env.fd.result.duplexa; " +
                                as_user_sh(UNIT_OTHER_UID) + "sh -c \"" +
                                std::string(plant) + "\"");
        ASSERT_EQ(r.status, 0) << r.out;
        if (c.setup != Setup::CacheDirPlanted) {
            ASSERT_EQ(chmod(d.unit.host_path("/dev/mem").c_str(), 0666), 0);
            const std::vector<std::string> own = as_user(UNIT_TEST_UID);
            argv.insert(argv.begin(), own.begin(), own.end());
        }
        break;
    }
    }

    auto says_why = kSaysWhy.find(c.name);
    if (c.ends == Ends::Exit0) {
        RunResult r = d.unit.run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
        if (says_why != kSaysWhy.end()) {
            EXPECT_NE(r.out.find(says_why->second), std::string::npos) << r.out;
        }
    } else {
        d.unit.spawn(argv, "duplexa.out");
        ASSERT_TRUE(d.wait_log(c.log, 15s)) << d.log() << d.output();
        if (c.ends == Ends::Idle) {
            // Still there a while later, and nothing more done.
            std::string before = d.log();
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(d.alive());
            EXPECT_EQ(d.log(), before);
            if (says_why != kSaysWhy.end()) {
                std::string out = d.output();
                size_t at = out.find(says_why->second);
                EXPECT_NE(at, std::string::npos) << out;
                EXPECT_EQ(out.find(says_why->second, at + 1), std::string::npos) << "said more than once: " << out;
            }
        }
    }
    std::string log = d.log();
    EXPECT_TRUE(has_lines_in_order(log, c.log)) << log;
    if (!c.not_log.empty()) {
        EXPECT_EQ(log.find(c.not_log), std::string::npos) << log;
    }
    if (c.name == std::string("store_dump_fails")) {
        // Every lookup tries the store again; the intercom stays on.
        EXPECT_TRUE(SimUnit::wait_for([&] { return d.env_d_runs() >= 2; }, 3s)) << d.env_d_runs();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Startup, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

namespace {

// argv as one line for the unit's shell.
std::string shell_words(const std::vector<std::string>& argv)
{
    std::string out;
    for (const std::string& a : argv)
        out += (out.empty() ? "'" : " '") + a + "'";
    return out;
}

} // namespace

// A missing audio device node is made before it is opened, with its mode whatever the
// umask; under the simulator the node (247, 0) becomes a plain file that the simulator
// answers for.
TEST(StartupAudioDevice, MissingNodeIsMade)
{
    DuplexaUnit d("startup_mknod");
    d.board(kRx);
    d.para(kValid);
    d.store("");
    d.unit.spawn({"sh", "-c", "umask 077 && exec " + shell_words(d.with_sim({}))}, "duplexa.out");
    ASSERT_TRUE(d.wait_log(kRunning, 15s)) << d.log() << d.output();
    EXPECT_TRUE(d.log_has("init Audio Device(/dev/codec_audioBi)....\r\nmake device .../dev/codec_audioBi...\r\n"))
        << d.log();
    std::string sim = d.sim_log();
    size_t made = sim.find("mknod /dev/codec_audioBi char 247,0 mode 0770\n");
    ASSERT_NE(made, std::string::npos) << sim;
    EXPECT_LT(made, sim.find("open /dev/codec_audioBi\n")) << sim;
    EXPECT_EQ(d.unit.sh("test -f /dev/codec_audioBi").status, 0);
    EXPECT_EQ(d.unit.sh("stat -c %a /dev/codec_audioBi").out, "770\n");
}

// A sending thread that cannot start ends the daemon with status 1 instead of leaving it
// receiving alone. The daemon runs as a user of its own, limited to two processes: during its
// codec set-up a second process of that user starts, so no thread is left.
TEST(StartupThreads, FailedSenderStartEndsTheDaemon)
{
    DuplexaUnit d("startup_no_thread");
    d.board(kRx);
    d.para(kValid);
    d.store("");
    ASSERT_EQ(chmod(d.unit.host_path("/dev/mem").c_str(), 0666), 0);
    // The user is this configuration's own: the limit counts its processes machine-wide.
    const std::string as_daemon_user = as_user_sh(UNIT_TEST_UID);
    RunResult r = d.unit.sh(as_daemon_user + "prlimit --nproc=2:2 -- " + shell_words(d.with_sim({})) +
                                " > /tmp/duplexa.out 2>&1 & p=$!\n"
                                "until grep -q 'init Receiver' /tmp/.print_duplexa 2>/dev/null; do sleep 0.1; done\n" +
                                as_daemon_user + "sleep 30 & h=$!\n"
                                "wait $p; echo status=$?\n"
                                "kill $h\n",
                            40000);
    EXPECT_NE(r.out.find("status=1\n"), std::string::npos) << r.out << d.log();
    EXPECT_TRUE(d.log_has("pthread_create : Resource temporarily unavailable\n")) << d.log();
}

// A multicast IN_DEST is joined on the interface that has OUT_SRC; an OUT_SRC that is no
// address of the unit joins on any interface, with a line saying so.
TEST(StartupMulticast, JoinsOnTheInterfaceOfOutSrc)
{
    struct {
        const char* name;
        const char* out_src;
        bool on_lo;
        const char* log;
    } cases[] = {
        {"local", "127.0.0.1", true, "Recv Ip=239.7.0.1:49501\n"},
        {"foreign", "10.9.9.9", false,
         "Recv Ip=239.7.0.1:49501\nOUT_SRC 10.9.9.9 is no address of this unit: joining 239.7.0.1 on any interface\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuplexaUnit d(std::string("startup_join_") + c.name);
        d.board(kRx);
        d.para(std::string("OUT_DEST=127.0.0.1\nOUT_SRC=") + c.out_src + "\nIN_DEST=239.7.0.1\nIN_SRC=127.0.0.1\n");
        d.store("");
        d.start();
        ASSERT_TRUE(d.wait_log(c.log, 15s)) << d.log() << d.output();
        // The receiving loop's first request comes after the join.
        ASSERT_TRUE(SimUnit::wait_for([&] { return d.sim_log().find("audio 13") != std::string::npos; }, 5s));
        RunResult r = d.unit.sh("ip maddr show dev lo");
        EXPECT_EQ(r.out.find("239.7.0.1") != std::string::npos, c.on_lo) << r.out;
        if (c.on_lo) {
            EXPECT_EQ(d.log().find("joining"), std::string::npos) << d.log();
        }
    }
}

// Another socket on the receiving port: the daemon ends with status 1 and the bind's report.
TEST(StartupSockets, ReceivingPortTaken)
{
    DuplexaUnit d("startup_port_taken");
    d.board(kRx);
    d.para(kValid);
    d.store("");
    d.unit.spawn({bin_path("udpsink"), "4956"}, "udpsink.out");
    ASSERT_TRUE(SimUnit::wait_for([&] { return d.unit.sh("ss -Hlun | grep -q ':4956 '").status == 0; }, 10s));
    RunResult r = d.unit.run(d.with_sim({}), 30000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Server-bind() error lol!: Address already in use\n"), std::string::npos) << r.out;
    EXPECT_TRUE(d.log_has("Recv Ip=127.0.0.1:4956\n")) << d.log();
}

// A second daemon beside a running one ends with status 1 and one line, on standard error and
// in the log, that names the running one's id, before it touches the board.
TEST(StartupInstance, SecondDaemonEnds)
{
    DuplexaUnit d("startup_second_instance");
    d.board(kRx);
    d.para(kValid);
    d.store("");
    d.start();
    ASSERT_TRUE(d.wait_log(kRunning, 15s)) << d.log() << d.output();
    std::string pid = d.unit.sh("pidof duplexa").out;
    ASSERT_FALSE(pid.empty());
    const std::string line = "duplexa: already running (pid " + pid.substr(0, pid.find('\n')) + ")\n";
    RunResult r = d.unit.run({bin_path("duplexa")}, 8000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, line);
    EXPECT_TRUE(d.log_has(line)) << d.log();
    EXPECT_TRUE(d.alive());
}

// --version and --help answer on stdout with status 0 at once, even where the daemon would
// wait for its parameter file, and touch nothing: no log, no status file.
TEST(StartupInfo, AnswersVersionAndHelpWithoutWaiting)
{
    struct Case {
        const char* arg;
        const char* pattern;
    };
    for (Case c : {Case{"--version", "^duplexa [0-9][A-Za-z0-9.+~]*\n$"},
                   Case{"--help", "^usage: duplexa.*/var/duplexa_para.*/tmp/.print_duplexa.*/var/run/duplexa.status"}}) {
        SimUnit unit("startup_info");
        RunResult r = unit.sh(bin_path("duplexa") + " " + c.arg + " 2>/tmp/stderr", 5000);
        EXPECT_EQ(r.status, 0) << c.arg << ": " << r.out;
        EXPECT_TRUE(search_text(r.out, c.pattern, {Syntax::Extended})) << c.arg << ": " << r.out;
        EXPECT_EQ(unit.read_file("/tmp/stderr"), "") << c.arg;
        EXPECT_EQ(file_size(unit.host_path("/tmp/.print_duplexa")), -1) << c.arg;
        EXPECT_EQ(file_size(unit.host_path("/var/run")), -1) << c.arg;
    }
}

// A unit that talks to itself over loopback: the status names the parameter file's peers and
// counts what went out and came back, every block received played.
TEST(StartupStatus, CountsWhatWasSentReceivedAndPlayed)
{
    DuplexaUnit d("startup_status");
    d.board(kRx);
    d.para(kValid);
    d.store("");
    d.start();
    ASSERT_TRUE(d.wait_log(kRunning, 15s)) << d.log() << d.output();
    const char* flatten = R"(
import json, sys
s = json.load(open("/var/run/duplexa.status"))
b = s["blocks"]
print(s["peers"]["out_dest"], s["peers"]["in_dest"], s["peers"]["in_src"], s["pid"] > 0, s["version"] != "")
print(b["captured"], b["sent"], b["received"], b["played"], b["stale_dropped"], s["unknown_senders"])
)";
    RunResult r;
    std::vector<std::string> counts;
    ASSERT_TRUE(SimUnit::wait_for([&] {
        r = d.unit.run({"/usr/bin/python3", "-c", flatten});
        std::vector<std::string> lines = split(r.out, '\n');
        if (r.status != 0 || lines.size() < 2)
            return false;
        counts = split(lines[1], ' ');
        return counts.size() == 6 && std::stol(counts[2]) >= 10;
    }, 20s)) << r.out << d.log();
    EXPECT_EQ(split(r.out, '\n')[0], "127.0.0.1 127.0.0.1 127.0.0.1 True True");
    long captured = std::stol(counts[0]), sent = std::stol(counts[1]), received = std::stol(counts[2]);
    EXPECT_GE(captured, sent);
    EXPECT_LE(sent - received, 2) << r.out << "loopback loses nothing; at most the last in flight";
    long played = std::stol(counts[3]);
    EXPECT_LE(played, received);
    EXPECT_LE(received - played, 1) << r.out << "every block received is played (one may be on its way)";
    EXPECT_EQ(counts[5], "0");
}
