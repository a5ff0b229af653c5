// The guest's synchronous file calls: descriptors and nodes, the calls against a host folder
// checked with coreutils, the module tables against their table text, and save states.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "IoTestSupport.h"
#include "Core/System.h"
#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

namespace {

using fs_test::ReadHostFile;
using fs_test::Shell;
using fs_test::Trim;
using fs_test::WriteHostFile;
using io_test::IoTest;
using io_test::PutText;
using io_test::Steps;

// Runs guest file calls on the emulated kernel and compares return codes, guest memory, emulated
// time and the host folder with what is expected. A test queues host lambdas in Steps(); each STEP
// syscall runs the next one and the guest loop then records $v0, so with a single guest thread
// Results()[i] belongs to step i. The steps of a test share one card folder, one descriptor table
// and the buffers at kData, so a descriptor such as 4 or 5 in a later step relies on the opens
// before it. Guest memory is checked after the run, when it holds the last write to each address.
constexpr uint32_t kData = 0x08A00000;
// A 32-byte buffer here runs 16 bytes past the end of the scratchpad.
constexpr uint32_t kStraddling = 0x00013FF0;

std::string Quote(const std::string &s) {
    return test_support::ShellQuote(s);
}

// The tables

TEST_F(IoTest, TheTablesMatchTheirTableText) {
    // The script and its table text are found from the path of this source file: everything before
    // the last "/core/" is the tests folder, so "/x/tests/core/IoFileTest.cpp" gives "/x/tests".
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind("/core/"));
    int status = -1;
    const std::string listing = test_support::RunShell(
        "python3 " + Quote(tests + "/core/oracles/io_tables.py") + " " + Quote(tests + "/data/kernel/io_tables.txt"),
        &status);
    ASSERT_EQ(status, 0) << listing;
    std::istringstream lines(listing);
    std::string module, nid, name, ret, args;
    int row = 0;
    std::map<std::string, int> counts;
    // Extraction stops at the first line that does not give six fields with a number in second
    // place. Rows lost that way show up below, where the count per module no longer equals
    // numFunctions.
    while (lines >> module >> row >> nid >> name >> ret >> args) {
        SCOPED_TRACE(module + " " + name);
        const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(module.c_str()));
        ASSERT_NE(record, nullptr);
        // Guards the index below: a row number beyond the registered table ends the test instead
        // of reading past funcTable.
        ASSERT_LT(row, record->numFunctions);
        const HLETableEntry &entry = record->funcTable[row];
        EXPECT_EQ(entry.nid, std::stoul(nid, nullptr, 16));
        EXPECT_STREQ(entry.name, name.c_str());
        // Only the first character of the return column is compared, since retmask is a single
        // char. A "?" there marks a row that must have no function, and any other value one that
        // must have a function.
        EXPECT_EQ(entry.retmask, ret[0]);
        EXPECT_STREQ(entry.argmask, args == "-" ? "" : args.c_str());
        EXPECT_EQ(entry.func == nullptr, ret == "?");
        EXPECT_EQ(entry.flags, 0u);
        EXPECT_EQ(entry.stackBytesToClear, 0u);
        counts[module]++;
    }
    for (const auto &[table, count] : counts)
        EXPECT_EQ(GetModuleRecord(FindModuleIndex(table.c_str()))->numFunctions, count) << table;
    // The loop above checks only modules that appeared in the listing, so an empty listing would
    // pass it. This count makes a module whose rows are absent altogether fail too.
    EXPECT_EQ(counts.size(), 4u);
}

// A real guest program: every call through its syscall word, the host side checked with coreutils.

TEST_F(IoTest, AGuestProgramWritesSeeksReadsStatsRenamesListsAndRemoves) {
    // Since 7 and 26 share no factor, the text runs through all 26 letters before it repeats, and
    // a read from a position slightly off gives different letters. Being letters only, it also
    // passes unchanged through printf in the shell.
    std::string pattern;
    for (int i = 0; i < 600; i++)
        pattern += static_cast<char>('A' + (i * 7) % 26);
    std::vector<std::string> hostListing;
    std::string hostSha, hostSize, hostMode;
    // The checks the guest program pauses for.
    Steps() = {
        [&]() -> int64_t {
            // Taken at the first STEP, after the guest has closed the file and before it renames
            // it: later the file no longer exists under this name, and at the end it is gone.
            hostSha = Trim(Shell("sha256sum " + Quote(Host("sub/notes.txt")) + " | cut -d' ' -f1"));
            hostSize = Trim(Shell("stat -c %s " + Quote(Host("sub/notes.txt"))));
            hostMode = Trim(Shell("stat -c %a " + Quote(Host("sub/notes.txt"))));
            return 0;
        },
        [&]() -> int64_t {
            // Runs at the second STEP, between Dopen and the first Dread, when the rename is done
            // and the folder holds moved.txt. The names are split at white space, which works
            // because none of them contains any.
            std::istringstream ls(Shell("ls -a " + Quote(Host("sub"))));
            for (std::string name; ls >> name;)
                hostListing.push_back(name);
            return 0;
        },
    };
    // Each IO call is followed by SYS(record), but the two STEP calls are not, so the host checks
    // leave no entry in the results. In the Dread loop $s2 advances by 352 bytes per call, the
    // size of one listing record, and the space for four records covers three names and the final
    // call that returns 0.
    const std::string source = R"(
main:
    la $a0, dir
    li $a1, 0777
    IO(sceIoMkdir)
    move $a0, $v0
    SYS(record)
    la $a0, path
    li $a1, 0x0603
    li $a2, 0777
    IO(sceIoOpen)
    move $s0, $v0
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, payload
    li $a2, 600
    IO(sceIoWrite)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    li $a1, 7
    li $a2, 0
    IO(sceIoLseek32)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    la $a1, readback
    li $a2, 5
    IO(sceIoRead)
    move $a0, $v0
    SYS(record)
    move $a0, $s0
    IO(sceIoClose)
    move $a0, $v0
    SYS(record)
    STEP
    la $a0, path
    la $a1, stat
    IO(sceIoGetstat)
    move $a0, $v0
    SYS(record)
    la $a0, othercase
    la $a1, moved
    IO(sceIoRename)
    move $a0, $v0
    SYS(record)
    la $a0, dir
    IO(sceIoRmdir)
    move $a0, $v0
    SYS(record)
    la $a0, dir
    IO(sceIoDopen)
    move $s1, $v0
    move $a0, $v0
    SYS(record)
    STEP
    la $s2, entries
1:  move $a0, $s1
    move $a1, $s2
    IO(sceIoDread)
    move $s3, $v0
    move $a0, $v0
    SYS(record)
    bgtz $s3, 1b
    addiu $s2, $s2, 352
    move $a0, $s1
    IO(sceIoDclose)
    move $a0, $v0
    SYS(record)
    la $a0, moved
    IO(sceIoRemove)
    move $a0, $v0
    SYS(record)
    la $a0, dir
    IO(sceIoRmdir)
    move $a0, $v0
    SYS(record)
    SYS(done)
2:  b 2b
    nop
path:   .asciiz "ms0:/sub/notes.txt"
othercase: .asciiz "fatms0:/SUB/NOTES.TXT"
dir:    .asciiz "ms0:/sub"
moved:  .asciiz "ms0:/sub/moved.txt"
    .align 2
readback: .space 16
stat:     .space 88
payload:  .space 600
entries:  .space 352 * 4
)";
    ASSERT_TRUE(Load(io_test::WithIoSyscalls(source)));
    // The symbol has an address only once the program is loaded, and the text must be in place
    // before the guest starts, so the copy sits between Load and StartRoot.
    memcpy(GetPointer(Symbol("payload")), pattern.data(), pattern.size());
    StartRoot("main");
    ASSERT_TRUE(Run());

    const std::vector<uint32_t> r = Results();
    // Ten single calls from mkdir to Dopen, four Dread calls and then Dclose, Remove and Rmdir
    // make 17. The fixed indexes below hold only with exactly this count.
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], 0u);    // mkdir
    EXPECT_EQ(r[1], 4u);    // the first descriptor
    EXPECT_EQ(r[2], 600u);  // written
    EXPECT_EQ(r[3], 7u);    // position
    EXPECT_EQ(r[4], 5u);    // read
    EXPECT_EQ(r[5], 0u);    // closed
    // Position 7 and length 5 give letters 7 to 11 of the pattern: 7 * 7 % 26 = 23 is 'X', and the
    // next four are "ELSZ".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GetPointer(Symbol("readback"))), 5), pattern.substr(7, 5));
    // What the host holds is exactly what the guest wrote.
    EXPECT_EQ(hostSize, "600");
    EXPECT_EQ(hostSha, Trim(Shell("printf '%s' " + Quote(pattern) + " | sha256sum | cut -d' ' -f1")));

    // The status record against the host's own view of the file.
    EXPECT_EQ(r[6], 0u);
    // The record is 88 bytes long: the mode at 0, the attribute at 4, the 64-bit size at 8, and
    // the last word at 84.
    const uint32_t stat = Symbol("stat");
    EXPECT_EQ(ReadGuestU32(stat) & 0xF000, 0x2000u);
    // Access bits say only whether the host lets the owner write: 0666, else 0444.
    EXPECT_EQ(ReadGuestU32(stat) & 0777, (std::strtoul(hostMode.c_str(), nullptr, 8) & 0200) ? 0666u : 0444u);
    EXPECT_EQ(ReadGuestU32(stat + 4), 0x20u);
    EXPECT_EQ(ReadGuestU64(stat + 8), 600u);
    EXPECT_EQ(ReadGuestU32(stat + 68), 0xFEFEFEFEu);
    EXPECT_EQ(ReadGuestU32(stat + 84), 0xFEFEFEFEu);

    EXPECT_EQ(r[7], 0u);  // renamed, found through the other prefix and the other case
    // The rename has moved the file within the same folder, so the folder still holds moved.txt
    // when this first Rmdir runs. The second one, after Remove, succeeds.
    EXPECT_EQ(r[8], static_cast<uint32_t>(FS_ERROR_NOT_EMPTY));  // rmdir of a folder that holds a file
    EXPECT_GE(r[9], 0x110u);                                     // listing uid

    // The listing is the host's "ls -a", "." and ".." included; the loop ends on 0.
    std::vector<std::string> guestListing;
    // Results 10 to 12 are 1, one for each name, and result 13 is 0 and stops the loop. Record n
    // starts at entries + 352 * n, and its name follows the 88-byte status record.
    for (size_t i = 10; i < r.size() && r[i] == 1; i++)
        guestListing.push_back(
            reinterpret_cast<const char *>(GetPointer(Symbol("entries") + 352 * static_cast<uint32_t>(i - 10) + 88)));
    // Neither side promises an order for the names here, so both lists are sorted before they are
    // compared.
    std::sort(guestListing.begin(), guestListing.end());
    std::sort(hostListing.begin(), hostListing.end());
    EXPECT_EQ(guestListing, hostListing);
    EXPECT_EQ(hostListing, (std::vector<std::string>{".", "..", "moved.txt"}));
    EXPECT_EQ(r[13], 0u);  // no more entries
    EXPECT_EQ(r[14], 0u);  // dclose
    EXPECT_EQ(r[15], 0u);  // removed
    EXPECT_EQ(r[16], 0u);  // and the empty folder too
    EXPECT_EQ(Shell("ls -a " + Quote(Host(""))), ".\n..\n");
}

// Descriptors

TEST_F(IoTest, DescriptorsAreTakenLowestFirstAndRunOutAtSixtyFour) {
    WriteHostFile(Host("f"), "x");
    // The step that fills the table returns the count of live objects, so the code of the refused
    // open leaves the guest loop through this host variable instead.
    int32_t lastError = 0;
    Steps() = {
        [] { return sceIoOpen("ms0:/f", 1, 0); },
        [] { return sceIoOpen("ms0:/f", 1, 0); },
        [] { return sceIoClose(4); },
        [] { return sceIoOpen("ms0:/f", 1, 0); },
        [&]() -> int64_t {
            // Fill 6..63, then one more.
            for (int i = 6; i < kIoMaxFds; i++)
                if (sceIoOpen("ms0:/f", 1, 0) != i)
                    return -100 - i;
            // Descriptors 4 to 63 are all taken at this point, which makes 60 open files, so this
            // open finds no free slot.
            lastError = sceIoOpen("ms0:/f", 1, 0);
            return kernelObjects.CountLive();
        },
        [] { return sceIoClose(3); },
        [] { return sceIoClose(64); },
        [] { return sceIoClose(-1); },
        [] { return sceIoOpen("ms0:/missing", 1, 0); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0], 4u);
    EXPECT_EQ(r[1], 5u);
    EXPECT_EQ(r[2], 0u);
    EXPECT_EQ(r[3], 4u);  // 4 is free again while 5 stays open
    // The refused open must leave nothing behind. The shell counts the links of this process that
    // point to the file, and a file left open by the refused call would make it 61 instead of 60.
    EXPECT_EQ(static_cast<uint32_t>(lastError), kIoErrorTooManyFiles);
    // The node of the refused open is gone (threads + 60 nodes), and its file is closed.
    EXPECT_EQ(Shell("ls -l /proc/" + std::to_string(getpid()) + "/fd | grep -c " + Quote(Host("f"))), "60\n");
    // Descriptor 3 is a standard one, 64 is one past the last slot and -1 lies below the first.
    // All three are refused as bad descriptors.
    for (size_t i : {5, 6, 7})
        EXPECT_EQ(r[i], kIoErrorBadFile) << i;
    EXPECT_EQ(r[8], kIoErrorFileNotFound);
    // A good open costs 100 us, a missing file 10000 us, a refused close none beyond the call.
    EXPECT_GE(UsBefore(1), 100);
    // The second open is measured because UsBefore(i) needs a record before record i. The 10 us of
    // room above the 100 covers the guest loop and the calls themselves.
    EXPECT_LT(UsBefore(1), 110);
    EXPECT_GE(UsBefore(8), 10000);
    EXPECT_LT(UsBefore(8), 10010);
}

// The access bits add up from the flags: the low two bits stay as they are, 0x0100 adds 4 and
// 0x0600 adds 0x18. So 0x0103 gives 3 + 4 = 7 and 0x0601 gives 1 + 0x18 = 0x19, while 0x0800 and
// 0x10000 add nothing.
TEST_F(IoTest, OpenFlagsGiveAccessBits) {
    EXPECT_EQ(__IoAccessBits(0x0601), 0x19u);
    EXPECT_EQ(__IoAccessBits(0x0103), 0x07u);
    EXPECT_EQ(__IoAccessBits(0x0800 | 0x10000 | 0x0001), 0x01u);
}

TEST_F(IoTest, ReadsAndWritesRefuseWrongAccessBadBuffersAndTheStandardDescriptorsAsStated) {
    WriteHostFile(Host("r.bin"), std::string(64, 'r'));
    const uint32_t before = 0xAB;
    // Only the first 16 bytes at this address exist, so only they are filled. They show later
    // whether a refused 32-byte read copied the part that would have fitted.
    FillGuestMemory(kStraddling, static_cast<uint8_t>(before), 16);
    Steps() = {
        [] { return sceIoOpen("ms0:/r.bin", 1, 0); },       // 0: read only
        [] { return sceIoWrite(4, kData, 4); },             // 1: not opened for writing
        [] { return sceIoRead(4, 0, 0); },                  // 2: nothing asked, nothing done
        [] { return sceIoRead(4, 0, 16); },                 // 3: address 0
        [] { return sceIoRead(4, kStraddling, 32); },       // 4: the buffer leaves main RAM
        [] { return sceIoRead(4, kData, -1); },             // 5: negative size
        [] { return sceIoLseek32(4, 0, 1); },               // 6: nothing was read so far
        [] { return sceIoRead(3, kData, 16); },             // 7: standard input
        [] { return sceIoRead(1, kData, 16); },             // 8: standard output is not readable
        [] {                                                // 9: text on standard output
            // PutText also stores the closing zero, but the write asks for the 6 bytes of text
            // only.
            PutText(kData, "hello\n");
            return sceIoWrite(1, kData, 6);
        },
        [] { return sceIoOpen("ms0:/w.bin", 0x0602, 0); },  // 10: write only
        [] { return sceIoRead(5, kData, 4); },              // 11: not opened for reading
        [] { return sceIoWrite(5, kStraddling, 32); },      // 12: the buffer leaves main RAM
        [] { return sceIoLseek(4, 0, 3); },                 // 13: bad whence
        [] { return sceIoLseek(4, -1, 0); },                // 14: before the start
        [] { return sceIoLseek32(4, static_cast<int32_t>(0x80000000), 0); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[1], kIoErrorBadFile);
    // A size of 0 is answered before the address is looked at: address 0 with size 0 gives 0, and
    // the same address with size 16 fails in the next step.
    EXPECT_EQ(r[2], 0u);
    EXPECT_EQ(r[3], 0xFFFFFFFFu);
    EXPECT_EQ(r[4], 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU8(kStraddling), before);  // nothing read into the part inside RAM
    // A negative size has its own code and is not treated like a buffer that leaves memory, which
    // gives 0xFFFFFFFF.
    EXPECT_EQ(r[5], kIoErrorBadAddress);
    EXPECT_EQ(r[6], 0u);  // the refused reads did not move the position
    EXPECT_EQ(r[7], 0u);
    EXPECT_EQ(r[8], kIoErrorBadFile);
    EXPECT_EQ(r[9], 6u);
    EXPECT_TRUE(log_->Contains("stdout: hello\n")) << "the line feed is not repeated";
    // Step 10 opened w.bin as descriptor 5, because 4 is still held by r.bin. Flags 0x0602 lack
    // the read bit, so the read is refused whatever the buffer.
    EXPECT_EQ(r[11], kIoErrorBadFile);
    EXPECT_EQ(r[12], 0xFFFFFFFFu);
    EXPECT_EQ(Trim(Shell("stat -c %s " + Quote(Host("w.bin")))), "0");  // nothing written
    EXPECT_EQ(r[13], kIoErrorBadWhence);
    EXPECT_LT(UsBefore(13), 5);  // refused at once
    EXPECT_EQ(r[14], 0xFFFFFFFFu);
    EXPECT_GE(UsBefore(14), 100);  // a position before the start comes back deferred like a position
    // The 32-bit offset is sign-extended: 0x80000000 means -2147483648, a position before the
    // start, and not one 2 GB into the file.
    EXPECT_EQ(r[15], 0xFFFFFFFFu);
}

TEST_F(IoTest, ReadTimeFollowsTheSizeAndALargeReadMatchesTheHostFile) {
    // Random bytes make a skipped, repeated or misplaced block visible in the comparison. The echo
    // after "&&" appears only when head has succeeded, so the test does not go on with a missing
    // file.
    ASSERT_EQ(Shell("head -c 1048576 /dev/urandom > " + Quote(Host("big.bin")) + " && echo ok"), "ok\n");
    Steps() = {
        [] { return sceIoOpen("ms0:/big.bin", 1, 0); },
        [] { return sceIoRead(4, kData, 1 << 20); },
        [] { return sceIoLseek32(4, 0, 0); },
        [] { return sceIoRead(4, kData, 10000); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1], 1u << 20);
    // The time is the size divided by 100, rounded down: 1048576 / 100 gives 10485 us and 10000 /
    // 100 gives 100 us. The upper bounds leave 10 us for the call and the loop.
    EXPECT_GE(UsBefore(1), 10485);
    EXPECT_LT(UsBefore(1), 10495);
    EXPECT_EQ(r[3], 10000u);
    EXPECT_GE(UsBefore(3), 100);
    EXPECT_LT(UsBefore(3), 110);
    const std::string copy = dir_ / "guest-copy.bin";
    // The last step has read the first 10000 bytes of the same file into the same buffer again
    // after seeking back to 0, so the buffer must still equal the whole file. The copy lies beside
    // the mounted folder, not in it.
    test_support::WriteFile(copy, std::string(reinterpret_cast<const char *>(GetPointer(kData)), 1 << 20));
    EXPECT_EQ(Shell("cmp " + Quote(copy) + " " + Quote(Host("big.bin")) + " && echo same"), "same\n");
}

// A full card gives a short count, never the whole size: a file-size limit stands in for it.
TEST_F(IoTest, AShortWriteIsReportedShort) {
    Steps() = {
        [] { return sceIoOpen("ms0:/full.bin", 0x0602, 0); },
        [] { return sceIoWrite(4, kData, 4096); },
    };
    ASSERT_TRUE(Load(io_test::WithIoSyscalls(io_test::kStepLoop)));
    // The child inherits a copy of any buffered output. Writing it out before the fork keeps the
    // same text from appearing twice.
    fflush(nullptr);
    // The lowered limit applies to a whole process and covers every file it writes, so the run
    // happens in a child and the test process keeps its own limit.
    const pid_t pid = fork();
    if (pid == 0) {
        // Writing past the limit raises SIGXFSZ, which would end the process by default. When it
        // is ignored, the write call returns instead and the short count can reach the guest.
        signal(SIGXFSZ, SIG_IGN);
        // With a limit of 1000 bytes, the host takes 1000 of the 4096 bytes asked for, and the
        // guest must see 1000.
        rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(10);
        StartRoot("main");
        if (!Run())
            _exit(11);
        const std::vector<uint32_t> r = Results();
        // The records live in the child's memory, so the verdict travels as the exit code: 10 for
        // the limit, 11 for the run, 12 for a wrong result. _exit leaves at once, without the
        // test's own cleanup, which belongs to the parent.
        _exit(r.size() == 2 && r[1] == 1000 ? 0 : 12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The file on disk is shared with the child, so the parent can check its size directly.
    EXPECT_EQ(Trim(Shell("stat -c %s " + Quote(Host("full.bin")))), "1000");
}

// None of these calls may change the host folder, and the steps mix the ways to fail: wrong kind
// of target, a folder in use, a missing source, a second device name and an unknown device.
TEST_F(IoTest, RemoveAndRmdirReportWhatTheyCouldNotDo) {
    ASSERT_EQ(Shell("mkdir -p " + Quote(Host("keep/inner")) + " && echo ok"), "ok\n");
    WriteHostFile(Host("keep/inner/file"), "data");
    Steps() = {
        [] { return sceIoRemove("ms0:/keep"); },        // a folder is not erased as a file
        [] { return sceIoRmdir("ms0:/keep"); },         // not empty
        [] { return sceIoRmdir("ms0:/nothing"); },
        [] { return sceIoRemove("ms0:/nothing"); },
        [] { return sceIoRename("ms0:/nothing", "ms0:/x"); },
        [] { return sceIoRename("ms0:/keep", "flash0:/keep"); },
        [] { return sceIoMkdir("nodev0:/keep", 0); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 7u);
    // Here and for the rename from ms0: to flash0: only a failure is asked for, not a particular
    // code.
    EXPECT_NE(r[0], 0u);
    EXPECT_EQ(r[1], static_cast<uint32_t>(FS_ERROR_NOT_EMPTY));
    EXPECT_EQ(r[2], kIoErrorFileNotFound);
    EXPECT_EQ(r[3], kIoErrorFileNotFound);
    EXPECT_EQ(r[4], kIoErrorFileNotFound);
    EXPECT_NE(r[5], 0u);
    // A folder on a device name that is not mounted is answered with "file exists", not with "not
    // found" as for the missing paths above.
    EXPECT_EQ(r[6], kIoErrorFileExists);
    // Everything is still there.
    EXPECT_EQ(ReadHostFile(Host("keep/inner/file")), "data");
}

TEST_F(IoTest, StatusAndListingRecordsAreWrittenOnlyWhenTheyFitInGuestMemory) {
    ASSERT_EQ(Shell("mkdir -p " + Quote(Host("d")) + " && touch -d '2016-03-07 13:05:09' " + Quote(Host("d/a")) +
                    " && echo ok"),
              "ok\n");
    // Marks the 16 bytes that exist at the straddling address, so that a record written in part
    // would be noticed.
    FillGuestMemory(kStraddling, 0xAB, 16);
    SceUID listing = 0;
    Steps() = {
        [] { return sceIoGetstat("ms0:/d", kData); },
        [] { return sceIoGetstat("ms0:/d/a", kData + 0x100); },
        [] { return sceIoGetstat("ms0:/d/a", kStraddling); },
        [] { return sceIoGetstat("ms0:/d/none", kData); },
        [&] { return listing = sceIoDopen("ms0:/d"); },
        [&] { return sceIoDread(listing, kStraddling); },
        [&] { return sceIoDread(listing, kData + 0x200); },
        [&] { return sceIoDread(listing, kData + 0x200); },
        [&] { return sceIoDread(listing, kData + 0x200); },
        [&] { return sceIoDread(listing, kData + 0x200); },
        [&] { return sceIoDclose(listing); },
        [&] { return sceIoDclose(listing); },
        [] { return sceIoDopen("ms0:/none"); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[0], 0u);
    // The type bits are 0x1000 for a folder, against 0x2000 for a file, and the attribute is 0x10
    // against 0x20. The failing call for ms0:/d/none was given the same address later, so these
    // checks also show that it left the record alone.
    EXPECT_EQ(ReadGuestU32(kData) & 0xF000, 0x1000u);
    EXPECT_EQ(ReadGuestU32(kData + 4), 0x10u);
    EXPECT_GE(UsBefore(1), 1000);
    EXPECT_EQ(r[1], 0u);
    // Modification time {2016, 3, 7, 13, 5, 9, 0} (local time, as touch took it).
    const uint32_t mtime = kData + 0x100 + 48;
    // The time starts 48 bytes into the record and takes 16 bytes: six 16-bit fields from year to
    // second, then a 32-bit fraction, which is 0 because touch was given whole seconds.
    EXPECT_EQ(ReadGuestU16(mtime), 2016);
    EXPECT_EQ(ReadGuestU16(mtime + 2), 3);
    EXPECT_EQ(ReadGuestU16(mtime + 4), 7);
    EXPECT_EQ(ReadGuestU16(mtime + 6), 13);
    EXPECT_EQ(ReadGuestU16(mtime + 8), 5);
    EXPECT_EQ(ReadGuestU16(mtime + 10), 9);
    EXPECT_EQ(ReadGuestU32(mtime + 12), 0u);
    EXPECT_EQ(r[2], 0xFFFFFFFFu);
    EXPECT_EQ(ReadGuestU8(kStraddling), 0xAB);
    EXPECT_EQ(r[3], kIoErrorFileNotFound);
    EXPECT_GE(r[4], 0x110u);
    // The folder gives three entries: ".", ".." and "a". Had the refused call used one up, the
    // third good call, r[8], would already return 0.
    EXPECT_EQ(r[5], kIoErrorBadAddress);  // refused, and the entry not used up
    EXPECT_EQ(r[6], 1u);
    EXPECT_GE(UsBefore(6), 1000);  // the first entry costs 1000 us
    EXPECT_EQ(r[7], 1u);
    EXPECT_LT(UsBefore(7), 5);
    EXPECT_EQ(r[8], 1u);
    EXPECT_EQ(r[9], 0u);
    // The same buffer held an entry name after the previous call, so the zero at offset 88 shows
    // that the final call, which returns 0, clears the name.
    EXPECT_EQ(ReadGuestU8(kData + 0x200 + 88), 0);
    EXPECT_EQ(r[10], 0u);
    // The first Dclose removed the listing, so its id is no longer known.
    EXPECT_EQ(r[11], kIoErrorBadFile);
    EXPECT_EQ(r[12], kIoErrorFileNotFound);
}

TEST_F(IoTest, FdListAlwaysNamesTheStandardDescriptorsAndCountsBeyondItsCapacity) {
    WriteHostFile(Host("f"), "x");
    Steps() = {
        [] {
            // The four opens take descriptors 4 to 7. Closing 5 and 6 then leaves a gap, so the
            // list cannot be right by counting upwards.
            for (int i = 0; i < 4; i++)
                sceIoOpen("ms0:/f", 1, 0);
            return 0;
        },
        [] { return sceIoClose(5) | sceIoClose(6); },
        [] { return sceIoGetFdList(kData, 2, kData + 0x40); },
        [] { return sceIoGetFdList(kData + 0x80, 16, kData + 0x44); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 4u);
    // The return value is the number of entries stored, limited by the capacity of 2, while the
    // word at kData + 0x40 holds the full count: 0 to 3 plus the open 4 and 7 make 6.
    EXPECT_EQ(r[2], 2u);
    EXPECT_EQ(ReadGuestU32(kData), 0u);
    EXPECT_EQ(ReadGuestU32(kData + 4), 1u);
    EXPECT_EQ(ReadGuestU32(kData + 0x40), 6u);
    EXPECT_EQ(r[3], 6u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(ReadGuestU32(kData + 0x80 + 4 * i), (std::vector<uint32_t>{0, 1, 2, 3, 4, 7})[i]);
}

// Closing a descriptor ends every wait on it: a blocked synchronous read or write and a wait for
// the asynchronous result both resume with "object deleted".
TEST_F(IoTest, ClosingADescriptorResumesEveryThreadThatWaitsOnIt) {
    WriteHostFile(Host("f"), "x");
    std::vector<SceUID> workers;
    auto startWorker = [&]() -> int64_t {
        // The list of steps is shared by all threads, and whichever thread reaches STEP next takes
        // the next entry. The order used here works only if a new worker runs before the root
        // thread comes back for another step.
        const SceUID id = __KernelNewThreadId("worker", __KernelCurrentThreadModule(), Symbol("worker"), 20, 0x1000, 0);
        workers.push_back(id);
        __KernelLaunchThreadChecked(id, 0, 0, false);
        RequestReschedule("worker started");
        return id;
    };
    Steps() = {
        [] { return sceIoOpen("ms0:/f", 3, 0); },
        startWorker,
        // On the worker: a read handed to the I/O thread waits like this.
        [] {
            uint32_t error = 0;
            // Looks up the node behind descriptor 4 and puts the current thread on it by hand, so
            // the wait exists without a real transfer that could finish first.
            FileNode *node = __IoGetFd(4, error);
            __KernelEnterWait(ThreadWaitKind::Io, 4, 0, 0, false, "io read");
            node->syncWaiters.push_back(__KernelCurrentThreadId());
            return 0;
        },
        startWorker,
        // On the second worker: a wait for the asynchronous result.
        [] {
            uint32_t error = 0;
            FileNode *node = __IoGetFd(4, error);
            // Marks a request as in flight, so the node is in the state in which a thread waits
            // for a result.
            node->asyncPending = true;
            node->asyncWaiters.push_back(__KernelCurrentThreadId());
            // This wait is keyed by the node's kernel id, while the read wait above is keyed by
            // the descriptor number 4. Closing has to end both kinds.
            __KernelEnterWait(ThreadWaitKind::AsyncIo, static_cast<uint32_t>(node->GetUID()), kData, 0, false,
                              "io waited");
            return 0;
        },
        [] { return sceIoClose(4); },
    };
    const std::string worker = R"(
worker:
    STEP
    move $a0, $v0
    SYS(record)
    li $a0, 0
    SYS(exit)
)";
    // The worker's code is appended to the step loop, so both are assembled into one program and
    // Symbol("worker") can be resolved when the step runs.
    ASSERT_TRUE(RunSteps(worker));
    ASSERT_EQ(workers.size(), 2u);
    // Records are sorted by thread because workers and root thread mix in the list. Each worker
    // records once, and its step itself returns 0, so the "object deleted" value must come from
    // the close.
    std::map<SceUID, uint32_t> byThread;
    for (const auto &[thread, value] : Values())
        byThread[thread] = value;
    EXPECT_EQ(byThread[workers[0]], kIoErrorObjectDeleted);
    EXPECT_EQ(byThread[workers[1]], kIoErrorObjectDeleted);
    // A zero entry means that the descriptor is free again.
    EXPECT_EQ(ioDescriptors[4], 0);
}

// Device control and file control

TEST_F(IoTest, DevctlAnswersByWholeDeviceNamesAndRegistersEachCallbackOnce) {
    std::string collected;
    CurrentEmulationParameters()->collectedDebugOutput = &collected;
    Steps() = {
        [] { return sceIoDevctl("ms0:", 0x02025806, 0, 0, kData, 4); },
        [] { return sceIoDevctl("ms0:/", 0x02025806, 0, 0, kData + 4, 4); },
        [&] {
            // WriteGuestU32 takes the value first and the address second. The call expects the
            // address of a word that holds the callback id, so the id is stored in guest memory
            // before it is passed.
            WriteGuestU32(static_cast<uint32_t>(__KernelCreateCallback("ms", Symbol("cb"), 0)), kData + 8);
            return sceIoDevctl("memstick:", 0x02015804, kData + 8, 4, 0, 0);
        },
        [] { return sceIoDevctl("ms0:", 0x02015804, kData + 8, 4, 0, 0); },
        [] { return sceIoDevctl("ms0:", 0x02025805, kData + 8, 4, 0, 0); },
        [] { return sceIoDevctl("ms0:", 0x02025805, kData + 8, 4, 0, 0); },
        [] { return sceIoDevctl("fatms0:", 0x02425823, 0, 0, kData + 12, 4); },
        [] { return sceIoDevctl("fatms0:", 0x02425823, 0, 0, kData + 12, -8); },
        [] { return sceIoDevctl("emulator:", 7, 0, 0, 0, 0); },
        [] { return sceIoDevctl("nothing:", 7, 0, 0, 0, 0); },
        [] {
            // 10000 bytes of text: only the first 4096 reach the host.
            FillGuestMemory(kData + 0x1000, 'q', 10000);
            return sceIoDevctl("emulator:", 2, kData + 0x1000, 10000, 0, 0);
        },
        [] { return sceIoDevctl("emulator:", 2, kStraddling, 32, 0, 0); },
        [] {
            // This command goes through two addresses: the word at kData + 16 holds the address of
            // the buffer, and the answer is written to that buffer at kData + 0x100.
            WriteGuestU32(kData + 0x100, kData + 16);
            return sceIoDevctl("ms0:", 0x02425818, kData + 16, 4, 0, 0);
        },
        [] { return sceIoDevctl("ms0:", 0x01F20001, 0, 0, kStraddling + 12, 8); },
    };
    const std::string callback = R"(
cb: jr $ra
    nop
)";
    ASSERT_TRUE(RunSteps(callback));
    CurrentEmulationParameters()->collectedDebugOutput = nullptr;
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 14u);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(ReadGuestU32(kData), 1u);
    // The trailing slash in "ms0:/" is enough to refuse a command that "ms0:" accepts, so names
    // are not matched by prefix.
    EXPECT_EQ(r[1], kIoErrorUnsupportedDevctl);
    EXPECT_EQ(r[2], 0u);
    // The callback is registered as "memstick:", refused as a duplicate as "ms0:" and then removed
    // as "ms0:". A second removal fails, so both names work on the same registration.
    EXPECT_EQ(r[3], 0x80220082u);
    EXPECT_EQ(r[4], 0u);
    EXPECT_EQ(r[5], 0x80220081u);
    EXPECT_EQ(r[6], 0u);
    EXPECT_EQ(ReadGuestU32(kData + 12), 1u);
    EXPECT_GE(UsBefore(6), 105);
    EXPECT_LT(UsBefore(6), 112);
    EXPECT_EQ(r[7], kIoErrorBadAddress);
    // An unknown command on "emulator:" returns 0 and leaves only a log line, whereas an unknown
    // device name is an error.
    EXPECT_EQ(r[8], 0u);
    EXPECT_TRUE(log_->Contains("sceIoDevCtl: UNKNOWN PARAMETERS"));
    EXPECT_EQ(r[9], kIoErrorUnsupportedDevctl);
    EXPECT_EQ(r[10], 0u);
    EXPECT_EQ(collected, std::string(4096, 'q'));  // capped, and the straddling text not taken
    // The text at the straddling address is dropped without an error code, so only the collected
    // string shows that it was not taken.
    EXPECT_EQ(r[11], 0u);
    EXPECT_EQ(r[12], 0u);
    EXPECT_EQ(ReadGuestU32(kData + 0x100), 0x7999u);
    EXPECT_EQ(ReadGuestU32(kData + 0x110), 0x40u);
    // The buffer starts at 0x13FFC, inside memory, and its 8 bytes end at 0x14004, 4 bytes past
    // the end. Checking the first address alone would not catch it.
    EXPECT_EQ(r[13], 0x80220081u);  // the 8-byte answer would leave main RAM
}

TEST_F(IoTest, IoctlAnswersFromTheInformationTakenAtOpen) {
    WriteHostFile(Host("f.bin"), "0123456789abcdefghij");
    Steps() = {
        [] { return sceIoOpen("ms0:/f.bin", 1, 0); },
        [] { return sceIoIoctl(4, 0x01020007, 0, 0, kData, 8); },
        [] { return sceIoIoctl(4, 0x01020007, 0, 0, kData, 4); },
        [] {
            // The 16-byte seek argument has the offset in its first 8 bytes and the whence in its
            // last 4, at kData + 0x1C. The second seek rewrites only the offset and relies on the
            // whence of 0 stored here.
            WriteGuestU64(100, kData + 0x10);
            WriteGuestU32(0, kData + 0x1C);
            return sceIoIoctl(4, 0x01010005, kData + 0x10, 16, 0, 0);
        },
        [] { return sceIoIoctl(4, 0x01020004, 0, 0, kData + 0x20, 4); },
        [] {
            WriteGuestU64(5, kData + 0x10);
            return sceIoIoctl(4, 0x01010005, kData + 0x10, 16, 0, 0);
        },
        [] {
            // The read size comes from this input word and not from the 16-byte length of the
            // output buffer, so 10 bytes are returned.
            WriteGuestU32(10, kData + 0x30);
            return sceIoIoctl(4, 0x01030008, kData + 0x30, 4, kData + 0x40, 16);
        },
        [] { return sceIoIoctl(99, 0x01020007, 0, 0, kData, 8); },
        [] { return sceIoIoctl(4, 0x04100010, 0, 0, 0, 0); },
        [] { return sceIoIoctl(4, 0x12345678, 0, 0, 0, 0); },
        [] { return sceIoGetDevType(4); },
        [] { return sceIoGetDevType(9); },
    };
    ASSERT_TRUE(RunSteps());
    const std::vector<uint32_t> r = Results();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(ReadGuestU64(kData), 20u);
    EXPECT_GE(UsBefore(1), 100);
    EXPECT_EQ(r[2], kIoErrorInvalidArgument);
    EXPECT_GE(UsBefore(2), 100);
    // The file has 20 bytes, so a seek to 100 is refused.
    EXPECT_EQ(r[3], 0x80010005u);
    EXPECT_EQ(ReadGuestU32(kData + 0x20), 0u);  // the refused seek did not move
    EXPECT_EQ(r[5], 0u);
    EXPECT_EQ(r[6], 10u);
    // The accepted seek put the position at 5, so ten bytes from there run from '5' to 'e'.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(GetPointer(kData + 0x40)), 10), "56789abcde");
    EXPECT_GE(UsBefore(6), 100);  // the read's own 100 us, no extra delay
    EXPECT_LT(UsBefore(6), 110);
    EXPECT_EQ(r[7], kIoErrorBadFile);
    EXPECT_LT(UsBefore(7), 5);
    // This command gives the file size of 20 as its return value, while 0x01020007 writes it to
    // the output buffer.
    EXPECT_EQ(r[8], 20u);
    EXPECT_EQ(r[9], static_cast<uint32_t>(FS_ERROR_DEVCTL_UNSUPPORTED));
    EXPECT_TRUE(log_->Contains("UNIMPL 0=sceIoIoctl id: 00000004, cmd 12345678"));
    EXPECT_EQ(r[10], 0x10u);
    EXPECT_EQ(r[11], kIoErrorBadFile);
}

// Save states

TEST_F(IoTest, FileNodeAndDirListingSurviveASaveStateRoundTrip) {
    // Measures the object, saves it into a buffer of exactly that size, loads the bytes into the
    // second object and verifies that object against them. Ending the load at the last byte shows
    // that saving and loading agree on the layout.
    auto roundTrip = [](KernelObjectBase &from, KernelObjectBase &to) {
        StateStream measure(StateStreamMode::Measure);
        from.SerializeState(measure);
        std::vector<uint8_t> bytes(measure.Position());
        StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
        from.SerializeState(save);
        StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
        to.SerializeState(load);
        EXPECT_EQ(load.ErrorLevel(), 0);
        EXPECT_EQ(load.Position(), bytes.size());
        StateStream verify(bytes.data(), bytes.size(), StateStreamMode::Verify);
        to.SerializeState(verify);
        EXPECT_EQ(verify.ErrorLevel(), 0);
    };
    // Nearly every field gets a value of its own that differs from an empty one, so a field that
    // is skipped or swapped on loading shows up. asyncPending stays false between flags that are
    // true, which would reveal flags read in the wrong order.
    FileNode node;
    node.fullPath = "ms0:/PSP/SAVEDATA/x.bin";
    node.handle = 17;
    node.asyncCallbackId = 0x123;
    node.asyncCallbackArg = 0xCAFE;
    // A negative result checks that the sign survives the 64-bit field.
    node.asyncResult = -5;
    node.resultReady = true;
    node.closeWhenCollected = true;
    node.holdsNoFile = true;
    node.fileInfo.name = "x.bin";
    node.fileInfo.size = 1234;
    node.fileInfo.exists = true;
    node.accessBits = 0x1B;
    node.asyncWaiters = {0x111, 0x112};
    node.syncWaiters = {0x113};
    node.pausedWaits[0x114] = 999;
    FileNode copy;
    copy.holdsNoFile = true;
    roundTrip(node, copy);
    EXPECT_EQ(copy.fullPath, node.fullPath);
    EXPECT_EQ(copy.handle, 17u);
    EXPECT_EQ(copy.asyncCallbackId, 0x123);
    EXPECT_EQ(copy.asyncCallbackArg, 0xCAFEu);
    EXPECT_EQ(copy.asyncResult, -5);
    EXPECT_TRUE(copy.resultReady);
    EXPECT_FALSE(copy.asyncPending);
    EXPECT_TRUE(copy.closeWhenCollected);
    EXPECT_TRUE(copy.holdsNoFile);
    EXPECT_TRUE(copy.fileInfo == node.fileInfo);
    EXPECT_EQ(copy.accessBits, 0x1Bu);
    EXPECT_EQ(copy.asyncWaiters, node.asyncWaiters);
    EXPECT_EQ(copy.syncWaiters, node.syncWaiters);
    EXPECT_EQ(copy.pausedWaits, node.pausedWaits);
    node.holdsNoFile = true;  // neither object closes anything on the mount table

    DirListing listing;
    listing.path = "ms0:/d";
    listing.nextIndex = 1;
    listing.entries.resize(2);
    listing.entries[0].name = ".";
    listing.entries[1].name = "file";
    listing.entries[1].size = 77;
    DirListing loaded;
    // The target starts with five entries and the saved listing has two, so loading must replace
    // the old content and not add to it or keep the surplus.
    loaded.entries.resize(5);
    roundTrip(listing, loaded);
    EXPECT_EQ(loaded.path, "ms0:/d");
    EXPECT_EQ(loaded.nextIndex, 1);
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_TRUE(loaded.entries[1] == listing.entries[1]);
}

TEST_F(IoTest, AVersionOneFileNodeLoadsWithoutSyncWaiters) {
    // A section as version 1 wrote it: no sync-waiter list between the async waiters and the map.
    auto write = [](StateStream &p) {
        // The fields below must follow in exactly this order and width, because the stream holds
        // plain bytes without names. The same lambda serves the measuring and the saving pass, so
        // the buffer size always fits.
        auto section = p.BeginSection("FileNode", 1);
        std::string path = "ms0:/a";
        p.TransferString(path);
        uint32_t words[3] = {9, 0x130, 0x77};  // handle, callback, its argument
        p.Transfer(words, sizeof(words));
        int64_t result = 42;
        p.Transfer(&result, sizeof(result));
        uint8_t flags[4] = {0, 1, 0, 0};  // result ready, in flight, reserved, close when collected
        p.Transfer(flags, sizeof(flags));
        PSPFileInfo info;
        info.size = 3;
        info.SerializeState(p);
        uint32_t tail[3] = {0x03, 0, 0};  // access bits, two reserved words
        p.Transfer(tail, sizeof(tail));
        uint8_t reserved = 0;
        p.Transfer(&reserved, 1);
        std::vector<SceUID> waiters = {0x120};
        p.TransferIdVector(waiters);
        PausedWaitMap<uint64_t> paused = {{0x121, 5}};
        p.TransferDeadlineMap(paused);
    };
    StateStream measure(StateStreamMode::Measure);
    write(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    write(save);

    FileNode node;
    node.holdsNoFile = true;
    // A leftover waiter in the target: version 1 has no list to overwrite it with, so loading must
    // empty it.
    node.syncWaiters = {0x999};
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    node.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(load.Position(), bytes.size());
    EXPECT_EQ(node.fullPath, "ms0:/a");
    EXPECT_EQ(node.handle, 9u);
    EXPECT_EQ(node.asyncResult, 42);
    // The second of the four flag bytes was written as 1, so the request counts as in flight.
    EXPECT_TRUE(node.asyncPending);
    EXPECT_EQ(node.fileInfo.size, 3);
    EXPECT_EQ(node.accessBits, 3u);
    // Loading has overwritten the true set above, because the version 1 bytes describe a node that
    // does hold a file.
    EXPECT_FALSE(node.holdsNoFile);
    EXPECT_EQ(node.asyncWaiters, std::vector<SceUID>{0x120});
    EXPECT_TRUE(node.syncWaiters.empty());
    EXPECT_EQ(node.pausedWaits.at(0x121), 5u);
    // Handle 9 comes from the bytes above and was not opened by this test, so the flag is set
    // again before the node is destroyed and tries to close it.
    node.holdsNoFile = true;
}

}  // namespace
