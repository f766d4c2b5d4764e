// A simulated unit for integration tests: starts the namespaces, runs the shipped
// programs inside, and exposes the unit's /tmp, /var and register file on the host.
#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output and standard error together
};

class SimUnit {
public:
    // dir_name: a folder name below the build tree; it is emptied first.
    explicit SimUnit(const std::string& dir_name);
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    // Runs argv inside the unit and waits for it.
    RunResult run(const std::vector<std::string>& argv, int timeout_ms = 20000);
    // Shell command inside the unit (for redirections and pipelines).
    RunResult sh(const std::string& script, int timeout_ms = 20000);
    // Starts argv inside the unit in the background; its output goes to log_name in dir().
    // The program runs in dir() with core files allowed up to the hard limit, so that one
    // that crashes leaves its core there where the machine writes cores at all. Its process
    // id inside the unit goes to log_name + ".pid" in dir(); when it ends, one line
    // "exit status N" or "signal N (NAME)" goes to log_name + ".end" (its output stays as
    // it wrote it, for the tests that read it).
    void spawn(const std::vector<std::string>& argv, const std::string& log_name);
    // The process id inside the unit of what spawn(..., log_name) started; 0 before it runs.
    int spawned_pid(const std::string& log_name) const;
    // How it ended, from the .end file ("exit status 1", "signal 9 (Killed)"), followed by
    // the core files in dir(); empty while it runs.
    std::string spawned_end(const std::string& log_name) const;

    // Host path of a path inside the unit below /tmp, /var, /etc or /usr/local/bin, or of
    // /dev/mem. Files written at such a path on the host are seen inside the unit.
    std::string host_path(const std::string& unit_path) const;
    std::string read_file(const std::string& unit_path) const;
    const std::string& dir() const { return dir_; }

    // The command that runs a shipped program from a copy in the unit's /tmp, which every user
    // may reach wherever the build tree lies (a checkout in root's home is closed to others).
    // Under a cross build the copy is the program itself, run by the emulator.
    std::vector<std::string> argv_for_anyone(const std::string& name);

    // Board register access through the register file (16-bit, native order).
    void write_reg16(unsigned offset, uint16_t value);

    // Polls pred every 10 ms until it holds or the time is up.
    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit);

private:
    // nsenter's arguments that enter the running unit, as `simunit exec` does, and start
    // the program in the folder wd.
    std::vector<std::string> enter_argv(const std::string& wd) const;

    std::string dir_;
    std::string holder_;        // pid of the unit's init
    pid_t hold_pid_ = -1;       // `simunit hold`, our child: the unit lives while it does
    std::vector<int> spawned_;  // pidfds of what spawn started
};

// Joins two running units by a veth pair (sim/unit/simunit link): each gets eth0 with its address
// (/24) and a route for the multicast range over it.
void link_units(SimUnit& a, const std::string& addr_a, SimUnit& b, const std::string& addr_b);

// setpriv's words that run what follows as the local user uid, not root, with no groups. The
// tests use their configuration's own ids, UNIT_TEST_UID and UNIT_OTHER_UID (the three
// configurations run side by side and share no user).
std::vector<std::string> as_user(int uid);
// The same as one line for a shell, ending in a blank.
std::string as_user_sh(int uid);

// Paths of the shipped programs and the stand-ins.
std::string bin_path(const std::string& name);
std::string simunit_path();

// Small text and file helpers of the integration tests.
std::vector<std::string> split(const std::string& text, char sep);
// Size of the file at a host path, or -1 when it is missing.
long file_size(const std::string& path);
