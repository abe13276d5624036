// fillrate-pin: holds a session's GPUs (and CPU) at fixed clocks while its
// standard input stays open, and gives the machine back as it was when it
// closes, however the session ended.
//
//   fillrate-pin hold [--root DIR] [--context NODE=standard|peak]...
//                     [--write PATH=VALUE]... [--nvidia BUS=MHZ[,MEMORY_MHZ]]...
//   fillrate-pin restore [--root DIR]
//
// hold: a --context is an amdgpu render node whose stable power state a
// context of its own holds (the kernel gives it back when the context's
// file closes, kill -9 included). Everything else is written down first, in
// the journal DIR/run/fillrate/pin.json (DIR is the machine's root, /),
// then changed: each --write a sysfs file (relative to DIR), each --nvidia
// a GPU's locked clocks. It prints a line per change ("context NODE LEVEL",
// "wrote PATH OLD NEW", "locked BUS MHZ[,MEMORY_MHZ]"), then "holding", and
// waits until its standard input ends or SIGTERM or SIGINT comes; the
// terminal's other signals are ignored. Then it gives back each change,
// the last first ("released NODE", "restored PATH OLD", "unlocked BUS"),
// removes the journal and prints "done". A change that cannot be made
// gives back those made, and ends it with "error: WHY" and status 1.
//
// restore: gives back what a journal holds whose holder is gone, and
// removes it; one of another boot is dropped, not applied ("dropped: ...").
// Status 0 when done or there was nothing to do, 1 when something could
// not be given back, 3 when a living holder has the journal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Changes.h"
#include "Journal.h"
#include "StablePstate.h"

namespace {

constexpr const char* journalFolder = "run/fillrate";
constexpr const char* journalName = "run/fillrate/pin.json";

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string bootId(const std::string& root)
{
    std::string id;
    if (!readValue(root, "proc/sys/kernel/random/boot_id", id))
        readValue("/", "proc/sys/kernel/random/boot_id", id);
    return id;
}

bool readFile(const std::string& path, std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buffer[4096];
    std::size_t length;
    while ((length = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (1 << 20))
        text.append(buffer, length);
    std::fclose(f);
    return true;
}

// Whether a holder of this name lives as process `pid` (a zombie, killed
// and not yet reaped, does not).
bool holderAlive(long pid)
{
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    const std::string proc = "proc/" + std::to_string(pid);
    std::string comm, stat;
    if (!readValue("/", proc + "/comm", comm) || comm != "fillrate-pin"
        || !readValue("/", proc + "/stat", stat))
        return false;
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z'
           && stat[end + 2] != 'X';
}

// The journal written whole or not at all, before anything it names.
std::string writeJournal(const std::string& root, const Journal& journal)
{
    std::string folder = root;
    for (const char* part : {"run", "fillrate"}) {
        folder = joined(folder, part);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return folder + ": " + std::strerror(errno);
    }
    const std::string path = joined(root, journalName);
    const std::string partial = path + ".new";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return partial + ": " + std::strerror(errno);
    const std::string text = journalText(journal);
    const bool written =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        return path + ": cannot be written";
    }
    const int dir = open(joined(root, journalFolder).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return "";
}

void removeJournal(const std::string& root)
{
    unlink(joined(root, journalName).c_str());
}

struct Request {
    std::string root = "/";
    std::vector<std::pair<std::string, StableLevel>> contexts;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<NvidiaLock> locks;
};

// A DRM render node's name (/dev/dri/renderD128; a test's folder of them
// stands for /dev/dri).
bool renderNode(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return path[0] == '/' && name.size() > 7 && name.compare(0, 7, "renderD") == 0
           && name.find_first_not_of("0123456789", 7) == std::string::npos;
}

bool split(const std::string& text, std::string& left, std::string& right)
{
    const std::size_t at = text.find('=');
    if (at == std::string::npos || at == 0)
        return false;
    left = text.substr(0, at);
    right = text.substr(at + 1);
    return true;
}

bool number(const std::string& text, unsigned& value)
{
    if (text.empty() || text.size() > 6
        || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<unsigned>(std::stoul(text));
    return value > 0;
}

// The request, or why it is none.
std::string parse(int argc, char** argv, int first, Request& request)
{
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return option + " needs a value";
        const std::string value = argv[++i];
        std::string left, right;
        if (option == "--root") {
            if (value.empty() || value[0] != '/' || value.find("..") != std::string::npos)
                return "--root takes an absolute path";
            request.root = value;
        } else if (option == "--context" && split(value, left, right)
                   && (right == "standard" || right == "peak") && renderNode(left)) {
            request.contexts.push_back(
                {left, right == "peak" ? StableLevel::Peak : StableLevel::Standard});
        } else if (option == "--write" && split(value, left, right)) {
            if (!allowedPath(left) || !allowedValue(right))
                return "not a file or value a holder changes: " + value;
            request.writes.push_back({left, right});
        } else if (option == "--nvidia" && split(value, left, right) && allowedBus(left)) {
            NvidiaLock lock{left};
            const std::size_t comma = right.find(',');
            if (!number(right.substr(0, comma), lock.graphicsMhz)
                || (comma != std::string::npos && !number(right.substr(comma + 1), lock.memoryMhz)))
                return "--nvidia takes BUS=MHZ[,MEMORY_MHZ]: " + value;
            request.locks.push_back(lock);
        } else {
            return "unknown option or value: " + option + " " + value;
        }
    }
    return "";
}

// Why the journal in its place keeps a new holder from starting, or "".
std::string journalInTheWay(const std::string& root)
{
    std::string text;
    if (!readFile(joined(root, journalName), text))
        return "";
    const auto journal = parseJournal(text);
    if (journal && holderAlive(journal->pid))
        return "clocks are already pinned by process " + std::to_string(journal->pid)
               + " (fillrate pin --status)";
    return "an earlier session's pinned clocks were not given back: fillrate pin --restore";
}

int fail(const std::string& why)
{
    say("error: " + why);
    return 1;
}

int hold(const Request& request)
{
    // The terminal's signals are another process's business: the session
    // ends the holder by closing its standard input.
    for (int number : {SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        signal(number, SIG_IGN);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);

    std::vector<int> files;
    std::vector<std::unique_ptr<StablePstate>> contexts;
    auto releaseContexts = [&] {
        for (std::size_t i = contexts.size(); i-- > 0;) {
            contexts[i]->release();
            say("released " + request.contexts[i].first);
        }
        contexts.clear();
        for (int fd : files)
            close(fd);
        files.clear();
    };
    for (const auto& [node, level] : request.contexts) {
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            releaseContexts();
            return fail(node + ": " + std::strerror(errno));
        }
        files.push_back(fd);
        contexts.push_back(std::make_unique<StablePstate>(fd, level));
        if (!contexts.back()->held()) {
            const std::string why = node + ": " + contexts.back()->error();
            contexts.pop_back();
            releaseContexts();
            return fail(why);
        }
        say("context " + node + " " + levelName(contexts.back()->level()));
    }

    const bool journaled = !request.writes.empty() || !request.locks.empty();
    Journal journal{bootId(request.root), static_cast<long>(getpid()), {}, {}};
    if (journaled) {
        const std::string inTheWay = journalInTheWay(request.root);
        if (!inTheWay.empty()) {
            releaseContexts();
            return fail(inTheWay);
        }
        for (const auto& [path, value] : request.writes) {
            std::string old;
            if (!readValue(request.root, path, old) || !allowedValue(old)) {
                releaseContexts();
                return fail("cannot read " + path);
            }
            journal.files.push_back({path, old, value});
        }
        journal.nvidia = request.locks;
        const std::string why = writeJournal(request.root, journal);
        if (!why.empty()) {
            releaseContexts();
            return fail(why);
        }
    }
    Journal done{journal.bootId, journal.pid, {}, {}};
    auto undo = [&](const std::string& why) {
        restore(request.root, done, say);
        removeJournal(request.root);
        releaseContexts();
        return fail(why);
    };
    for (const FileChange& change : journal.files) {
        const std::string why = writeValue(request.root, change.path, change.value);
        if (!why.empty())
            return undo(change.path + ": " + why);
        done.files.push_back(change);
        say("wrote " + change.path + " " + change.old + " " + change.value);
    }
    for (const NvidiaLock& lock : journal.nvidia) {
        const std::string mhz = std::to_string(lock.graphicsMhz);
        std::string why = nvidiaSmi(lock.bus, {"-lgc", mhz + "," + mhz});
        if (!why.empty())
            return undo(lock.bus + ": " + why);
        done.nvidia.push_back({lock.bus, lock.graphicsMhz, 0});
        if (lock.memoryMhz) {
            const std::string memory = std::to_string(lock.memoryMhz);
            why = nvidiaSmi(lock.bus, {"-lmc", memory + "," + memory});
            if (!why.empty())
                return undo(lock.bus + " memory clock: " + why);
            done.nvidia.back().memoryMhz = lock.memoryMhz;
        }
        say("locked " + lock.bus + " " + mhz
            + (lock.memoryMhz ? "," + std::to_string(lock.memoryMhz) : ""));
    }
    say("holding");

    // Until the session lets go: its end of the pipe closes, or a signal.
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
        const int ready = poll(waits, signals >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (waits[1].revents & POLLIN))
            break;
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            const ssize_t length = read(STDIN_FILENO, buffer, sizeof buffer);
            if (length <= 0 && !(length < 0 && errno == EINTR))
                break;
        }
    }
    releaseContexts();
    const bool all = restore(request.root, done, say);
    if (all)
        removeJournal(request.root);
    say(all ? "done" : "error: not everything was given back: the journal is kept");
    return all ? 0 : 1;
}

int restoreJournal(const std::string& root)
{
    const std::string path = joined(root, journalName);
    std::string text;
    if (!readFile(path, text)) {
        say("no journal");
        return 0;
    }
    const auto journal = parseJournal(text);
    if (!journal)
        return fail(path + " is not a journal of pinned clocks");
    if (holderAlive(journal->pid)) {
        say("held by process " + std::to_string(journal->pid));
        return 3;
    }
    if (journal->bootId != bootId(root)) {
        removeJournal(root);
        say("dropped: written in another boot, whose changes a reboot undid");
        return 0;
    }
    const bool all = restore(root, *journal, say);
    if (all)
        removeJournal(root);
    say(all ? "done" : "error: not everything was given back: the journal is kept");
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    Request request;
    const std::string why = mode == "hold" || mode == "restore" ? parse(argc, argv, 2, request)
                                                                : "give hold or restore";
    if (!why.empty())
        return fail(why);
    if (mode == "restore") {
        if (!request.contexts.empty() || !request.writes.empty() || !request.locks.empty())
            return fail("restore takes only --root");
        return restoreJournal(request.root);
    }
    return hold(request);
}
