// The clocks' holder: its amdgpu requests as the kernel's uapi header lays
// them out, its journal read back as written and refused when it is not
// one, the files it may change and how it reaches them (never through a
// link out of /sys, never a file that is not the clock file named), its
// journal's folder, lock and temporary file, and nvidia-smi's limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Changes.h"
#include "Journal.h"
#include "Scratch.h"
#include "StablePstate.h"

namespace {

int shell(const std::string& command)
{
    return std::system(command.c_str());
}

// The words of a request as the kernel reads them: op, flags, ctx_id, priority.
std::array<unsigned, 4> words(const union drm_amdgpu_ctx& request)
{
    std::array<unsigned, 4> found{};
    std::memcpy(found.data(), &request, sizeof found);
    return found;
}

TEST(StablePstateRequests, AreTheKernelsContextIoctl)
{
    // include/uapi/drm/amdgpu_drm.h: DRM_IOWR(DRM_COMMAND_BASE + 0x02,
    // union drm_amdgpu_ctx), a 16-byte union; ops 1 alloc, 2 free, 5 get
    // and 6 set the stable pstate; flags 1 standard, 4 peak.
    EXPECT_EQ(sizeof(union drm_amdgpu_ctx), 16u);
    EXPECT_EQ(static_cast<unsigned long>(DRM_IOCTL_AMDGPU_CTX), 0xc0106442ul);
    EXPECT_EQ(words(allocateContextRequest()), (std::array<unsigned, 4>{1, 0, 0, 0}));
    EXPECT_EQ(words(setStablePstateRequest(7, StableLevel::Standard)),
              (std::array<unsigned, 4>{6, 1, 7, 0}));
    EXPECT_EQ(words(setStablePstateRequest(7, StableLevel::Peak)),
              (std::array<unsigned, 4>{6, 4, 7, 0}));
    EXPECT_EQ(words(getStablePstateRequest(9)), (std::array<unsigned, 4>{5, 0, 9, 0}));
    EXPECT_STREQ(levelName(4), "peak");
    EXPECT_STREQ(levelName(0), "none");
}

const Journal written{
    "6a1c0b6e-0d9b",
    4321,
    {{"sys/class/drm/card0/gt_min_freq_mhz", "300", "900"},
     {"sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "schedutil", "performance"}},
    {{"0000:01:00.0", 1710, 9501}}};

TEST(Journal, ReadsBackWhatItWrote)
{
    const auto read = parseJournal(journalText(written));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bootId, written.bootId);
    EXPECT_EQ(read->pid, 4321);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1].old, "schedutil");
    EXPECT_EQ(read->files[1].value, "performance");
    ASSERT_EQ(read->nvidia.size(), 1u);
    EXPECT_EQ(read->nvidia[0].memoryMhz, 9501u);
}

TEST(Journal, IsNoneUnlessEveryLineIsOneAHolderWrites)
{
    const std::string text = journalText(written);
    const std::string head = "fillrate-pin journal 1\nboot 6a1c\npid 7\n";
    for (const std::string& broken : std::vector<std::string>{
             "",
             text.substr(0, text.size() - 4),                                // cut short: no end
             text + "file sys/class/drm/card0/gt_min_freq_mhz 1 2\n",        // after its end
             head + "pid 8\nend\n",                                          // twice
             "fillrate-pin journal 1\npid 7\nend\n",                         // no boot
             head.substr(0, head.find("pid")) + "pid 1099511627776\nend\n",  // 2^40
             head.substr(0, head.find("pid")) + "pid -1\nend\n",
             head + "file etc/shadow x y\nend\n",
             head + "file sys/class/drm/card0/../../../etc/shadow 1 2\nend\n",
             head + "file sys/class/drm/card0/gt_min_freq_mhz 300 $(reboot)\nend\n",
             head + "nvidia -rgc 1 0\nend\n",
             head + "nvidia 0000:01:00.0 0 0\nend\n",
             "{\"boot_id\": \"x\", \"pid\": 1, \"files\": [], \"nvidia\": []}\n",
         })
        EXPECT_FALSE(parseJournal(broken)) << broken;
}

TEST(Changes, OnlyClockAndGovernorFilesToShortValues)
{
    for (const char* path :
         {"sys/class/drm/card1/device/power_dpm_force_performance_level",
          "sys/class/drm/card0/gt_max_freq_mhz", "sys/class/drm/card0/gt/gt1/rps_min_freq_mhz",
          "sys/class/drm/card0/device/tile0/gt1/freq0/min_freq",
          "sys/devices/system/cpu/cpu12/cpufreq/scaling_governor",
          "sys/devices/system/cpu/intel_pstate/no_turbo", "sys/devices/system/cpu/cpufreq/boost"})
        EXPECT_TRUE(allowedPath(path)) << path;
    for (const char* path :
         {"/sys/class/drm/card0/gt_max_freq_mhz", "sys/class/drm/card0/../../../etc/shadow",
          "etc/passwd", "sys/class/drm/card0/gt_max_freq_mhz/", "sys/class/drm/card0/uevent"})
        EXPECT_FALSE(allowedPath(path)) << path;
    EXPECT_TRUE(allowedValue("profile_standard"));
    for (const char* value :
         {"", "1 2", "a\nb", "$(reboot)", "0123456789012345678901234567890123456789x"})
        EXPECT_FALSE(allowedValue(value)) << value;
    EXPECT_TRUE(allowedBus("0000:01:00.0"));
    EXPECT_FALSE(allowedBus("-rgc"));
}

// A fresh tree standing for a machine's /, with a governor file and a
// secret beside it, outside its /sys.
class Tree : public testing::Test {
protected:
    static constexpr const char* governor = "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";

    void SetUp() override
    {
        root = scratchPath("root");
        machine.root = root;
        ASSERT_EQ(shell("rm -rf '" + root + "' && mkdir -p '" + root
                        + "/sys/devices/system/cpu/cpu0/cpufreq' '" + root + "/etc'"),
                  0);
        writeFile(machine.path(governor), "schedutil\n");
        writeFile(machine.path("etc/secret"), "s3cretTOKEN123\n");
    }

    std::string text(const std::string& relative) const
    {
        std::ifstream in(machine.path(relative));
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The governor's name made a link to `target`.
    void link(const std::string& target) const
    {
        unlink(machine.path(governor).c_str());
        ASSERT_EQ(symlink(target.c_str(), machine.path(governor).c_str()), 0);
    }

    std::string root;
    Machine machine{"", false};
};

TEST_F(Tree, AClockFileIsReadAndReplaced)
{
    std::string value;
    ASSERT_TRUE(readValue(machine, governor, value));
    EXPECT_EQ(value, "schedutil");
    EXPECT_EQ(writeValue(machine, governor, "performance"), "");
    EXPECT_EQ(text(governor), "performance\n");
}

TEST_F(Tree, NothingOutsideSysIsReadWrittenOrTruncated)
{
    for (const std::string& target :
         {root + "/etc/secret", std::string("../../../../../etc/secret")}) {
        link(target);
        std::string value;
        EXPECT_FALSE(readValue(machine, governor, value)) << target;
        EXPECT_NE(writeValue(machine, governor, "performance"), "") << target;
        EXPECT_EQ(text("etc/secret"), "s3cretTOKEN123\n") << target;
    }
    // A link that stays below /sys, as sysfs's own do, is followed.
    writeFile(machine.path("sys/devices/system/cpu/real_governor"), "ondemand\n");
    link("../../real_governor");
    std::string value;
    EXPECT_TRUE(readValue(machine, governor, value));
    EXPECT_EQ(value, "ondemand");
}

TEST_F(Tree, WhatIsNotARegularFileIsRefusedWithoutWaiting)
{
    unlink(machine.path(governor).c_str());
    ASSERT_EQ(mkfifo(machine.path(governor).c_str(), 0600), 0);
    std::string value;
    EXPECT_FALSE(readValue(machine, governor, value));
    EXPECT_NE(writeValue(machine, governor, "performance"), "");
}

TEST_F(Tree, TheInstalledHoldersFilesMustBeSysfss)
{
    // The same tree taken for a real machine's: its files are no sysfs.
    machine = Machine{root, true};
    std::string value;
    EXPECT_FALSE(readValue(machine, governor, value));
    EXPECT_EQ(writeValue(machine, governor, "performance"), "not a file of the machine's /sys");
    EXPECT_EQ(text(governor), "schedutil\n");
}

TEST_F(Tree, TheJournalFolderIsMadeForItsOwnerAlone)
{
    {
        JournalFolder folder(machine, true);
        ASSERT_TRUE(folder.usable()) << folder.error();
        struct stat made {};
        ASSERT_EQ(stat(machine.path("run/fillrate").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0755u);
        EXPECT_EQ(folder.write(written), "");
        Journal read;
        std::string text;
        EXPECT_EQ(folder.read(read, text), JournalFolder::Found::Journal);
        EXPECT_EQ(read.pid, written.pid);
    }
    // Anyone may write in it: refused as it stands.
    chmod(machine.path("run/fillrate").c_str(), 0777);
    JournalFolder open(machine, true);
    EXPECT_FALSE(open.usable());
    EXPECT_EQ(open.error(),
              machine.path("run/fillrate") + " is not a folder of root's alone: remove it");
    // A link in its place, to a folder of the caller's choosing.
    ASSERT_EQ(shell("rm -rf '" + machine.path("run/fillrate") + "' && mkdir -p '" + root
                    + "/elsewhere' && ln -s ../elsewhere '" + machine.path("run/fillrate") + "'"),
              0);
    EXPECT_FALSE(JournalFolder(machine, true).usable());
}

TEST_F(Tree, TheJournalsTemporaryFileFollowsNoLink)
{
    JournalFolder folder(machine, true);
    ASSERT_TRUE(folder.usable());
    ASSERT_EQ(
        symlink((root + "/etc/secret").c_str(), machine.path("run/fillrate/pin.json.new").c_str()),
        0);
    EXPECT_EQ(folder.write(written), "");
    EXPECT_EQ(text("etc/secret"), "s3cretTOKEN123\n");
    struct stat journal {};
    ASSERT_EQ(lstat(machine.path("run/fillrate/pin.json").c_str(), &journal), 0);
    EXPECT_TRUE(S_ISREG(journal.st_mode));
}

TEST_F(Tree, AJournalThatCannotBeReadIsSaidSoWithoutWaiting)
{
    JournalFolder folder(machine, true);
    ASSERT_TRUE(folder.usable());
    Journal read;
    std::string held;
    EXPECT_EQ(folder.read(read, held), JournalFolder::Found::None);
    for (const char* kind : {"fifo", "link", "text"}) {
        const std::string journal = machine.path("run/fillrate/pin.json");
        unlink(journal.c_str());
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
        else if (std::string(kind) == "link")
            ASSERT_EQ(symlink((root + "/etc/secret").c_str(), journal.c_str()), 0);
        else
            writeFile(journal, "{\"boot_id\": \"x\"}\n");
        EXPECT_EQ(folder.read(read, held), JournalFolder::Found::Unreadable) << kind;
        EXPECT_EQ(held.find("s3cret"), std::string::npos) << kind;
    }
    const std::string aside = folder.moveAside();
    EXPECT_EQ(aside.rfind(machine.path("run/fillrate/pin.json.unreadable-"), 0), 0u) << aside;
    EXPECT_EQ(folder.read(read, held), JournalFolder::Found::None);
}

TEST_F(Tree, OneHolderAtATime)
{
    JournalFolder first(machine, true), second(machine, true), look(machine, false);
    ASSERT_TRUE(first.lock(true));
    EXPECT_FALSE(second.lock(true));
    EXPECT_FALSE(look.lock(false));
}

TEST_F(Tree, NvidiaSmiIsTheMachinesOwnWithANewProcesssSignalsAndATimeLimit)
{
    ASSERT_EQ(shell("mkdir -p '" + root + "/usr/bin'"), 0);
    const std::string smi = machine.path("usr/bin/nvidia-smi");
    EXPECT_EQ(nvidiaSmi(machine, "0000:01:00.0", {"-rgc"}),
              "nvidia-smi could not be run (" + smi + ")");
    // It writes down its arguments, what it found blocked and ignored,
    // and PATH; then, asked to, it hangs.
    writeFile(smi, "#!/bin/sh\necho \"$@\" >\"$0.args\"\n"
                   "grep -E '^Sig(Blk|Ign)' /proc/self/status >\"$0.signals\"\n"
                   "echo \"$PATH\" >\"$0.path\"\n"
                   "[ \"$3\" = -hang ] && sleep 600\nexit 0\n");
    chmod(smi.c_str(), 0755);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGHUP, SIG_IGN);
    EXPECT_EQ(nvidiaSmi(machine, "0000:01:00.0", {"-lgc", "1710,1710"}), "");
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(text("usr/bin/nvidia-smi.args"), "-i 0000:01:00.0 -lgc 1710,1710\n");
    EXPECT_EQ(text("usr/bin/nvidia-smi.signals"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(text("usr/bin/nvidia-smi.path"), "/usr/sbin:/usr/bin:/sbin:/bin\n");
    EXPECT_EQ(nvidiaSmi(machine, "0000:01:00.0", {"-hang"}, 1),
              "nvidia-smi gave no answer within 1 s");
    EXPECT_EQ(nvidiaSmi(machine, "-rgc", {}), "not a PCI bus id");
}

}  // namespace
