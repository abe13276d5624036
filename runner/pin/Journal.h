#pragma once

#include <optional>
#include <string>
#include <vector>

// What a holder changed, written before it changes anything, so that
// whoever finds it after the holder is gone can give the machine back:
// /run/fillrate/pin.json below the machine's root.
//
//   {"boot_id": "...", "pid": 1234,
//    "files": [{"path": "sys/class/drm/card0/gt_max_freq_mhz", "old": "1300", "new": "900"}],
//    "nvidia": [{"bus": "0000:01:00.0", "graphics_mhz": 1980, "memory_mhz": 0}]}
//
// Paths are relative to the root; a memory clock of 0 was not locked.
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

// The journal a text holds, or nothing where it is not one.
std::optional<Journal> parseJournal(const std::string& text);
