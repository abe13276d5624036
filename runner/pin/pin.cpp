// fillrate-pin: holds a session's GPUs (and CPU) at fixed clocks while its
// standard input stays open, and gives the machine back as it was when it
// closes, however the session ended.
//
//   fillrate-pin hold [--context renderDN=standard|peak]... [--wake renderDN]...
//                     [--write PATH=VALUE]... [--nvidia BUS=MHZ[,MEMORY_MHZ]]...
//   fillrate-pin restore
//   fillrate-pin status
//
// It works on this machine only: its files are /sys's, its journal is in
// /run/fillrate, its render nodes are /dev/dri's and its nvidia-smi is
// /usr/bin/nvidia-smi, whoever runs it and whatever they name. (A build
// for the tests, FILLRATE_PIN_TEST_BUILD, takes --root DIR first: a tree
// of ordinary files standing for /.)
//
// hold: a --context is an amdgpu render node whose stable power state a
// context of its own holds (the kernel gives it back when the context's
// file closes, kill -9 included). A --wake is a render node held open from
// the start, so that its GPU wakes from runtime suspend (and its files
// answer) and stays awake. Everything else is written down first, in
// the journal, under the journal folder's lock, which it holds while it
// lives; then changed: each --write a sysfs file (PATH relative to /), each
// --nvidia a GPU's locked clocks. It prints a line per change ("context
// NODE LEVEL", "wrote PATH OLD NEW", "locked BUS MHZ[,MEMORY_MHZ]"), then
// "holding", and waits until its standard input ends or SIGTERM or SIGINT
// comes; the terminal's other signals are ignored. Then it gives back each
// change, the last first ("released NODE", "restored PATH OLD", "unlocked
// BUS"), removes the journal and prints "done". A change that cannot be
// made gives back those made, and ends it with "error: WHY" and status 1.
// What a holder that is gone left is given back first.
//
// restore: gives back what a journal holds whose holder is gone, and
// removes it; one of another boot is dropped, not applied ("dropped: ..."),
// and one that cannot be read is moved aside, with what it held ("moved
// aside PATH", "held: LINE"). Status 0 when done or there was nothing to
// do, 1 when something could not be given back, 3 when a living holder
// has the journal.
//
// status: what the journal holds, a line a fact: "journal none",
// "journal unreadable PATH" or "journal PATH", then "holder PID
// running|gone", "boot this|another", "file PATH OLD NEW NOW" (NOW "-"
// where it cannot be read) and "nvidia BUS MHZ MEMORY_MHZ".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

#ifdef FILLRATE_PIN_TEST_BUILD
constexpr bool testBuild = true;
#else
constexpr bool testBuild = false;
#endif

constexpr unsigned drmMajor = 226;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string& why)
{
    say("error: " + why);
    return 1;
}

struct Request {
    Machine machine;
    std::vector<std::pair<std::string, StableLevel>> contexts;
    std::vector<std::string> wakes;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<NvidiaLock> locks;
};

bool renderNodeName(const std::string& name)
{
    return name.size() > 7 && name.size() <= 10 && name.compare(0, 7, "renderD") == 0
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
    if (testBuild) {
        if (first + 1 >= argc || std::string(argv[first]) != "--root" || argv[first + 1][0] != '/')
            return "a test build of the holder takes --root DIR first";
        request.machine = Machine{argv[first + 1], false};
        first += 2;
    }
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return option + " needs a value";
        const std::string value = argv[++i];
        std::string left, right;
        if (option == "--context" && split(value, left, right)
            && (right == "standard" || right == "peak") && renderNodeName(left)) {
            request.contexts.push_back(
                {left, right == "peak" ? StableLevel::Peak : StableLevel::Standard});
        } else if (option == "--wake" && renderNodeName(value)) {
            request.wakes.push_back(value);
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

// A render node of /dev/dri opened for a context: a character device of
// DRM's, reached without a link; -1 otherwise, whatever the reason, so
// that the refusal tells nothing of what the name is.
int openRenderNode(const Machine& machine, const std::string& name)
{
    const std::string path = machine.path("dev/dri/" + name);
    struct stat named {
    }, opened{};
    if (lstat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)
        || major(named.st_rdev) != drmMajor)
        return -1;
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_rdev != named.st_rdev)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives back what a journal's entries changed, the last first, each line
// of what was done said; whether all of it was.
bool restore(const Machine& machine, const Journal& journal)
{
    bool all = true;
    for (auto lock = journal.nvidia.rbegin(); lock != journal.nvidia.rend(); ++lock) {
        std::string why = nvidiaSmi(machine, lock->bus, {"-rgc"});
        if (why.empty() && lock->memoryMhz) {
            int status = 0;
            why = nvidiaSmi(machine, lock->bus, {"-rmc"}, nvidiaSmiSeconds, &status);
            if (status == nvidiaSmiNotSupported)
                why.clear();  // a lock it could not make is none to undo
        }
        say(why.empty() ? "unlocked " + lock->bus : "not unlocked " + lock->bus + ": " + why);
        all = all && why.empty();
    }
    for (auto change = journal.files.rbegin(); change != journal.files.rend(); ++change) {
        const std::string why = writeValue(machine, change->path, change->old);
        say(why.empty() ? "restored " + change->path + " " + change->old
                        : "not restored " + change->path + " " + change->old + ": " + why);
        all = all && why.empty();
    }
    return all;
}

// " (process N)" of the holder whose journal is there, where it is one.
std::string holderNamed(const JournalFolder& folder)
{
    Journal other;
    std::string text;
    return folder.read(other, text) == JournalFolder::Found::Journal
               ? " (process " + std::to_string(other.pid) + ")"
               : "";
}

// Gives back what the journal of a holder that is gone holds, with the
// folder's lock held: whether the machine is as it was (nothing left, a
// journal of another boot dropped, an unreadable one moved aside).
bool giveBackLeft(JournalFolder& folder)
{
    Journal left;
    std::string text;
    switch (folder.read(left, text)) {
    case JournalFolder::Found::None:
        return true;
    case JournalFolder::Found::Unreadable: {
        const std::string aside = folder.moveAside();
        if (aside.empty()) {
            say("error: " + folder.journalPath() + " cannot be read, nor moved aside");
            return false;
        }
        say("moved aside " + aside);
        std::size_t start = 0;
        for (int lines = 0; start < text.size() && lines < 40; ++lines) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, std::min<std::size_t>(end - start, 200));
            for (char& c : line)
                if (c < 0x20 || c > 0x7e)
                    c = '?';
            say("held: " + line);
            start = end + 1;
        }
        return true;
    }
    case JournalFolder::Found::Journal:
        break;
    }
    if (left.bootId != bootId()) {
        folder.remove();
        say("dropped: written in another boot, whose changes a reboot undid");
        return true;
    }
    if (!restore(folder.machine(), left)) {
        say("error: not everything was given back: the journal is kept");
        return false;
    }
    folder.remove();
    return true;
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
    const Machine& machine = request.machine;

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
        const int fd = openRenderNode(machine, node);
        if (fd < 0) {
            releaseContexts();
            return fail("/dev/dri/" + node + ": not a DRM render node it can open");
        }
        files.push_back(fd);
        contexts.push_back(std::make_unique<StablePstate>(fd, level));
        if (!contexts.back()->held()) {
            const std::string why = "/dev/dri/" + node + ": " + contexts.back()->error();
            contexts.pop_back();
            releaseContexts();
            return fail(why);
        }
        say("context /dev/dri/" + node + " " + levelName(contexts.back()->level()));
    }

    for (const std::string& node : request.wakes) {
        const int fd = openRenderNode(machine, node);
        if (fd < 0) {
            releaseContexts();
            return fail("/dev/dri/" + node + ": not a DRM render node it can open");
        }
        files.push_back(fd);  // held open, and closed with the contexts' files
        say("woke /dev/dri/" + node);
    }

    Journal journal{bootId(), static_cast<long>(getpid()), {}, {}};
    std::unique_ptr<JournalFolder> folder;
    if (!request.writes.empty() || !request.locks.empty()) {
        folder = std::make_unique<JournalFolder>(machine, true);
        if (!folder->usable()) {
            releaseContexts();
            return fail(folder->error());
        }
        if (!folder->lock(true)) {
            releaseContexts();
            return fail("clocks are already pinned by another session's holder"
                        + holderNamed(*folder) + ": fillrate pin --status");
        }
        if (!giveBackLeft(*folder)) {
            releaseContexts();
            return fail("an earlier session's pinned clocks were not given back: fillrate pin "
                        "--status");
        }
        for (const auto& [path, value] : request.writes) {
            std::string old, why = "not a value a holder writes back";
            if (!readValue(machine, path, old, &why) || !allowedValue(old)) {
                releaseContexts();
                return fail("cannot read " + path + ": " + why);
            }
            journal.files.push_back({path, old, value});
        }
        journal.nvidia = request.locks;
        const std::string why = folder->write(journal);
        if (!why.empty()) {
            releaseContexts();
            return fail(why);
        }
    }
    Journal done{journal.bootId, journal.pid, {}, {}};
    auto undo = [&](const std::string& why) {
        restore(machine, done);
        if (folder)
            folder->remove();
        releaseContexts();
        return fail(why);
    };
    for (const FileChange& change : journal.files) {
        const std::string why = writeValue(machine, change.path, change.value);
        if (!why.empty())
            return undo(change.path + ": " + why);
        done.files.push_back(change);
        say("wrote " + change.path + " " + change.old + " " + change.value);
    }
    for (const NvidiaLock& lock : journal.nvidia) {
        const std::string mhz = std::to_string(lock.graphicsMhz);
        int status = 0;
        std::string why =
            nvidiaSmi(machine, lock.bus, {"-lgc", mhz + "," + mhz}, nvidiaSmiSeconds, &status);
        if (status == nvidiaSmiNotSupported)
            return undo(lock.bus
                        + ": its GPU cannot lock its graphics clock (NVIDIA locks "
                          "graphics clocks from Volta on)");
        if (!why.empty())
            return undo(lock.bus + ": " + why);
        done.nvidia.push_back({lock.bus, lock.graphicsMhz, 0});
        if (lock.memoryMhz) {
            const std::string memory = std::to_string(lock.memoryMhz);
            why = nvidiaSmi(machine, lock.bus, {"-lmc", memory + "," + memory}, nvidiaSmiSeconds,
                            &status);
            if (status == nvidiaSmiNotSupported)
                say("memory clock not locked " + lock.bus + ": its GPU does not support it");
            else if (!why.empty())
                return undo(lock.bus + " memory clock: " + why);
            else
                done.nvidia.back().memoryMhz = lock.memoryMhz;
        }
        const unsigned memory = done.nvidia.back().memoryMhz;
        say("locked " + lock.bus + " " + mhz + (memory ? "," + std::to_string(memory) : ""));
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
    const bool all = restore(machine, done);
    if (all && folder)
        folder->remove();
    say(all ? "done" : "error: not everything was given back: the journal is kept");
    return all ? 0 : 1;
}

int restoreJournal(const Machine& machine)
{
    JournalFolder folder(machine, false);
    if (folder.missing()) {
        say("no journal");
        return 0;
    }
    if (!folder.usable())
        return fail(folder.error());
    if (!folder.lock(true)) {
        say("held by a running holder" + holderNamed(folder));
        return 3;
    }
    Journal left;
    std::string text;
    if (folder.read(left, text) == JournalFolder::Found::None) {
        say("no journal");
        return 0;
    }
    if (!giveBackLeft(folder))
        return 1;
    say("done");
    return 0;
}

int status(const Machine& machine)
{
    JournalFolder folder(machine, false);
    if (folder.missing()) {
        say("journal none");
        return 0;
    }
    if (!folder.usable())
        return fail(folder.error());
    const bool running = !folder.lock(false);
    Journal journal;
    std::string text;
    switch (folder.read(journal, text)) {
    case JournalFolder::Found::None:
        say("journal none");
        return 0;
    case JournalFolder::Found::Unreadable:
        say("journal unreadable " + folder.journalPath());
        return 0;
    case JournalFolder::Found::Journal:
        break;
    }
    say("journal " + folder.journalPath());
    say("holder " + std::to_string(journal.pid) + (running ? " running" : " gone"));
    say(std::string("boot ") + (journal.bootId == bootId() ? "this" : "another"));
    for (const FileChange& change : journal.files) {
        std::string now;
        if (!readValue(machine, change.path, now) || !allowedValue(now))
            now = "-";
        say("file " + change.path + " " + change.old + " " + change.value + " " + now);
    }
    for (const NvidiaLock& lock : journal.nvidia)
        say("nvidia " + lock.bus + " " + std::to_string(lock.graphicsMhz) + " "
            + std::to_string(lock.memoryMhz));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    Request request;
    const std::string why = mode == "hold" || mode == "restore" || mode == "status"
                                ? parse(argc, argv, 2, request)
                                : "give hold, restore or status";
    if (!why.empty())
        return fail(why);
    if (mode != "hold") {
        if (!request.contexts.empty() || !request.wakes.empty() || !request.writes.empty()
            || !request.locks.empty())
            return fail(mode + " takes no options");
        return mode == "restore" ? restoreJournal(request.machine) : status(request.machine);
    }
    return hold(request);
}
