// Small system helpers of the unit's daemons: serial speed, advisory locks, conversions
// between texts and values, file helpers, rounding, sleeping and an 8-bit checksum.
#include "sys_util.h"

#include "dbg.h"
#include "fd_io.h"
#include "udp_sock.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedEntry {
    int bps;
    speed_t code;
};

constexpr std::array<SpeedEntry, 8> kSpeeds{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

constexpr size_t kDropBufferMax = 4096;
constexpr int kDumpLineMax = 3000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int lock_whole(int fd, short type)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// "0.0.0.0" (a line feed may follow, as parse_ipv4 allows), stored as four zero bytes.
bool is_empty_mask(const char* text, uint8_t out[4])
{
    if (!text || strncmp(text, "0.0.0.0", 7) != 0 || (text[7] != '\0' && text[7] != '\n'))
        return false;
    memset(out, 0, 4);
    return true;
}

int64_t wall_usec()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Text of a two-valued setting; any other value is "Unknown".
const char* choice_text(int value, const char* one, const char* zero)
{
    return value == 1 ? one : value == 0 ? zero : "Unknown";
}

int parse_choice(const char* text, int* out, const char* one, const char* zero)
{
    if (!text)
        return 0;
    if (strcasecmp(text, one) == 0) {
        *out = 1;
        return 1;
    }
    if (strcasecmp(text, zero) == 0) {
        *out = 0;
        return 1;
    }
    return 0;
}

} // namespace

int set_serial_speed(int fd, int speed)
{
    const SpeedEntry* match = nullptr;
    for (const SpeedEntry& e : kSpeeds)
        if (e.bps == speed)
            match = &e;
    if (!match)
        return 0;
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return 0;
    cfsetospeed(&tio, match->code);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

int set_console_speed(int speed)
{
    set_serial_speed(0, speed);
    return 1;
}

int lock_fd(int fd) { return lock_whole(fd, F_WRLCK); }
int unlock_fd(int fd) { return lock_whole(fd, F_UNLCK); }

void copy_text(char* dst, const char* src, size_t size)
{
    if (size == 0)
        return;
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

int str_to_u8(const char* text, uint8_t* out, int base)
{
    uint32_t v = 0;
    int ok = str_to_u32(text, &v, base);
    *out = static_cast<uint8_t>(v);
    return ok;
}

int str_to_double(const char* text, double* out)
{
    char* end = nullptr;
    *out = strtod(text, &end);
    return end != text;
}

void bytes_to_hex(const uint8_t* bytes, char* out)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (; *bytes; ++bytes) {
        *out++ = kDigits[*bytes >> 4];
        *out++ = kDigits[*bytes & 0x0F];
    }
    *out = '\0';
}

int hex_to_bytes(const char* text, uint8_t* out)
{
    size_t len = strlen(text);
    if (len % 2 != 0)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 2) {
        // strtol alone would take " 1", "+1" or "1g" as a number.
        if (!isxdigit(static_cast<unsigned char>(text[i]))
            || !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return 0;
        char pair[3] = {text[i], text[i + 1], '\0'};
        uint32_t v = 0;
        if (!str_to_u32(pair, &v, 16))
            return 0;
        out[n++] = static_cast<uint8_t>(v);
    }
    out[n] = 0;
    return 1;
}

int parse_mac(const char* text, uint8_t out[6])
{
    if (!text || strnlen(text, 17) < 17)
        return 0;
    for (int i = 0; i < 17; ++i) {
        bool colon_place = i % 3 == 2;
        if (colon_place ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i])))
            return 0;
    }
    for (int i = 0; i < 6; ++i) {
        char pair[3] = {text[3 * i], text[3 * i + 1], '\0'};
        out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return 1;
}

void mcast_mac(const uint8_t addr[4], uint8_t out[6])
{
    out[0] = 0x01;
    out[1] = 0x00;
    out[2] = 0x5E;
    out[3] = addr[1] & 0x7F;
    out[4] = addr[2];
    out[5] = addr[3];
}

int same_subnet(const char* a, const char* mask, const char* b)
{
    uint8_t va[4], vm[4], vb[4];
    // Two texts that are no addresses must not count as one network. The address parser
    // refuses a leading 0, which the empty mask (every address one network) has.
    if (!parse_ipv4(a, va) || !(parse_ipv4(mask, vm) || is_empty_mask(mask, vm)) || !parse_ipv4(b, vb))
        return 0;
    for (int i = 0; i < 4; ++i)
        if ((va[i] & vm[i]) != (vb[i] & vm[i]))
            return 0;
    return 1;
}

const char* on_off_text(int value) { return choice_text(value, "On", "Off"); }
int parse_on_off(const char* text, int* out) { return parse_choice(text, out, "On", "Off"); }
const char* enable_text(int value) { return choice_text(value, "ENABLE", "DISABLE"); }
int parse_enable(const char* text, int* out) { return parse_choice(text, out, "ENABLE", "DISABLE"); }
const char* bool_text(int value) { return choice_text(value, "1", "0"); }
int parse_bool(const char* text, int* out) { return parse_choice(text, out, "1", "0"); }

int split_words(char* text, int* count, char* words[kMaxWords])
{
    *count = 0;
    char* p = text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        if (*count == kMaxWords) {
            dbg_printf("Too many argument\n");
            return 0;
        }
        words[(*count)++] = p;
        while (*p && !is_blank(*p))
            ++p;
        if (*p)
            *p++ = '\0';
    }
    return *count > 0;
}

void str_upper(char* text)
{
    for (; *text; ++text)
        *text = char_upper(*text);
}

void str_lower(char* text)
{
    for (; *text; ++text)
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

char char_upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

void copy_words(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    size_t whole = n / 4 * 4;
    for (size_t i = 0; i < whole; i += 4)
        memcpy(d + i, s + i, 4);
    memcpy(d + whole, s + whole, n - whole);
}

int read_line_file(const char* path, char* out)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    int ok = fgets(out, kFileLineMax, f) != nullptr;
    fclose(f);
    return ok;
}

void write_line_file(const char* path, const char* text)
{
    FILE* f = fopen(path, "we");
    if (!f)
        return;
    fprintf(f, "%s\n", text);
    fclose(f);
}

void write_int_file(const char* path, int value)
{
    FILE* f = fopen(path, "we");
    if (!f)
        return;
    fprintf(f, "%d\n", value);
    fclose(f);
}

void dump_file(const char* path)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    char line[kDumpLineMax];
    while (fgets(line, sizeof line, f))
        dbg_printf("%s", line);
    fclose(f);
}

void hex_dump(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (i % 16 == 0) {
            if (i > 0)
                dbg_printf("\n");
            dbg_printf("%08x : ", static_cast<unsigned>(i));
        }
        dbg_printf("%02x ", bytes[i]);
    }
    dbg_printf("\n");
}

uint8_t checksum8(const uint8_t* bytes, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}

int32_t round_to_int(double x)
{
    if (std::isnan(x))
        return INT32_MIN;
    double r = x >= 0 ? x + 0.5 : x - 0.5;
    // Converting a value beyond the range is undefined; the nearest end is the sound answer.
    if (r >= 2147483648.0)
        return INT32_MAX;
    if (r <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(r);
}

double round_decimals(double x, int n)
{
    if (n < 0)
        return x;
    if (n == 0)
        return round_to_int(x);
    double scale = pow(10.0, n);
    return round_to_int(x * scale) / scale;
}

void sleep_usec(int64_t usec)
{
    int64_t end = wall_usec() + usec;
    for (int64_t left = usec; left > 0; left = end - wall_usec()) {
        timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int file_drop_head(const char* path, uint64_t n)
{
    if (n == 0) {
        DBG_HERE();
        dbg_printf("invalid reduce size !\n");
        return 0;
    }
    size_t buffer_size = n < kDropBufferMax ? static_cast<size_t>(n) : kDropBufferMax;
    dbg_printf("debug: buffer_size=%lu\n", static_cast<unsigned long>(buffer_size));

    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DBG_HERE();
        dbg_printf("can not open file ! (filename=\"%s\")\n", path);
        return 0;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        DBG_HERE();
        dbg_printf("seek not supported\n");
        close(fd);
        return 0;
    }
    // The file is replaced by a new one: that must not take a device's name, nor split a
    // file that has other names.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        DBG_HERE();
        dbg_printf("not a plain file ! (filename=\"%s\")\n", path);
        close(fd);
        return 0;
    }

    // What is kept goes into a new file beside the old one, which takes the old one's place
    // only when complete: a copy that fails midway leaves the file as it was.
    char tmp[PATH_MAX];
    int len = snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    int out = len > 0 && static_cast<size_t>(len) < sizeof tmp ? mkostemp(tmp, O_CLOEXEC) : -1;
    if (out < 0) {
        DBG_HERE();
        dbg_perror("mkostemp");
        close(fd);
        return 0;
    }
    struct stat made {};
    bool ok = fstat(out, &made) == 0 && fchmod(out, st.st_mode & 07777) == 0
        && ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) || fchown(out, st.st_uid, st.st_gid) == 0);
    const char* failed = ok ? nullptr : "fchmod";
    int err = ok ? 0 : errno;

    std::array<char, kDropBufferMax> buf;
    uint64_t rpos = n;
    uint64_t wpos = 0;
    while (ok) {
        ssize_t got = pread(fd, buf.data(), buffer_size, static_cast<off_t>(rpos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            break;
        if (got < 0 || !write_all(out, buf.data(), static_cast<size_t>(got))) {
            failed = got < 0 ? "read" : "write";
            err = errno;
            ok = false;
            break;
        }
        rpos += static_cast<uint64_t>(got);
        wpos += static_cast<uint64_t>(got);
    }
    if (ok && fsync(out) != 0) {
        failed = "fsync";
        err = errno;
        ok = false;
    }
    if (close(out) != 0 && ok) {
        failed = "close";
        err = errno;
        ok = false;
    }
    if (ok) {
        dbg_printf("truncate %llu -> %llu bytes\n", static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(wpos));
        if (rename(tmp, path) != 0) {
            failed = "rename";
            err = errno;
            ok = false;
        }
    }
    if (!ok) {
        DBG_HERE();
        errno = err;
        dbg_perror(failed);
        unlink(tmp);
    }
    close(fd);
    return ok;
}
