// panelutil: checks the display board's link and upgrades its XMEGA firmware from a file,
// or from a firmware directory (or a USB stick) when the version there differs.
#include "common.h"
#include "xmega_upgrade.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kPathSize = 1024;
constexpr int kMaxLogLevel = 3;
constexpr const char* kUsbMountDir = "/tmp/usbmnt";
// Read-only, and nothing on the stick runs or is a device: a set-user-id program on it would
// otherwise be there for any local user while it is mounted.
constexpr const char* kUsbMount = "mkdir -p /tmp/usbmnt && mount -o ro,nosuid,nodev,noexec /dev/sda1 /tmp/usbmnt";
constexpr const char* kUsbUmount = "umount /tmp/usbmnt";

void print_help()
{
    puts("Usage: panelutil [opts] command [args]");
    puts("Options:\n"
         "\t-v\t\t - Increase program verbosity\n"
         "\t-q\t\t - Run program silently\n"
         "\t-l <log>\t - Log to log file\n"
         "\t-d <dev>\t - Device port to use for communication\n"
         "\t-t\t\t - Track and print time taken for operation\n"
         "\t-h\t\t - Display this help information");
    puts("Commands:\n"
         "\tXmega-Upgrade <file>\t\t\t - Upgrade XMEGA firmware using <file>\n"
         "\tXmega-Check <path>\t\t\t - Check firmware version against firmware in <dir>");
}

// Messages go to the log file given with -l (user data), or else to syslog.
[[gnu::format(printf, 4, 0)]] void log_cb(vk_display_ctx* ctx, void* user, int level, const char* format,
                                          va_list args)
{
    if (ctx->log_level < level)
        return;
    FILE* file = static_cast<FILE*>(user);
    if (file) {
        vfprintf(file, format, args);
        fflush(file);
        return;
    }
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    syslog(LOG_INFO, "%s", text);
}

// Opens a file of the firmware directory or the stick without blocking (a FIFO in its place
// must not hang the tool) and keeps it only when it is a regular file. -1 when it cannot be
// opened, -2 when it is no such file.
int open_regular(const char* file_path, off_t* size)
{
    int fd = file_path ? open(file_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
    *size = st.st_size;
    return fd;
}

// Fills version[0..1] from dir/firmware.ver and path with dir/firmware.bin. 1 when that
// version differs from the display's, 0 when it is the same or there is no version file,
// -1 when something that is no regular file stands at the version file's name.
int check_upgrade(vk_display_ctx* ctx, const char* dir, uint8_t* version, char* path)
{
    if (!dir)
        return 0;
    char ver_path[kPathSize];
    int bin_len = snprintf(path, kPathSize, "%s/firmware.bin", dir);
    int ver_len = snprintf(ver_path, sizeof ver_path, "%s/firmware.ver", dir);
    // A cut path would name some other file: such a directory holds no firmware for us.
    if (bin_len < 0 || bin_len >= kPathSize || ver_len < 0 || ver_len >= kPathSize) {
        path[0] = '\0';
        return 0;
    }
    off_t size = 0;
    int fd = open_regular(ver_path, &size);
    if (fd == -2) {
        vk_display_log(ctx, 1, "Unable to read XMEGA firmware version file %s\n", ver_path);
        return -1;
    }
    if (fd < 0)
        return 0;
    char text[128];
    ssize_t n;
    while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    text[n > 0 ? n : 0] = '\0';

    long major = strtol(text, nullptr, 10);
    long minor = 0;
    if (const char* dot = strchr(text, '.'))
        minor = strtol(dot + 1, nullptr, 10);
    version[0] = static_cast<uint8_t>(major);
    version[1] = static_cast<uint8_t>(minor);
    return version[0] == ctx->fw_major && version[1] == ctx->fw_minor ? 0 : 1;
}

// Opens the image as open_regular does, and keeps it only when it has bytes in it: an empty
// image would be taken by the board and wipe the display. -1 when it cannot be opened, -2
// when it is no such file.
int open_image(const char* image_path)
{
    off_t size = 0;
    int fd = open_regular(image_path, &size);
    if (fd >= 0 && size <= 0) {
        close(fd);
        return -2;
    }
    return fd;
}

// Upgrades from the image at path; 1 when it cannot be used, else the upgrade's result.
// A file that is missing or locked away is told by the status alone when quiet is set.
int upgrade_from(vk_display_ctx* ctx, const char* image_path, bool quiet_when_unopened)
{
    int fd = open_image(image_path);
    if (fd < 0) {
        if (fd == -2 || !quiet_when_unopened)
            vk_display_log(ctx, 1, "Unable to read XMEGA firmware file\n");
        return 1;
    }
    int result = vk_display_xmega_upgrade(ctx, fd);
    close(fd);
    return result;
}

// The stick's mount point lies in /tmp, where anything may have been put first; mount and
// umount follow a link there. Only a directory of root's (made here when missing) is used.
bool usb_mount_point_ok(vk_display_ctx* ctx)
{
    if (mkdir(kUsbMountDir, 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(kUsbMountDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        vk_display_log(ctx, 1, "%s is not a directory of root's: the USB stick is not searched\n", kUsbMountDir);
        return false;
    }
    return true;
}

int check_and_upgrade(vk_display_ctx* ctx, const char* dir)
{
    vk_display_read_versions(ctx);
    uint8_t version[2] = {0, 0};
    char path[kPathSize] = "";
    int needed = check_upgrade(ctx, dir, version, path);

    bool mounted = false;
    if (!needed && usb_mount_point_ok(ctx) && system(kUsbMount) == 0) {
        mounted = true;
        needed = check_upgrade(ctx, kUsbMountDir, version, path);
    }

    int result = 0;
    if (needed < 0) {
        result = 1;
    } else if (needed) {
        vk_display_log(ctx, 2, "Upgrading to: %d.%d\n", version[0], version[1]);
        result = upgrade_from(ctx, path, false);
    } else {
        vk_display_log(ctx, 2, "Firmware up-to-date: %d.%d\n", ctx->fw_major, ctx->fw_minor);
    }
    if (mounted) {
        // Released after every check, up to date or not: a stick left mounted keeps the next
        // run's mount from succeeding, and so a newer stick from being searched. Its
        // result does not change the check's.
        [[maybe_unused]] int umount_status = system(kUsbUmount);
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int level = 1;
    const char* device = nullptr;
    const char* log_path = nullptr;
    bool timing = false;

    int opt;
    while ((opt = getopt(argc, argv, ":vqthd:l:")) != -1) {
        switch (opt) {
        case 'v':
            if (level < kMaxLogLevel)
                ++level;
            break;
        case 'q':
            level = 0;
            break;
        case 't':
            timing = true;
            break;
        case 'h':
            print_help();
            return 0;
        case 'd':
            device = optarg;
            break;
        case 'l':
            log_path = optarg;
            break;
        default:
            print_help();
            return 1;
        }
    }
    const char* command = optind < argc ? argv[optind] : nullptr;
    const char* argument = optind + 1 < argc ? argv[optind + 1] : nullptr;
    const bool upgrade = command && (!strcasecmp(command, "xu") || !strcasecmp(command, "xmega-upgrade"));
    const bool check = command && (!strcasecmp(command, "xc") || !strcasecmp(command, "xmega-check"));
    if (!upgrade && !check) {
        print_help();
        return 1;
    }

    int in_fd = 0, out_fd = 1, dev_fd = -1;
    if (device) {
        // The board's line must not become the utility's controlling terminal.
        dev_fd = open(device, O_RDWR | O_NOCTTY);
        if (dev_fd < 0)
            return 1;
        in_fd = out_fd = dev_fd;
    }

    vk_display_ctx ctx;
    vk_display_init(&ctx, in_fd, out_fd);
    vk_display_set_log_level(&ctx, level);
    FILE* log_file = nullptr;
    if (log_path)
        log_file = fopen(log_path, "w"); // when it fails, syslog takes the messages
    else
        openlog("panelutil", LOG_PID, LOG_USER);
    vk_display_set_log_function(&ctx, log_cb, log_file);

    timeval start{};
    if (timing)
        gettimeofday(&start, nullptr);

    vk_display_connect(&ctx);
    if (vk_display_read_api_version(&ctx) != 0) {
        // Nothing more goes to a display that does not answer, but the line (the user's
        // own terminal when no device was given) gets its settings back.
        vk_display_restore(&ctx);
        return 1;
    }

    int result = upgrade ? upgrade_from(&ctx, argument, true) : check_and_upgrade(&ctx, argument);

    vk_display_disconnect(&ctx);
    if (dev_fd >= 0)
        close(dev_fd);

    if (timing) {
        timeval end, took;
        gettimeofday(&end, nullptr);
        timeval_subtract(&took, &end, &start);
        vk_display_log(&ctx, 2, "Total time: %.1fs\n",
                       static_cast<double>(took.tv_sec) + static_cast<double>(took.tv_usec) / 1000000.0);
    }

    if (log_file)
        fclose(log_file);
    else
        closelog();
    return result;
}
