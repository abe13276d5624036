#include "Changes.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace {

const std::regex
    allowedPaths("sys/class/drm/card[0-9]+/device/power_dpm_force_performance_level"
                 "|sys/class/drm/card[0-9]+/gt_(min|max)_freq_mhz"
                 "|sys/class/drm/card[0-9]+/gt/gt[0-9]+/rps_(min|max)_freq_mhz"
                 "|sys/class/drm/card[0-9]+/device/tile[0-9]+/gt[0-9]+/freq0/(min|max)_freq"
                 "|sys/devices/system/cpu/cpu[0-9]+/cpufreq/scaling_governor"
                 "|sys/devices/system/cpu/intel_pstate/no_turbo"
                 "|sys/devices/system/cpu/cpufreq/boost");

bool resolved(const std::string& path, std::string& real)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer))
        return false;
    real = buffer;
    return true;
}

double now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

bool allowedPath(const std::string& path)
{
    return std::regex_match(path, allowedPaths);
}

bool allowedValue(const std::string& value)
{
    return !value.empty() && value.size() <= 40
           && std::regex_match(value, std::regex("[A-Za-z0-9_]+"));
}

bool allowedBus(const std::string& bus)
{
    return std::regex_match(bus,
                            std::regex("[0-9a-fA-F]{4,8}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-7]"));
}

int openClockFile(const Machine& machine, const std::string& path, int flags, std::string& why)
{
    // sysfs's own links (class/drm/card0 -> ../../devices/...) are the
    // kernel's and stay below /sys; whatever the name resolves to must too,
    // and be a regular file of sysfs, the same one when it is opened.
    std::string sys, real;
    struct stat named {};
    if (!allowedPath(path) || !resolved(machine.path("sys"), sys)) {
        why = "not a file a holder changes";
        return -1;
    }
    if (!resolved(machine.path(path), real) || lstat(real.c_str(), &named) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (real.compare(0, sys.size() + 1, sys + "/") != 0 || !S_ISREG(named.st_mode)) {
        why = "not a file of the machine's /sys";
        return -1;
    }
    const int fd = open(real.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat opened {};
    struct statfs system {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino
        || (machine.sysfs
            && (fstatfs(fd, &system) != 0
                || static_cast<unsigned long>(system.f_type)
                       != static_cast<unsigned long>(SYSFS_MAGIC)))) {
        close(fd);
        why = "not a file of the machine's /sys";
        return -1;
    }
    return fd;
}

bool readValue(const Machine& machine, const std::string& path, std::string& value,
               std::string* why)
{
    std::string refused;
    const int fd = openClockFile(machine, path, O_RDONLY, refused);
    if (fd < 0) {
        if (why)
            *why = refused;
        return false;
    }
    char buffer[256];
    const ssize_t length = read(fd, buffer, sizeof buffer - 1);
    const int error = errno;
    close(fd);
    if (length < 0) {
        if (why)
            *why = std::strerror(error);
        return false;
    }
    value.assign(buffer, static_cast<std::size_t>(length));
    const std::size_t end = value.find('\n');
    if (end != std::string::npos)
        value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return true;
}

std::string writeValue(const Machine& machine, const std::string& path, const std::string& value)
{
    if (!allowedValue(value))
        return "not a value a holder writes";
    std::string why;
    const int fd = openClockFile(machine, path, O_WRONLY, why);
    if (fd < 0)
        return why;
    // A sysfs file takes its value in one write; a test's tree of regular
    // files has its file replaced, once it is known to be the right one.
    if (!machine.sysfs && ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
        close(fd);
        return why;
    }
    const std::string line = value + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    const int error = errno;
    const int closed = close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        return written < 0 ? std::strerror(error) : "a short write";
    return closed == 0 ? "" : std::strerror(errno);
}

std::string nvidiaSmi(const Machine& machine, const std::string& bus,
                      const std::vector<std::string>& arguments, int seconds, int* exitStatus)
{
    if (!allowedBus(bus))
        return "not a PCI bus id";
    std::vector<std::string> words = {machine.path("usr/bin/nvidia-smi"), "-i", bus};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};
    const pid_t child = fork();
    if (child < 0)
        return std::strerror(errno);
    if (child == 0) {
        // A new process's signals, in a group of its own that a hang ends
        // whole; its words are not the holder's, so none reads them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number)
            signal(number, SIG_DFL);
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), environment);
        _exit(127);
    }
    const double deadline = now() + seconds;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return std::strerror(errno);
        if (now() > deadline) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return "nvidia-smi gave no answer within " + std::to_string(seconds) + " s";
        }
        usleep(20000);
    }
    if (exitStatus && WIFEXITED(status))
        *exitStatus = WEXITSTATUS(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "nvidia-smi could not be run (" + words[0] + ")";
    return "nvidia-smi failed (status "
           + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}
