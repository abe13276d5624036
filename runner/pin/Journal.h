#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Machine.h"

// What a holder changed, written before it changes anything, so that
// whoever finds it after the holder is gone can give the machine back:
// /run/fillrate/pin.json, a line a fact, in the words the holder speaks:
//
//   fillrate-pin journal 1
//   boot 6a1c0b6e-0d9b-4b6e-9d57-1f4a8f0c2e11
//   pid 1234
//   file sys/class/drm/card0/gt_max_freq_mhz 1300 900
//   nvidia 0000:01:00.0 1980 0
//   end
//
// Paths are relative to the root; a memory clock of 0 was not locked. A
// text that is not exactly this, every path and value one a holder may
// write, is no journal.
struct FileChange {
    std::string path;
    std::string old;
    std::string value;
};

struct NvidiaLock {
    std::string bus;
    unsigned graphicsMhz = 0;
    unsigned memoryMhz = 0;
};

struct Journal {
    std::string bootId;
    long pid = 0;
    std::vector<FileChange> files;
    std::vector<NvidiaLock> nvidia;
};

std::string journalText(const Journal& journal);
std::optional<Journal> parseJournal(const std::string& text);

// This boot's id, from the kernel.
std::string bootId();

// The journal's folder, run/fillrate below the machine's root, opened once
// and used only through that handle: a real folder (no link) of root's or
// this user's, which nobody else may write in. A holder that changes files
// makes it (mode 0755: anyone may read what is pinned) and holds its lock
// for as long as it lives, which is how the others know it lives.
class JournalFolder {
public:
    static constexpr const char* name = "run/fillrate";
    static constexpr const char* journalName = "pin.json";

    JournalFolder(const Machine& machine, bool create);
    ~JournalFolder();
    JournalFolder(const JournalFolder&) = delete;
    JournalFolder& operator=(const JournalFolder&) = delete;

    // Whether it is there and may be trusted; `error` says why not.
    bool usable() const { return fd_ >= 0; }
    bool missing() const { return missing_; }
    const std::string& error() const { return error_; }
    const Machine& machine() const { return machine_; }
    std::string journalPath() const;

    // The lock: exclusive for a holder or a restore (waiting a moment for a
    // status that looks), shared for a look. False when another has it.
    bool lock(bool exclusive);

    enum class Found { None, Journal, Unreadable };
    // The journal there, and its text as it stands.
    Found read(Journal& journal, std::string& text) const;
    // Written whole or not at all: an empty string, or why not.
    std::string write(const Journal& journal) const;
    void remove() const;
    // An unreadable journal renamed out of the way: its new path, or "".
    std::string moveAside() const;

private:
    Machine machine_;
    int fd_ = -1;
    int lock_ = -1;
    bool missing_ = false;
    std::string error_;
};
