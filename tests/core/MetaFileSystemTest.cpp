// The mount table: path resolution with each guest thread's current directory, the device
// prefixes, forwarding to the mounted host folders, and its save state.

#include <gtest/gtest.h>

#include <cstring>

#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceKernelThread.h"
#include "Core/System.h"
#include "FileSystemTestSupport.h"
#include "KernelTestSupport.h"

namespace {

using fs_test::ReadHostFile;
using fs_test::ScratchDir;
using fs_test::Shell;
using fs_test::WriteHostFile;

// The fixture mounts one host folder under four memory-card prefixes and a second, read-only one
// as "flash0:", then creates two guest threads so that tests can compare their current
// directories. Tests begin on thread a and switch with Become; ChDir and relative paths follow
// whichever thread is current. A test that attaches a further prefix must detach it itself,
// because TearDown detaches just the prefixes SetUp added before it deletes the systems.
class MetaFileSystemTest : public kernel_test::KernelTest {
protected:
    ScratchDir dir;
    MetaFileSystem meta;
    // Owned by the fixture: the mount table is handed the raw pointers, and TearDown deletes them.
    DirectoryFileSystem *card = nullptr;
    DirectoryFileSystem *flash = nullptr;
    SceUID a = 0, b = 0;

    void SetUp() override {
        KernelTest::SetUp();
        card = new DirectoryFileSystem(&meta, dir / "ms", FileSystemFlags::FatShortNames);
        flash = new DirectoryFileSystem(&meta, dir / "flash", FileSystemFlags::None, MountAccess::ReadOnly);
        // One system object sits behind four prefixes, so a rename from "ms0:" to "fatms0:" stays
        // inside a single system.
        for (const char *prefix : {"ms0:", "fatms0:", "fatms:", "pfat0:"})
            meta.AttachDevice(prefix, card);
        meta.AttachDevice("flash0:", flash);
        CurrentCpuState->pc = 0x08804000;
        a = __KernelStartRootThread(0, 0, nullptr, 30, 0x1000, 0);
        b = __KernelNewThreadId("b", 0, 0x08804000, 30, 0x1000, 0);
        __KernelLaunchThread(b, 0, 0, false);
    }
    void TearDown() override {
        // Detach before the deletes below, so that the table holds no pointer to a destroyed
        // system.
        for (const char *prefix : {"ms0:", "fatms0:", "fatms:", "pfat0:"})
            meta.DetachDevice(prefix, card);
        meta.DetachDevice("flash0:", flash);
        delete card;
        delete flash;
        // The flag lives outside the fixture, so a test that sets it would otherwise change path
        // mapping for the tests after it.
        CurrentEmulationParameters()->unattended = false;
        KernelTest::TearDown();
    }
    // Switches the running thread directly, without the scheduler. A failed assertion here returns
    // from this helper alone, not from the test that called it.
    static void Become(SceUID id) {
        uint32_t error = 0;
        __KernelChangeRunningThread(kernelObjects.Get<Thread>(id, error), "test");
        ASSERT_EQ(__KernelCurrentThreadId(), id);
    }
    // "prefix|inner" of a mapped path, "unmapped" otherwise.
    std::string Map(const std::string &path) {
        std::string inner;
        MetaFileSystem::MountEntry *entry = nullptr;
        if (!meta.MapFilePath(path, inner, &entry))
            return "unmapped";
        // The entry's prefix shows which mount was chosen, which the inner path alone can't tell
        // when several prefixes share one system.
        return entry->prefix + "|" + inner;
    }
};

TEST_F(MetaFileSystemTest, PathsResolveAgainstTheThreadsCurrentDirectory) {
    ASSERT_EQ(meta.ChDir("ms0:/PSP/GAME/APP"), 0);
    // Surplus ".." steps stop at the root: five of them from the three-level /PSP/GAME/APP give
    // /up. Leading spaces are dropped before a device prefix but kept in a relative name.
    // "memstick:" becomes "ms0:", while "fatms0:" keeps its own entry. "host0:" resolves against
    // the current directory, with or without a slash after the colon.
    const struct {
        const char *path;
        const char *mapped;
    } cases[] = {
        {"data/f.bin", "ms0:|/PSP/GAME/APP/data/f.bin"},
        {"../X/./f.bin", "ms0:|/PSP/GAME/X/f.bin"},
        {"../../../../../up", "ms0:|/up"},
        {"ms0:/../../a", "ms0:|/a"},
        {"  ms0:/a", "ms0:|/a"},
        {"  data", "ms0:|/PSP/GAME/APP/  data"},
        {"MS0:\\PSP\\GAME", "ms0:|/PSP/GAME"},
        {"memstick:/a", "ms0:|/a"},
        {"fatms:/a", "fatms:|/a"},
        {"fatms0:/a", "fatms0:|/a"},
        {"ms0:", "ms0:|"},
        {"ms0:/", "ms0:|/"},
        {"ms0:/.", "ms0:|"},
        {"host0:/cmd.txt", "ms0:|/PSP/GAME/APP/cmd.txt"},
        {"HOST0:cmd.txt", "ms0:|/PSP/GAME/APP/cmd.txt"},
        {"umd1:/a", "unmapped"},
        {"xyz:/a", "unmapped"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Map(c.path), c.mapped) << c.path;

    // With the unattended flag set, "host0:" no longer falls back to the current directory: it
    // stays unmapped until "umd0:" is mounted and then resolves to that mount's root.
    CurrentEmulationParameters()->unattended = true;
    EXPECT_EQ(Map("host0:/cmd.txt"), "unmapped");
    meta.AttachDevice("umd0:", card);
    EXPECT_EQ(Map("host0:/cmd.txt"), "umd0:|/cmd.txt");
    // "umd1:" was unmapped in the table above; it resolves now because "umd0:" exists.
    EXPECT_EQ(Map("umd1:/a"), "umd0:|/a");
    meta.DetachDevice("umd0:", card);
    meta.AttachDevice("disc0:", card);
    EXPECT_EQ(Map("DISC0:/a"), "disc0:|/a");
    meta.DetachDevice("disc0:", card);
}

TEST_F(MetaFileSystemTest, EachThreadHasItsOwnCurrentDirectory) {
    // Two files share a name but differ in content, so the byte read back tells which directory a
    // relative open used.
    WriteHostFile(dir / "ms/one.txt", "1");
    Shell("mkdir -p '" + dir / "ms/SUB" + "' && printf 2 > '" + dir / "ms/SUB/one.txt" + "'");
    // The alias is stored under its real prefix and the ".." is folded away, so the saved
    // directory is in normal form.
    ASSERT_EQ(meta.ChDir("memstick:/PSP/../SUB"), 0);
    EXPECT_EQ(meta.CurrentDirectory(), "ms0:/SUB");
    Become(b);
    // Thread b has none yet: a relative open fails with the no-cwd error.
    int error = 0;
    EXPECT_EQ(meta.OpenCapturingError(error, "one.txt", FileAccess::Read), 0);
    EXPECT_EQ(error, FS_ERROR_NO_CWD);
    ASSERT_EQ(meta.ChDir("ms0:/"), 0);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(meta.ReadWholeFile("one.txt", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "1");
    Become(a);
    // Thread a still reads SUB/one.txt, so b's ChDir to the root did not touch a's entry.
    EXPECT_EQ(meta.ReadWholeFile("one.txt", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "2");
    // Forgetting drops a's entry alone: a gets an empty string, and b keeps "ms0:/".
    meta.ForgetThreadDir(a);
    EXPECT_EQ(meta.CurrentDirectory(), "");
    Become(b);
    EXPECT_EQ(meta.CurrentDirectory(), "ms0:/");

    // Mapping does not test existence; unknown devices and over-long names fail.
    EXPECT_EQ(meta.ChDir("ms0:/nonexistent"), 0);
    EXPECT_EQ(meta.ChDir("xyz:/a"), FS_ERROR_BAD_DEVICE);
    // "ms0:/" and 1018 letters make 1023 characters, which is already refused.
    EXPECT_EQ(meta.ChDir("ms0:/" + std::string(1018, 'd')), FS_ERROR_NAME_TOO_LONG);
    // The two failed calls leave the last good directory in place.
    EXPECT_EQ(meta.CurrentDirectory(), "ms0:/nonexistent");
}

TEST_F(MetaFileSystemTest, OperationsReachTheMountedFolders) {
    ASSERT_EQ(meta.ChDir("ms0:/"), 0);
    int h = meta.OpenFile("ms0:/w.bin", FileAccess::Write | FileAccess::Create);
    ASSERT_GE(h, 6);
    EXPECT_EQ(meta.Write(h, reinterpret_cast<const uint8_t *>("hello"), 5), 5u);
    EXPECT_EQ(meta.DeviceType(h), DEVICE_TYPE_DIRECTORY);
    meta.Close(h);
    // Closing ends the handle's tie to a system, so both the type query and the control call
    // answer with the no-device error instead of forwarding.
    EXPECT_EQ(meta.DeviceType(h), FS_ERROR_NO_DEVICE);
    int usec = 0;
    EXPECT_EQ(meta.DeviceControl(h, 1, 0, 0, 0, 0, usec), FS_ERROR_NO_DEVICE);
    // The host's own tools hash the file, so the check does not depend on the file system reading
    // back what it wrote.
    EXPECT_EQ(Shell("sha256sum < '" + dir / "ms/w.bin" + "'"), Shell("printf hello | sha256sum"));
    // The file was created as w.bin through "ms0:"; here it is found in other letter case and
    // through another prefix of the same system.
    EXPECT_EQ(meta.GetFileInfo("fatms0:/W.BIN").size, 5);
    EXPECT_FALSE(meta.GetFileInfo("nowhere:/x").exists);
    EXPECT_EQ(meta.FreeBytes("nowhere:/x"), 0u);
    EXPECT_GT(meta.FreeBytes("ms0:/"), 0u);

    // Renames: across prefixes of one system, refused across systems, a bare new name as given.
    EXPECT_EQ(meta.Rename("ms0:/w.bin", "fatms0:/v.bin"), 0);
    EXPECT_EQ(ReadHostFile(dir / "ms/v.bin"), "hello");
    EXPECT_EQ(meta.Rename("ms0:/v.bin", "flash0:/v.bin"), FS_ERROR_CROSS_DEVICE);
    EXPECT_TRUE(meta.MakeDir("ms0:/dir"));
    WriteHostFile(dir / "ms/dir/a", "A");
    // The bare name is taken beside the old file, not in the current directory, which is "ms0:/"
    // here: the result is dir/b.
    EXPECT_EQ(meta.Rename("ms0:/dir/a", "b"), 0);
    EXPECT_EQ(ReadHostFile(dir / "ms/dir/b"), "A");
    // An unmapped device on either side of a rename gives -1, not the cross-device error.
    EXPECT_EQ(meta.Rename("nowhere:/a", "b"), -1);
    EXPECT_EQ(meta.Rename("ms0:/dir/b", "nowhere:/c"), -1);

    // The guest's rmdir refuses a full folder; the save-data removal does not.
    EXPECT_EQ(meta.RemoveEmptyDir("ms0:/dir"), FS_ERROR_NOT_EMPTY);
    EXPECT_TRUE(meta.RemoveDir("ms0:/dir"));
    EXPECT_FALSE(meta.GetFileInfo("ms0:/dir").exists);

    // The flash is read-only: the open's error is kept as the last open error.
    WriteHostFile(dir / "flash/f", "F");
    int error = 0;
    EXPECT_EQ(meta.OpenCapturingError(error, "flash0:/f", FileAccess::Write), 0);
    EXPECT_EQ(error, FS_ERROR_READ_ONLY);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(meta.ReadWholeFile("flash0:/f", bytes), 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>{'F'});
    EXPECT_EQ(meta.ReadWholeFile("flash0:/missing", bytes), 0);
    EXPECT_EQ(meta.LastOpenError(), 0);
    EXPECT_EQ(meta.ListDirectory("flash0:/").size(), 3u);  // ".", ".." and f

    EXPECT_EQ(meta.SystemForPrefix("memstick:"), card);
    EXPECT_EQ(meta.SystemForPath("flash0:/f"), flash);
    // The current directory is "ms0:/" at this point, yet a path without a colon gives no system:
    // this lookup goes by the prefix alone.
    EXPECT_EQ(meta.SystemForPath("nocolon"), nullptr);
}

// Serializes twice: the first pass measures the size, the second writes into a buffer of exactly
// that size. The table must not change between the two passes.
std::vector<uint8_t> Save(MetaFileSystem &meta) {
    StateStream measure(StateStreamMode::Measure);
    meta.SerializeState(measure);
    std::vector<uint8_t> bytes(measure.Position());
    StateStream save(bytes.data(), bytes.size(), StateStreamMode::Save);
    meta.SerializeState(save);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_EQ(save.ErrorLevel(), 0);
    return bytes;
}

TEST_F(MetaFileSystemTest, SaveStateKeepsHandlesDirectoriesAndOpenFiles) {
    WriteHostFile(dir / "ms/data", "0123456789");
    ASSERT_EQ(meta.ChDir("ms0:/PSP"), 0);
    Become(b);
    ASSERT_EQ(meta.ChDir("flash0:/font"), 0);
    int h = meta.OpenFile("ms0:/data", FileAccess::Read);
    ASSERT_GT(h, 0);
    // Offset 6 of ten bytes leaves "6789" to read, so the later read shows whether the position
    // was restored.
    meta.Seek(h, 6, SeekOrigin::Begin);
    std::vector<uint8_t> bytes = Save(meta);
    // The handle, b's directory and the handle counter are all changed after the save, so the load
    // has to bring back each of them.
    meta.Close(h);
    meta.ChDir("ms0:/elsewhere");
    meta.NextHandle();

    test_support::LogCapture capture;
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    meta.SerializeState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(meta.CurrentDirectory(), "flash0:/font");
    Become(a);
    EXPECT_EQ(meta.CurrentDirectory(), "ms0:/PSP");
    // Saving again must give identical bytes. This has to come before NextHandle and Read, which
    // change the counter and the file position.
    EXPECT_EQ(Save(meta), bytes);
    EXPECT_EQ(meta.NextHandle(), (uint32_t)h + 1);
    uint8_t buffer[8];
    // Eight bytes are asked for, but just four remain after offset 6.
    EXPECT_EQ(meta.Read(h, buffer, 8), 4u);
    EXPECT_EQ(std::string((char *)buffer, 4), "6789");

    // A state from a table without "pfat0:" loads; two mounts off fails the stream.
    MetaFileSystem older;
    DirectoryFileSystem oldCard(&older, dir / "ms");
    DirectoryFileSystem oldFlash(&older, dir / "flash");
    for (const char *prefix : {"ms0:", "fatms0:", "fatms:"})
        older.AttachDevice(prefix, &oldCard);
    older.AttachDevice("flash0:", &oldFlash);
    std::vector<uint8_t> fewer = Save(older);
    StateStream loadFewer(fewer.data(), fewer.size(), StateStreamMode::Load);
    meta.SerializeState(loadFewer);
    EXPECT_EQ(loadFewer.ErrorLevel(), 0);
    // The whole stream must be consumed, or whatever is serialized after this section would be
    // read from the wrong place.
    EXPECT_EQ(loadFewer.Position(), fewer.size());

    // Three mounts against five is too large a gap: the stream's error level becomes 2 and the
    // failure is logged.
    older.DetachDevice("fatms:", &oldCard);
    std::vector<uint8_t> tooFew = Save(older);
    StateStream loadTooFew(tooFew.data(), tooFew.size(), StateStreamMode::Load);
    meta.SerializeState(loadTooFew);
    EXPECT_EQ(loadTooFew.ErrorLevel(), 2);
    EXPECT_TRUE(capture.Contains("Savestate failure: number of filesystems doesn't match."));
}

TEST(MetaHandleTest, HandlesStartAtSixAndWrapToZero) {
    MetaFileSystem meta;
    EXPECT_EQ(meta.NextHandle(), 6u);
    EXPECT_EQ(meta.NextHandle(), 7u);
    // The counter is the state's first field: set it to the last positive value.
    std::vector<uint8_t> bytes = Save(meta);
    // Counter, two empty counts, then the section's closing marker.
    const size_t counterAt = bytes.size() - 16;
    int32_t counter = 0;
    memcpy(&counter, &bytes[counterAt], 4);
    // Guards the computed offset: after 6 and 7 were handed out, the stored value is the next one,
    // 8.
    ASSERT_EQ(counter, 8);
    const int32_t last = INT32_MAX;
    memcpy(&bytes[counterAt], &last, 4);
    StateStream load(bytes.data(), bytes.size(), StateStreamMode::Load);
    meta.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    // The largest positive value is still handed out. The counter then goes to 0, not back to its
    // starting value of 6, and counts on from there.
    EXPECT_EQ(meta.NextHandle(), 0x7FFFFFFFu);
    EXPECT_EQ(meta.NextHandle(), 0u);
    EXPECT_EQ(meta.NextHandle(), 1u);
}

}  // namespace
