#include "Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Changes.h"

namespace {

constexpr const char* heading = "fillrate-pin journal 1";
constexpr std::size_t largestJournal = 64 * 1024;
constexpr const char* lockName = "lock";
constexpr const char* partialName = "pin.json.new";

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> found;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        found.push_back(word);
    return found;
}

bool whole(const std::string& text, unsigned long long most, unsigned long long& value)
{
    if (text.empty() || text.size() > 10
        || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return value <= most;
}

bool bootWord(const std::string& text)
{
    return !text.empty() && text.size() <= 64
           && text.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

bool readAll(int fd, std::string& text, std::size_t most)
{
    char buffer[4096];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            return false;
        if (length == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(length));
        if (text.size() > most)
            return false;
    }
}

}  // namespace

std::string journalText(const Journal& journal)
{
    std::string out = std::string(heading) + "\nboot " + journal.bootId + "\npid "
                      + std::to_string(journal.pid) + "\n";
    for (const FileChange& f : journal.files)
        out += "file " + f.path + " " + f.old + " " + f.value + "\n";
    for (const NvidiaLock& n : journal.nvidia)
        out += "nvidia " + n.bus + " " + std::to_string(n.graphicsMhz) + " "
               + std::to_string(n.memoryMhz) + "\n";
    return out + "end\n";
}

std::optional<Journal> parseJournal(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != heading)
        return std::nullopt;
    Journal journal;
    bool boot = false, pid = false;
    while (std::getline(in, line)) {
        const auto w = words(line);
        unsigned long long number = 0, memory = 0;
        if (w.size() == 1 && w[0] == "end" && line == "end") {
            std::string rest;
            if (boot && pid && !std::getline(in, rest))
                return journal;
            return std::nullopt;
        }
        if (w.size() == 2 && w[0] == "boot" && !boot && bootWord(w[1])) {
            journal.bootId = w[1];
            boot = true;
        } else if (w.size() == 2 && w[0] == "pid" && !pid && whole(w[1], 0x7fffffff, number)
                   && number > 0) {
            journal.pid = static_cast<long>(number);
            pid = true;
        } else if (w.size() == 4 && w[0] == "file" && allowedPath(w[1]) && allowedValue(w[2])
                   && allowedValue(w[3])) {
            journal.files.push_back({w[1], w[2], w[3]});
        } else if (w.size() == 4 && w[0] == "nvidia" && allowedBus(w[1])
                   && whole(w[2], 999999, number) && number > 0 && whole(w[3], 999999, memory)) {
            journal.nvidia.push_back(
                {w[1], static_cast<unsigned>(number), static_cast<unsigned>(memory)});
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // no end: cut short
}

std::string bootId()
{
    std::string id;
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        readAll(fd, id, 256);
        close(fd);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return bootWord(id) ? id : "unknown";
}

JournalFolder::JournalFolder(const Machine& machine, bool create) : machine_(machine)
{
    const std::string path = machine.path(name);
    if (create) {
        const std::string run = machine.path("run");
        if (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) {
            error_ = run + ": " + std::strerror(errno);
            return;
        }
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            error_ = path + ": " + std::strerror(errno);
            return;
        }
    }
    struct stat named {
    }, opened{};
    if (lstat(path.c_str(), &named) != 0) {
        missing_ = errno == ENOENT;
        error_ = path + ": " + std::strerror(errno);
        return;
    }
    const uid_t me = geteuid();
    const bool trusted = S_ISDIR(named.st_mode) && (named.st_uid == 0 || named.st_uid == me)
                         && (named.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const int fd =
        trusted ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_ino != named.st_ino
        || opened.st_dev != named.st_dev) {
        if (fd >= 0)
            close(fd);
        error_ = path + " is not a folder of root's alone: remove it";
        return;
    }
    if (create && opened.st_uid == me && (opened.st_mode & 07777) != 0755)
        fchmod(fd, 0755);  // whatever the umask made of it
    fd_ = fd;
}

JournalFolder::~JournalFolder()
{
    if (lock_ >= 0)
        close(lock_);
    if (fd_ >= 0)
        close(fd_);
}

std::string JournalFolder::journalPath() const
{
    return machine_.path(std::string(name) + "/" + journalName);
}

bool JournalFolder::lock(bool exclusive)
{
    if (fd_ < 0)
        return false;
    if (lock_ < 0) {
        const int fd = openat(
            fd_, lockName,
            (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return !exclusive && errno == ENOENT;  // no holder has ever been here
        struct stat found {};
        if (fstat(fd, &found) != 0 || !S_ISREG(found.st_mode)) {
            close(fd);
            return false;
        }
        lock_ = fd;
    }
    // A look holds the lock for a moment: a holder waits that long.
    for (int tries = 0; tries < (exclusive ? 100 : 1); ++tries) {
        if (flock(lock_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        usleep(20000);
    }
    return false;
}

JournalFolder::Found JournalFolder::read(Journal& journal, std::string& text) const
{
    text.clear();
    if (fd_ < 0)
        return Found::None;
    const int fd = openat(fd_, journalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Found::None : Found::Unreadable;
    struct stat found {};
    const bool regular = fstat(fd, &found) == 0 && S_ISREG(found.st_mode)
                         && (found.st_uid == 0 || found.st_uid == geteuid());
    const bool read = regular && readAll(fd, text, largestJournal);
    close(fd);
    const auto parsed = read ? parseJournal(text) : std::nullopt;
    if (!parsed)
        return Found::Unreadable;
    journal = *parsed;
    return Found::Journal;
}

std::string JournalFolder::write(const Journal& journal) const
{
    const std::string path = journalPath();
    unlinkat(fd_, partialName, 0);  // of a holder that died writing it
    const int fd =
        openat(fd_, partialName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return path + ".new: " + std::strerror(errno);
    const std::string text = journalText(journal);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                         && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || renameat(fd_, partialName, fd_, journalName) != 0) {
        unlinkat(fd_, partialName, 0);
        return path + ": cannot be written";
    }
    fsync(fd_);
    return "";
}

void JournalFolder::remove() const
{
    if (fd_ >= 0)
        unlinkat(fd_, journalName, 0);
}

std::string JournalFolder::moveAside() const
{
    const std::string aside =
        std::string(journalName) + ".unreadable-" + std::to_string(std::time(nullptr));
    if (fd_ < 0 || renameat(fd_, journalName, fd_, aside.c_str()) != 0)
        return "";
    return machine_.path(std::string(name) + "/" + aside);
}
