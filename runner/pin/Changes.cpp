#include "Changes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace {

const std::regex
    allowedPaths("sys/class/drm/card[0-9]+/device/power_dpm_force_performance_level"
                 "|sys/class/drm/card[0-9]+/gt_(min|max)_freq_mhz"
                 "|sys/class/drm/card[0-9]+/device/tile[0-9]+/gt[0-9]+/freq0/(min|max)_freq"
                 "|sys/devices/system/cpu/cpu[0-9]+/cpufreq/scaling_governor"
                 "|sys/devices/system/cpu/intel_pstate/no_turbo"
                 "|sys/devices/system/cpu/cpufreq/boost");

}  // namespace

std::string joined(const std::string& root, const std::string& path)
{
    return root.empty() || root.back() == '/' ? root + path : root + "/" + path;
}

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

bool readValue(const std::string& root, const std::string& path, std::string& value)
{
    const int fd = open(joined(root, path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buffer[256];
    const ssize_t length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (length < 0)
        return false;
    value.assign(buffer, static_cast<std::size_t>(length));
    const std::size_t end = value.find('\n');
    if (end != std::string::npos)
        value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return true;
}

std::string writeValue(const std::string& root, const std::string& path, const std::string& value)
{
    if (!allowedPath(path) || !allowedValue(value))
        return "not a file or value a holder changes";
    // A sysfs file takes its value in one write; a regular file (a test's
    // tree) is replaced, not appended to.
    const int fd = open(joined(root, path).c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
    if (fd < 0)
        return std::strerror(errno);
    const std::string line = value + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    const int error = errno;
    const int closed = close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        return written < 0 ? std::strerror(error) : "a short write";
    return closed == 0 ? "" : std::strerror(errno);
}

std::string nvidiaSmi(const std::string& bus, const std::vector<std::string>& arguments)
{
    if (!allowedBus(bus))
        return "not a PCI bus id";
    std::vector<std::string> words = {"nvidia-smi", "-i", bus};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return std::strerror(errno);
    if (child == 0) {
        // Its words are not the holder's: its output goes where none reads.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "nvidia-smi could not be run";
    return "nvidia-smi failed (status "
           + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

bool restore(const std::string& root, const Journal& journal, void (*say)(const std::string&))
{
    bool all = true;
    for (auto lock = journal.nvidia.rbegin(); lock != journal.nvidia.rend(); ++lock) {
        std::string why = nvidiaSmi(lock->bus, {"-rgc"});
        if (why.empty() && lock->memoryMhz)
            why = nvidiaSmi(lock->bus, {"-rmc"});
        say(why.empty() ? "unlocked " + lock->bus : "not unlocked " + lock->bus + ": " + why);
        all = all && why.empty();
    }
    for (auto change = journal.files.rbegin(); change != journal.files.rend(); ++change) {
        const std::string why = writeValue(root, change->path, change->old);
        say(why.empty() ? "restored " + change->path + " " + change->old
                        : "not restored " + change->path + " " + change->old + ": " + why);
        all = all && why.empty();
    }
    return all;
}
