// The save-data engine on a host folder mounted as "ms0:": request blocks and buffers in guest
// memory, results checked from the host side with coreutils, PARAM.SFO images read back by an
// independent python reader (tests/core/oracles/sfo_reader.py), the wildcard matcher against
// python's fnmatch, and time fields against date.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Dialog/SavedataParam.h"
#include "Core/FileSystems/DirectoryFileSystem.h"
#include "Core/FileSystems/MetaFileSystem.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/HLE/sceMemStick.h"
#include "Core/Util/DaboDraw.h"
#include "FileSystemTestSupport.h"
#include "GuestMemoryTestSupport.h"
#include "common/ChunkFile.h"

namespace {

using fs_test::Shell;
using fs_test::Trim;
using test_support::ShellQuote;

// Guest buffers at fixed addresses 64 KiB apart, so that the request, data, icons, name list,
// parameter block and result arrays of a test do not overlap. A test that writes more than 64 KiB
// at one of them runs into the next.
constexpr uint32_t kReq = 0x08800000;
constexpr uint32_t kData = 0x08810000;
constexpr uint32_t kIcon = 0x08820000;
constexpr uint32_t kNames = 0x08830000;
constexpr uint32_t kBlock = 0x08840000;
constexpr uint32_t kArray = 0x08850000;
constexpr uint32_t kRamEnd = 0x0A000000;  // 32 MiB of guest RAM

// The folder is cut from this source file's own path at its last slash, so
// "/x/tests/core/SavedataTest.cpp" gives "/x/tests/core/oracles/". If the compiler was given a
// relative path, the tests have to run from the directory that path starts in.
std::string OracleDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/oracles/";
}

// One key of the file as text. Integers come as decimal digits and binary values as hex, two
// digits a byte, so 128 zero bytes read as 256 '0' characters. max is the room the file reserves
// for the value.
struct SfoEntry {
    std::string kind;
    int max = 0;
    std::string value;
};

// The python reader's view of a PARAM.SFO file on the host.
std::map<std::string, SfoEntry> ReadSfoOracle(const std::string &hostPath) {
    std::map<std::string, SfoEntry> out;
    std::istringstream lines(Shell("python3 " + ShellQuote(OracleDir() + "sfo_reader.py") + " " + ShellQuote(hostPath)));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // A line is key, kind, max and value with tabs between. Three fields are cut off at tabs
        // and the rest of the line is the value, so a value may hold tabs but no line feed.
        // "TITLE", "s", "128", "My Game" becomes out["TITLE"] = {"s", 128, "My Game"}.
        for (int i = 0; i < 3; ++i) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        out[fields[0]] = SfoEntry{fields[1], std::stoi(fields[2]), line.substr(start)};
    }
    return out;
}

// A PARAM.SFO image from the python writer (lines "key kind max value").
std::string OracleSfoImage(const std::string &lines) {
    const std::string hex = Trim(Shell("printf %s " + ShellQuote(lines) + " | python3 " +
                                       ShellQuote(OracleDir() + "sfo_writer.py")));
    // The writer's image crosses the pipe as hex because it holds NUL bytes. Two digits make one
    // byte, so "4142" becomes "AB". A single digit left at the end is ignored, and no output gives
    // an empty image.
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. A plain char of 0x80 or
    // more could be negative and index in front of the digit table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Host listing of a folder, sorted, "." and ".." included.
std::string LsA(const std::string &path) {
    // A folder that does not exist gives an empty string, since the error text is thrown away,
    // while an existing empty one gives ". ..". The tests use this difference to tell "no folder
    // was made" from "nothing is in it".
    std::string out = Trim(Shell("LC_ALL=C ls -a " + ShellQuote(path) + " 2>/dev/null | tr '\\n' ' '"));
    return out;
}

int64_t HostSize(const std::string &path) {
    const std::string s = Trim(Shell("stat -c %s " + ShellQuote(path) + " 2>/dev/null"));
    // stat prints nothing for a file that is not there, and -1 keeps that case apart from an empty
    // file's 0.
    return s.empty() ? -1 : std::stoll(s);
}

template <size_t N>
void SetText(char (&field)[N], const std::string &text) {
    // The whole field is cleared first so that nothing of a longer earlier text stays behind. A
    // text as long as the field fills it without a closing NUL, and a longer one is cut.
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N));
}

// Stops at the first NUL or at the end of the field, so a completely filled field is read without
// running into its neighbour.
std::string Text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// A test edits the guest's request through G(), calls Bind() to copy it into req_ and hand it to
// param_, runs an operation, and then looks at the host folder, at guest memory or at req_. The
// save-data root is on a scratch folder mounted as "ms0:", so host tools see the same files as the
// engine.
class SavedataTest : public guest_test::GuestMemoryTest {
protected:
    void SetUp() override {
        // Guest memory comes first, because G() needs it further down. The card is attached before
        // SavedataParam::Init, which makes the save-data root on "ms0:".
        GuestMemoryTest::SetUp();
        pspFileSystem.Reset();
        card_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, dir_ / "ms", FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", card_.get());
        __MemStickStartup();
        // The SDK values are globals that the file list limits depend on. They are kept here and
        // put back in TearDown, so a test may change them freely.
        savedSdkFlags_ = KernelSdkFlags;
        savedSdk_ = KernelCompiledSdkVersion;
        KernelSdkFlags = 0;
        SavedataParam::Init();
        SavedataRequest *g = G();
        // The default request joins "GAME" and "SAVE" into the folder GAMESAVE, with DATA.BIN as
        // the data file. Tests change just the fields they are about.
        memset(g, 0, sizeof(*g));
        g->size = 1536;
        g->mode = SavedataMode::AutoSave;
        SetText(g->gameName, "GAME");
        SetText(g->saveName, "SAVE");
        SetText(g->fileName, "DATA.BIN");
    }
    void TearDown() override {
        // The pointer to req_ is given up first. After that the file system lets go of its mounts
        // before card_ is destroyed, since it holds a plain pointer to that object.
        param_.BindRequest(nullptr);
        KernelSdkFlags = savedSdkFlags_;
        KernelCompiledSdkVersion = savedSdk_;
        pspFileSystem.Reset();
        card_.reset();
        GuestMemoryTest::TearDown();
    }

    // The request as the guest holds it.
    static SavedataRequest *G() { return reinterpret_cast<SavedataRequest *>(GetPointer(kReq)); }
    // The dialog's host copy: zeroed, the guest's block (of its size) over it, then bound.
    void Bind() {
        // The copy is taken once. A later change to the guest's block has no effect until the next
        // Bind, and results written to req_ are lost by it. Fields beyond the guest's stated size
        // stay zero.
        memset(&req_, 0, sizeof(req_));
        CopyFromGuest(&req_, kReq, std::min<uint32_t>(G()->size, sizeof(req_)));
        param_.BindRequest(&req_);
    }
    std::string Root() const { return dir_ / "ms/PSP/SAVEDATA"; }
    std::string Host(const std::string &rel) const { return Root() + "/" + rel; }
    void HostFile(const std::string &rel, const std::string &bytes) {
        // The part of rel before its last slash is created as the folder, so rel must contain a
        // slash. "GAMESAVE/SUB/DEEP/X.BIN" makes three levels.
        Shell("mkdir -p " + ShellQuote(Host(rel.substr(0, rel.rfind('/')))));
        fs_test::WriteHostFile(Host(rel), bytes);
    }
    // Guest bytes as a host file, for cmp.
    std::string DumpGuest(uint32_t address, uint32_t size, const std::string &name) {
        const std::string path = dir_ / name;
        fs_test::WriteHostFile(path, std::string(reinterpret_cast<const char *>(GetPointer(address)), size));
        return path;
    }
    bool Cmp(const std::string &a, const std::string &b, uint32_t bytes = 0) {
        // With bytes at 0 the files must agree to their ends, including in length. Otherwise only
        // the first bytes are compared, which suits a load that was cut at the buffer's capacity.
        const std::string limit = bytes ? " -n " + std::to_string(bytes) : "";
        // The status starts at -1, so a cmp that could not be run counts as a difference and not
        // as a match.
        int status = -1;
        test_support::RunShell("cmp" + limit + " " + ShellQuote(a) + " " + ShellQuote(b), &status);
        return status == 0;
    }
    void FillGuest(uint32_t address, uint32_t size, uint32_t seed) {
        // Without the i >> 8 part the pattern would repeat after 256 bytes, and a block written to
        // the wrong multiple of 256 would look right. The seed shifts the values, so two buffers
        // with different small seeds do not compare equal.
        uint8_t *p = GetPointer(address);
        for (uint32_t i = 0; i < size; ++i)
            p[i] = static_cast<uint8_t>((i * 131 + seed * 7) ^ (i >> 8));
    }

    fs_test::ScratchDir dir_;
    std::unique_ptr<DirectoryFileSystem> card_;
    SavedataRequest req_{};
    SavedataParam param_;
    uint32_t savedSdkFlags_ = 0;
    uint32_t savedSdk_ = 0;
};

// Storage.

TEST_F(SavedataTest, SecureSaveWritesDataSfoAndExtraFilesThatReadBackOnTheHost) {
    SavedataRequest *g = G();
    FillGuest(kData, 100, 1);
    g->dataAddr = kData;
    g->dataCapacity = 100;
    SetText(g->sfoTitle, "My Game");
    SetText(g->sfoSaveTitle, "Chapter 3");
    SetText(g->sfoDetail, std::string(1024, 'D'));  // full field, no NUL
    g->sfoParentalLevel = 9;
    FillGuest(kIcon, 300, 2);
    // The members are the address, the capacity and the size, in that order. The size is 0 here
    // and the host file still gets 300 bytes, so in that case the capacity gives the length.
    g->icon0File = {kIcon, 300, 0, 0};
    g->snd0File = {kIcon + 0x1000, 50, 0, 0};
    FillGuest(kIcon + 0x1000, 50, 3);
    Bind();
    ASSERT_TRUE(param_.Save(&req_, "SAVE", true));

    EXPECT_EQ(LsA(Host("GAMESAVE")), ". .. DATA.BIN ICON0.PNG PARAM.SFO SND0.AT3");
    EXPECT_TRUE(Cmp(Host("GAMESAVE/DATA.BIN"), DumpGuest(kData, 100, "data")));
    EXPECT_EQ(Trim(Shell("sha256sum < " + ShellQuote(Host("GAMESAVE/ICON0.PNG")))),
              Trim(Shell("sha256sum < " + ShellQuote(DumpGuest(kIcon, 300, "icon")))));
    EXPECT_EQ(HostSize(Host("GAMESAVE/SND0.AT3")), 50);
    EXPECT_EQ(Text(req_.saveName, 20), "SAVE");

    auto sfo = ReadSfoOracle(Host("GAMESAVE/PARAM.SFO"));
    // The count is checked before the lookups below, because operator[] on the map would add any
    // key that is not there.
    ASSERT_EQ(sfo.size(), 8u);
    EXPECT_EQ(sfo["TITLE"].value, "My Game");
    EXPECT_EQ(sfo["TITLE"].max, 128);
    EXPECT_EQ(sfo["SAVEDATA_TITLE"].value, "Chapter 3");
    EXPECT_EQ(sfo["SAVEDATA_DETAIL"].max, 1024);
    // The field was filled to its last byte. Comparing 1000 of the 1024 characters proves the text
    // without fixing how its end is stored.
    EXPECT_EQ(sfo["SAVEDATA_DETAIL"].value.substr(0, 1000), std::string(1000, 'D'));
    EXPECT_EQ(sfo["PARENTAL_LEVEL"].kind, "i");
    EXPECT_EQ(sfo["PARENTAL_LEVEL"].value, "9");
    EXPECT_EQ(sfo["CATEGORY"].value, "MS");
    EXPECT_EQ(sfo["CATEGORY"].max, 4);
    EXPECT_EQ(sfo["SAVEDATA_DIRECTORY"].value, "GAMESAVE");
    EXPECT_EQ(sfo["SAVEDATA_DIRECTORY"].max, 64);
    EXPECT_EQ(sfo["SAVEDATA_PARAMS"].value, std::string(256, '0'));
    const std::string list = sfo["SAVEDATA_FILE_LIST"].value;
    // The list takes 3168 bytes, which is 99 entries of 32 bytes, and shows as 6336 hex digits. An
    // entry starts with a 13-byte name, or 26 digits. After a single secure save the rest is
    // zeros.
    ASSERT_EQ(list.size(), 3168u * 2);
    EXPECT_EQ(list.substr(0, 26), Hex(std::string("DATA.BIN\0\0\0\0\0", 13)));
    EXPECT_EQ(list.substr(26), std::string(list.size() - 26, '0'));
}

TEST_F(SavedataTest, DataLengthIsTheSizeWhenItFitsElseTheCapacity) {
    // A size of 0 or one above the capacity falls back to the capacity, so 100 of 64 writes 64.
    // The third case writes 40 bytes where 64 were before, and its check also shows that no tail
    // of the longer old file is left.
    const struct {
        uint32_t dataSize, capacity;
        int64_t written;
    } cases[] = {{0, 64, 64}, {100, 64, 64}, {40, 64, 40}, {64, 64, 64}};
    for (const auto &c : cases) {
        SavedataRequest *g = G();
        g->dataAddr = kData;
        g->dataSize = c.dataSize;
        g->dataCapacity = c.capacity;
        Bind();
        ASSERT_TRUE(param_.Save(&req_, "SAVE", false));
        EXPECT_EQ(HostSize(Host("GAMESAVE/DATA.BIN")), c.written) << c.dataSize << " of " << c.capacity;
    }
}

TEST_F(SavedataTest, SecureFileListKeepsOneEntryPerNameAndNonSecureSavesKeepOtherKeys) {
    SavedataRequest *g = G();
    g->dataAddr = kData;
    g->dataCapacity = 16;
    Bind();
    ASSERT_TRUE(param_.Save(&req_, "SAVE", true));
    // Saving the same file name again must find its existing entry. A second "DATA.BIN" would take
    // the place where "OTHER.BIN" is expected below.
    ASSERT_TRUE(param_.Save(&req_, "SAVE", true));
    SetText(g->fileName, "OTHER.BIN");
    Bind();
    ASSERT_TRUE(param_.Save(&req_, "SAVE", true));
    std::string list = ReadSfoOracle(Host("GAMESAVE/PARAM.SFO"))["SAVEDATA_FILE_LIST"].value;
    EXPECT_EQ(list.substr(0, 26), Hex(std::string("DATA.BIN\0\0\0\0\0", 13)));
    // Entries are 32 bytes apart, so the second one starts at hex digit 64 and anything from digit
    // 128 on is unused.
    EXPECT_EQ(list.substr(64, 26), Hex(std::string("OTHER.BIN\0\0\0\0", 13)));
    EXPECT_EQ(list.substr(128), std::string(list.size() - 128, '0'));
    EXPECT_EQ(std::set<std::string>({"DATA.BIN", "OTHER.BIN"}),
              SavedataParam::SecureFileNames("ms0:/PSP/SAVEDATA/GAMESAVE"));

    // An image written by someone else: its own key and file list survive a non-secure save,
    // its params are replaced by zeros.
    HostFile("GAMESAVE/PARAM.SFO",
             OracleSfoImage("EXTRA s 16 keep me\nSAVEDATA_FILE_LIST b 3168 414243\nSAVEDATA_PARAMS b 128 ffff\n"));
    // The file list of this image holds three bytes, far less than a full one. A non-secure save
    // passes it on as it is and does not pad or rebuild it, while keys the image lacks, such as
    // TITLE, are added.
    ASSERT_TRUE(param_.Save(&req_, "SAVE", false));
    auto sfo = ReadSfoOracle(Host("GAMESAVE/PARAM.SFO"));
    EXPECT_EQ(sfo["EXTRA"].value, "keep me");
    EXPECT_EQ(sfo["SAVEDATA_FILE_LIST"].value, "414243");
    EXPECT_EQ(sfo["SAVEDATA_PARAMS"].value, std::string(256, '0'));
    EXPECT_EQ(sfo["TITLE"].kind, "s");
}

TEST_F(SavedataTest, LoadFillsTheBuffersAndTellsTheWholeSize) {
    std::string data(300, 0);
    for (int i = 0; i < 300; ++i)
        data[i] = static_cast<char>(i * 7 + 1);
    HostFile("GAMESAVE/DATA.BIN", data);
    HostFile("GAMESAVE/PARAM.SFO", OracleSfoImage("TITLE s 128 Loaded title\nSAVEDATA_TITLE s 128 Part two\n"
                                                  "PARENTAL_LEVEL i 4 261\n"));
    HostFile("GAMESAVE/ICON0.PNG", std::string(40, 'I'));
    HostFile("GAMESAVE/PIC1.PNG", std::string(500, 'P'));
    SavedataRequest *g = G();
    g->dataAddr = kData;
    g->dataCapacity = 256;
    // The request still carries the placeholder. The folder comes from the name passed to Load,
    // which also ends up in req_.saveName.
    SetText(g->saveName, "<>");
    SetText(g->sfoDetail, "stale detail");
    g->icon0File = {kIcon, 100, 77, 0};
    g->pic1File = {kIcon + 0x1000, 200, 0, 0};
    g->snd0File = {kIcon + 0x2000, 200, 55, 0};  // no such file: keeps its size
    // The marker bytes reach beyond the 256-byte buffer, so the check of byte 256 shows that
    // loading a 300-byte file stops at the capacity.
    memset(GetPointer(kData), 0xEE, 512);
    Bind();
    ASSERT_TRUE(param_.Load(&req_, "SAVE", 0, false));

    EXPECT_EQ(req_.dataSize, 300u);
    EXPECT_TRUE(Cmp(Host("GAMESAVE/DATA.BIN"), DumpGuest(kData, 256, "loaded"), 256));
    EXPECT_EQ(GetPointer(kData)[256], 0xEE);
    EXPECT_EQ(req_.infoFlags, 1021u);
    EXPECT_EQ(Text(req_.saveName, 20), "SAVE");
    EXPECT_EQ(Text(req_.sfoTitle, 128), "Loaded title");
    EXPECT_EQ(Text(req_.sfoSaveTitle, 128), "Part two");
    // The image has no SAVEDATA_DETAIL, and the text that was in the request is cleared instead of
    // being passed off as the save's own.
    EXPECT_EQ(Text(req_.sfoDetail, 1024), "");
    // The file holds 261, which is 0x105, and the request gets the low byte, 5.
    EXPECT_EQ(req_.sfoParentalLevel, 5);
    EXPECT_EQ(req_.icon0File.size, 40u);
    // For an extra file the size is what was loaded: 40 for the icon that fits, 200 for a 500-byte
    // picture in a 200-byte buffer. This differs from dataSize, which tells the file's full 300
    // bytes.
    EXPECT_EQ(req_.pic1File.size, 200u);
    EXPECT_TRUE(Cmp(Host("GAMESAVE/PIC1.PNG"), DumpGuest(kIcon + 0x1000, 200, "pic"), 200));
    EXPECT_EQ(req_.snd0File.size, 55u);
}

TEST_F(SavedataTest, AnEmptyFileLoadsAsEmptyAndAMissingOneFails) {
    HostFile("GAMESAVE/DATA.BIN", "");
    HostFile("GAMESAVE/ICON0.PNG", "");
    SavedataRequest *g = G();
    g->dataAddr = kData;
    g->dataCapacity = 64;
    // The old sizes 99 and 33 must turn into 0. If they stayed, an empty file could not be told
    // from a load that touched nothing.
    g->dataSize = 99;
    g->icon0File = {kIcon, 64, 33, 0};
    Bind();
    ASSERT_TRUE(param_.Load(&req_, "SAVE", 0, false));
    EXPECT_EQ(req_.dataSize, 0u);
    EXPECT_EQ(req_.icon0File.size, 0u);
    EXPECT_EQ(req_.infoFlags, 1021u);

    // The vector starts with one byte, so the check that it is empty shows that ReadFile replaces
    // the contents and does not append.
    std::vector<uint8_t> bytes{1};
    EXPECT_TRUE(SavedataParam::ReadFile("ms0:/PSP/SAVEDATA/GAMESAVE/DATA.BIN", bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(SavedataParam::ReadFile("ms0:/PSP/SAVEDATA/GAMESAVE/NONE.BIN", bytes));

    Bind();
    req_.dataSize = 99;
    req_.infoFlags = 0;
    EXPECT_FALSE(param_.Load(&req_, "OTHER", 0, false));
    // A failed load changes neither the size nor the flags, so the caller still sees the values
    // set just above.
    EXPECT_EQ(req_.dataSize, 99u);
    EXPECT_EQ(req_.infoFlags, 0u);
}

TEST_F(SavedataTest, HostileNamesAreRefusedBeforeAnyPathIsBuilt) {
    // badFolder: the game and save names leave the root's direct children; otherwise only the
    // file name is bad, and the save's directory itself stays a fair target.
    const struct {
        const char *game, *save, *file;
        bool badFolder;
    } cases[] = {
        {"GAME", "../X", "DATA.BIN", true}, {"GAME", "A/B", "DATA.BIN", true}, {"GAME", "A\\B", "DATA.BIN", true},
        {".", "<>", "DATA.BIN", true},      {"", "..", "DATA.BIN", true},      {".", ".", "DATA.BIN", true},
        {"", "<>", "DATA.BIN", true},       {"/", "", "DATA.BIN", true},       {"GAME", "SAVE", "..", false},
        {"GAME", "SAVE", ".", false},       {"GAME", "SAVE", "a/b", false},    {"GAME", "SAVE", "..\\x", false},
    };
    HostFile("GAMESAVE/DATA.BIN", "keep");
    // The listing covers the whole scratch folder and not just the save-data root, so anything
    // created or removed outside the root shows up as well.
    const std::string before = Trim(Shell("cd " + ShellQuote(dir_.path()) + " && find . | LC_ALL=C sort"));
    for (const auto &c : cases) {
        SavedataRequest *g = G();
        SetText(g->gameName, c.game);
        SetText(g->saveName, c.save);
        SetText(g->fileName, c.file);
        g->dataAddr = kData;
        g->dataCapacity = 8;
        g->icon0File = {kIcon, 8, 0, 0};
        Bind();
        const std::string save = SavedataParam::RequestSaveName(&req_);
        EXPECT_FALSE(param_.Save(&req_, save, true)) << c.game << "|" << c.save << "|" << c.file;
        EXPECT_FALSE(param_.Load(&req_, save, 0, false)) << c.game << "|" << c.save << "|" << c.file;
        param_.DeleteDataFile(&req_);
        // In the other cases the folder is the valid GAMESAVE. Delete would remove it, and the
        // comparison after the loop would fail.
        if (c.badFolder) {
            EXPECT_FALSE(param_.Delete(&req_, -1)) << c.game << "|" << c.save;
            EXPECT_FALSE(param_.FillSizeInfo(&req_)) << c.game << "|" << c.save;
        }
    }
    // The listing compares names alone, so the contents of the one existing file are checked
    // separately below.
    EXPECT_EQ(Trim(Shell("cd " + ShellQuote(dir_.path()) + " && find . | LC_ALL=C sort")), before);
    EXPECT_EQ(Trim(Shell("cat " + ShellQuote(Host("GAMESAVE/DATA.BIN")))), "keep");
}

TEST_F(SavedataTest, BuffersThatLeaveGuestMemoryAreNotTouched) {
    SavedataRequest *g = G();
    // A data buffer running past the end of RAM: neither saved from nor loaded into.
    g->dataAddr = kRamEnd - 16;
    g->dataCapacity = 64;
    Bind();
    EXPECT_FALSE(param_.Save(&req_, "SAVE", false));
    // The empty listing means that GAMESAVE does not exist: the buffer is refused before the
    // folder is made.
    EXPECT_EQ(LsA(Host("GAMESAVE")), "");
    HostFile("GAMESAVE/DATA.BIN", std::string(64, 'x'));
    Bind();
    EXPECT_FALSE(param_.Load(&req_, "SAVE", 0, false));

    // An extra file whose buffer leaves memory is skipped; the rest of the save stands.
    g->dataAddr = kData;
    g->dataCapacity = 8;
    g->icon0File = {kRamEnd - 4, 8, 0, 0};
    // Adding this capacity to kIcon overflows 32 bits and gives 0x0881FFF0, an address inside RAM.
    // A check that just adds the two and compares the end would let it through.
    g->pic1File = {kIcon, 0xFFFFFFF0u, 0, 0};
    g->snd0File = {kIcon, 12, 0, 0};
    Bind();
    ASSERT_TRUE(param_.Save(&req_, "SAVE", false));
    EXPECT_EQ(LsA(Host("GAMESAVE")), ". .. DATA.BIN PARAM.SFO SND0.AT3");
    HostFile("GAMESAVE/ICON0.PNG", "icon");
    Bind();
    // The 5 marks the field. ICON0.PNG exists on the host, but its buffer is out of range, so the
    // size stays as it was, while SND0.AT3 is loaded and reports 12.
    req_.icon0File.size = 5;
    ASSERT_TRUE(param_.Load(&req_, "SAVE", 0, false));
    EXPECT_EQ(req_.icon0File.size, 5u);
    EXPECT_EQ(req_.snd0File.size, 12u);
}

TEST_F(SavedataTest, AFailedParamSfoWriteFailsTheSave) {
    // A directory with the name of the file makes writing PARAM.SFO impossible even for root, whom
    // file permissions would not stop.
    Shell("mkdir -p " + ShellQuote(Host("GAMESAVE/PARAM.SFO")));
    SavedataRequest *g = G();
    g->dataAddr = kData;
    g->dataCapacity = 8;
    Bind();
    EXPECT_FALSE(param_.Save(&req_, "SAVE", false));
    // The data file fitted and could have been written, yet it is not there after the failure: a
    // save without its PARAM.SFO leaves no data file behind.
    EXPECT_EQ(LsA(Host("GAMESAVE")), ". .. PARAM.SFO");
}

// The card on a 256 KiB tmpfs of its own (the tests run as root), where a save can run out of room.
class SavedataSmallCardTest : public SavedataTest {
protected:
    void SetUp() override {
        SavedataTest::SetUp();
        // The card object is dropped before the mount and made again after it, so that it works on
        // the tmpfs and not on the folder below. The mount also hides the root made by the base
        // class, which is why Init runs a second time.
        pspFileSystem.Reset();
        card_.reset();
        const std::string ms = dir_ / "ms";
        if (mount("tmpfs", ms.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs for the small card: " << strerror(errno);
        // TearDown also runs after a skip, so the flag tells it whether there is anything to
        // unmount.
        mounted_ = true;
        card_ = std::make_unique<DirectoryFileSystem>(&pspFileSystem, ms, FileSystemFlags::FatShortNames);
        pspFileSystem.AttachDevice("ms0:", card_.get());
        SavedataParam::Init();
    }
    void TearDown() override {
        // The base class closes the card first and the unmount follows. It has to happen here,
        // before the destructor of dir_ removes the folder. MNT_DETACH lets it succeed even if
        // something still uses the mount.
        SavedataTest::TearDown();
        if (mounted_)
            umount2((dir_ / "ms").c_str(), MNT_DETACH);
    }
    // Every file under the save-data root with its sum, for "nothing changed and nothing was left".
    std::string Files() const {
        // With -r nothing is run when find prints no file, so an empty root gives an empty string
        // and not the sum of empty input.
        return Shell("cd " + ShellQuote(Root()) + " && find . -type f | LC_ALL=C sort | xargs -r sha256sum");
    }
    std::string Guest(uint32_t address, uint32_t size) const {
        return std::string(reinterpret_cast<const char *>(GetPointer(address)), size);
    }
    // A save of GAMEFULL with a title, data, an ICON0 and a PIC1 (none of a size of 0).
    bool SaveFull(const std::string &title, uint32_t dataBytes, uint32_t iconBytes, uint32_t pic1Bytes = 0) {
        SavedataRequest *g = G();
        SetText(g->saveName, "FULL");
        SetText(g->sfoTitle, title);
        // The byte count doubles as the seed, so saves of different sizes usually differ in
        // content as well. Both extra files read from the same icon buffer, which is filled for
        // iconBytes alone.
        FillGuest(kBigData, dataBytes, dataBytes);
        saved_ = Guest(kBigData, dataBytes);
        g->dataAddr = kBigData;
        g->dataCapacity = dataBytes;
        // With a size of 0 the capacity decides how much is written. The value of an earlier call
        // must not stay here and shorten the data.
        g->dataSize = 0;
        FillGuest(kBigIcon, iconBytes, iconBytes + 1);
        g->icon0File = {iconBytes ? kBigIcon : 0, iconBytes, 0, 0};
        g->pic1File = {pic1Bytes ? kBigIcon : 0, pic1Bytes, 0, 0};
        Bind();
        return param_.Save(&req_, "FULL", false);
    }
    struct Loaded {
        bool ok;
        std::string data, title, icon;
    };
    Loaded LoadFull() {
        SavedataRequest *g = G();
        // SaveFull leaves its data in these same buffers. Clearing them makes sure that what is
        // compared afterwards was read from the card.
        memset(GetPointer(kBigData), 0, kBigBytes);
        memset(GetPointer(kBigIcon), 0, kBigBytes);
        g->dataAddr = kBigData;
        g->dataCapacity = kBigBytes;
        g->icon0File = {kBigIcon, kBigBytes, 0, 0};
        g->pic1File = {};
        SetText(g->sfoTitle, "");
        Bind();
        Loaded out{param_.Load(&req_, "FULL", 0, false), "", "", ""};
        // dataSize tells the file's whole length, even beyond the buffer. Taking that many bytes
        // is right as long as no test saves more than kBigBytes.
        out.data = Guest(kBigData, req_.dataSize);
        out.title = Text(req_.sfoTitle, 128);
        out.icon = Guest(kBigIcon, req_.icon0File.size);
        return out;
    }

    // 400000 bytes are 0x61A80, so the data ends at 0x08961A80, below the icon buffer, and the
    // icon ends well before kRamEnd. A larger kBigBytes has to keep both true.
    static constexpr uint32_t kBigData = 0x08900000;
    static constexpr uint32_t kBigIcon = 0x08980000;
    static constexpr uint32_t kBigBytes = 400000;
    std::string saved_;  // the data of the last save
    bool mounted_ = false;
};

TEST_F(SavedataSmallCardTest, ASaveThatDoesNotFitLeavesTheOldSaveWhole) {
    ASSERT_TRUE(SaveFull("old", 20000, 100));
    const Loaded old = LoadFull();
    ASSERT_TRUE(old.ok);
    ASSERT_EQ(old.data.size(), 20000u);
    ASSERT_EQ(old.title, "old");
    ASSERT_EQ(old.icon.size(), 100u);
    const std::string files = Files();

    // Data that does not fit, alone or beside an extra file that does; data that takes the
    // last free byte and leaves no room for its PARAM.SFO.
    struct statvfs card {};
    ASSERT_EQ(statvfs((dir_ / "ms").c_str(), &card), 0);
    // The free space is measured with the old save in place, so the last case below asks for what
    // is left beside it and not for what would be free without it.
    const uint32_t freeBytes = static_cast<uint32_t>(card.f_bavail * card.f_frsize);
    // The cases of 400000 bytes depend on this. On a card with more room they would succeed, and
    // the test would prove nothing.
    ASSERT_LT(freeBytes, kBigBytes);
    const struct {
        uint32_t data, icon;
    } refused[] = {{400000, 0}, {400000, 100}, {freeBytes - 1, 0}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::to_string(c.data) + " + " + std::to_string(c.icon));
        EXPECT_FALSE(SaveFull("new", c.data, c.icon));
        // The comparison includes checksums, so it catches changed contents, lost files and
        // temporary files left on the card alike.
        EXPECT_EQ(Files(), files);
        const Loaded now = LoadFull();
        EXPECT_TRUE(now.ok);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the 20000 bytes of both
        // strings.
        EXPECT_TRUE(now.data == old.data);
        EXPECT_EQ(now.title, "old");
        EXPECT_TRUE(now.icon == old.icon);
    }

    // A new save that does not fit leaves no folder behind.
    SetText(G()->gameName, "OTHER");
    EXPECT_FALSE(SaveFull("new", 400000, 0));
    EXPECT_EQ(LsA(Root()), ". .. GAMEFULL");
    SetText(G()->gameName, "GAME");

    // Extra files that do not fit leave the old one, or none, and the save stands.
    ASSERT_TRUE(SaveFull("new", 1000, 400000, 400000));
    const Loaded now = LoadFull();
    EXPECT_TRUE(now.ok);
    EXPECT_TRUE(now.data == saved_);
    EXPECT_EQ(now.data.size(), 1000u);
    EXPECT_EQ(now.title, "new");
    // The new icon of 400000 bytes did not fit, so the icon of 100 bytes from the first save is
    // still there, next to the new data and title. PIC1 had no earlier file, so none appears.
    EXPECT_TRUE(now.icon == old.icon);
    EXPECT_EQ(LsA(Host("GAMEFULL")), ". .. DATA.BIN ICON0.PNG PARAM.SFO");
}

TEST_F(SavedataTest, DeleteRemovesOneSaveDirectoryWithEverythingInIt) {
    HostFile("GAMESAVE/DATA.BIN", "1");
    HostFile("GAMESAVE/SUB/DEEP/X.BIN", "2");
    HostFile("GAMEKEEP/DATA.BIN", "3");
    HostFile("GAME/DATA.BIN", "4");
    Bind();
    // Bind builds the list, and entry 0 is GAMESAVE. Delete takes an index into that list, so the
    // later calls with 0 and 5 test a folder that is gone and an entry that does not exist.
    ASSERT_EQ(param_.FilledCount(), 1);
    EXPECT_TRUE(param_.Delete(&req_, 0));
    // GAME and GAMEKEEP share the beginning of the name and survive, so the folder is matched by
    // its full name.
    EXPECT_EQ(LsA(Root()), ". .. GAME GAMEKEEP");
    EXPECT_FALSE(param_.Delete(&req_, 0));  // gone already
    EXPECT_FALSE(param_.Delete(&req_, 5));  // no such entry
    EXPECT_EQ(LsA(Root()), ". .. GAME GAMEKEEP");

    // "<>" names the directory of the game name alone.
    SetText(G()->saveName, "<>");
    Bind();
    EXPECT_TRUE(param_.Delete(&req_, 0));
    EXPECT_EQ(LsA(Root()), ". .. GAMEKEEP");

    // Never the root: an empty game name is refused.
    SetText(G()->gameName, "");
    SetText(G()->saveName, "GAMEKEEP");
    Bind();
    // Joined with an empty game name, "GAMEKEEP" is the name of an existing folder. The refusal is
    // therefore due to the empty game name and not to a folder that cannot be found.
    EXPECT_FALSE(param_.Delete(&req_, -1));
    EXPECT_EQ(LsA(Root()), ". .. GAMEKEEP");
}

TEST_F(SavedataTest, DeleteDataFileErasesOnlyThatFile) {
    HostFile("GAMESAVE/DATA.BIN", "1");
    HostFile("GAMESAVE/OTHER.BIN", "2");
    HostFile("GAMESAVE/PARAM.SFO", "3");
    Bind();
    EXPECT_EQ(param_.DeleteDataFile(&req_), 0);
    EXPECT_EQ(LsA(Host("GAMESAVE")), ". .. OTHER.BIN PARAM.SFO");
    // Erasing a file that is already gone counts as success, so a caller may repeat the request.
    EXPECT_EQ(param_.DeleteDataFile(&req_), 0);
    // An empty file name would leave just the folder's own path, and ".." would lead to the root.
    // Both are refused with an error, and the folder keeps its files.
    SetText(G()->fileName, "");
    Bind();
    EXPECT_EQ(param_.DeleteDataFile(&req_), SavedataError::DeleteFailed);
    EXPECT_EQ(param_.DeleteDataFile(nullptr), SavedataError::DeleteFailed);
    SetText(G()->fileName, "..");
    Bind();
    EXPECT_EQ(param_.DeleteDataFile(&req_), SavedataError::DeleteFailed);
    EXPECT_EQ(LsA(Host("GAMESAVE")), ". .. OTHER.BIN PARAM.SFO");
}

// The list.

TEST_F(SavedataTest, InitMakesTheRootOnlyWhenItIsMissing) {
    HostFile("GAMESAVE/DATA.BIN", "x");
    SavedataParam::Init();
    EXPECT_EQ(LsA(Root()), ". .. GAMESAVE");
    // PSP is removed together with SAVEDATA, so Init has to create both levels.
    Shell("rm -rf " + ShellQuote(dir_ / "ms/PSP"));
    SavedataParam::Init();
    EXPECT_EQ(Trim(Shell("stat -c %F " + ShellQuote(Root()))), "directory");
    EXPECT_EQ(LsA(Root()), ". ..");
}

TEST_F(SavedataTest, AnEmptySaveNameAddressesTheGameDirectory) {
    HostFile("GAME/DATA.BIN", "12345");
    SetText(G()->saveName, "<>");
    Bind();
    ASSERT_EQ(param_.FilledCount(), 1);
    EXPECT_EQ(param_.Entry(0)->size, 5);
    // "<>" is turned into an empty name, so the entry's path is the game name's folder with
    // nothing added.
    EXPECT_EQ(param_.Entry(0)->saveName, "");
    EXPECT_EQ(param_.GetSaveFilePath(&req_, 0), "ms0:/PSP/SAVEDATA/GAME");
}

TEST_F(SavedataTest, PlaceholderNamesTakeTheNextSavesInListingOrder) {
    for (const char *name : {"GAMEC", "GAMEA", "GAMEB", "OTHERX", "GAMED"})
        HostFile(std::string(name) + "/DATA.BIN", "x");
    Shell("mkdir -p " + ShellQuote(Host("GAMEE")));  // no data file
    char *names = reinterpret_cast<char *>(GetPointer(kNames));
    // The list is made of 20-byte name fields and ends at the first empty one. Clearing six of
    // them leaves that end in place after the three names.
    memset(names, 0, 20 * 6);
    strcpy(names, "A");
    strcpy(names + 20, "<>");
    strcpy(names + 40, "<>");
    G()->saveNameListAddr = kNames;
    Bind();
    // The host's own directory order (readdir) decides which saves the placeholders take.
    std::vector<std::string> expected = {"A"};
    std::istringstream order(Shell("ls -f -1 " + ShellQuote(Root())));
    for (std::string name; std::getline(order, name) && expected.size() < 3;) {
        // This repeats the engine's choice: the folder has to start with the game name, must not
        // be listed by name already (GAMEA), and needs a data file (GAMEE has none). Cutting four
        // characters leaves the save name, so "GAMEC" gives "C".
        if (name.rfind("GAME", 0) == 0 && name != "GAMEA" && name != "GAMEE")
            expected.push_back(name.substr(4));
    }
    ASSERT_EQ(param_.FilledCount(), 3);
    ASSERT_EQ(param_.EntryCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(param_.Entry(i)->saveName, expected[i]);
        EXPECT_EQ(param_.Entry(i)->size, 1);
        EXPECT_EQ(param_.Entry(i)->index, i);
    }
    // The second argument limits the search to that many entries from the front. The third entry
    // is at index 2, so it is found among 3 but not among 2.
    EXPECT_TRUE(param_.IsInList(expected[2], 3));
    EXPECT_FALSE(param_.IsInList(expected[2], 2));

    // Without missing saves (LISTLOAD) the walk stops at the first candidate without a data
    // file, wherever the host lists it.
    Shell("rm -rf " + ShellQuote(Root()) + "/*");
    HostFile("GAMEF/DATA.BIN", "f");
    Shell("mkdir -p " + ShellQuote(Host("GAMEE")));
    memset(names, 0, 40);
    // Of the old list, the third field still holds "<>". It has no effect, because the second
    // field is empty and ends the list.
    strcpy(names, "<>");
    G()->mode = SavedataMode::ListLoad;
    Bind();
    std::istringstream order2(Shell("ls -f -1 " + ShellQuote(Root()) + " | grep '^GAME'"));
    std::string first;
    std::getline(order2, first);
    // The result depends on the host. If GAMEE is listed first, the walk stops there with nothing
    // filled, and if GAMEF comes first it takes the slot. ListSave passes over GAMEE, so it finds
    // F in either order.
    ASSERT_EQ(param_.FilledCount(), first == "GAMEF" ? 1 : 0) << first;
    G()->mode = SavedataMode::ListSave;
    Bind();
    ASSERT_EQ(param_.FilledCount(), 1);
    EXPECT_EQ(param_.Entry(0)->saveName, "F");
}

TEST_F(SavedataTest, ListModesDecideWhetherMissingSavesGetEmptySlots) {
    HostFile("GAMEB/DATA.BIN", "bb");
    char *names = reinterpret_cast<char *>(GetPointer(kNames));
    memset(names, 0, 20 * 6);
    strcpy(names, "A");
    strcpy(names + 20, "B");
    strcpy(names + 40, "../C");  // refused: no slot in any mode
    strcpy(names + 60, "D");
    G()->saveNameListAddr = kNames;
    // The empty slots share one icon, made from the new-entry block's PNG in guest memory.
    SavedataFileRef *newEntry = reinterpret_cast<SavedataFileRef *>(GetPointer(kBlock));
    *newEntry = {kIcon, 0, 128, 0};
    G()->newEntryAddr = kBlock;

    G()->mode = SavedataMode::ListLoad;
    Bind();
    // EntryCount counts the names in the list, the refused one included, while FilledCount counts
    // the slots that can be used. Here that is 4 against 1, and 3 in ListSave.
    EXPECT_EQ(param_.EntryCount(), 4);
    ASSERT_EQ(param_.FilledCount(), 1);
    EXPECT_EQ(param_.Entry(0)->saveName, "B");
    EXPECT_EQ(param_.Entry(0)->icon, nullptr);

    G()->mode = SavedataMode::ListSave;
    Bind();
    ASSERT_EQ(param_.FilledCount(), 3);
    EXPECT_EQ(param_.Entry(0)->saveName, "A");
    EXPECT_EQ(param_.Entry(0)->size, 0);
    EXPECT_EQ(param_.Entry(1)->saveName, "B");
    EXPECT_EQ(param_.Entry(1)->size, 2);
    EXPECT_EQ(param_.Entry(2)->saveName, "D");
    ASSERT_NE(param_.Entry(0)->icon, nullptr);
    // The pointers are compared, not the contents: both empty slots refer to the same icon object.
    EXPECT_EQ(param_.Entry(0)->icon, param_.Entry(2)->icon);
    EXPECT_EQ(param_.Entry(0)->icon->pngAddress, kIcon);
    EXPECT_EQ(param_.Entry(0)->icon->pngSize, 128u);

    // A PNG that would run past the end of memory gives no icon.
    *newEntry = {kRamEnd - 8, 0, 128, 0};
    Bind();
    EXPECT_EQ(param_.Entry(0)->icon, nullptr);

    // A list that runs into the end of memory ends there.
    const uint32_t tail = kRamEnd - 40;
    memset(GetPointer(tail), 0, 40);
    strcpy(reinterpret_cast<char *>(GetPointer(tail)), "A");
    strcpy(reinterpret_cast<char *>(GetPointer(tail + 20)), "B");
    G()->saveNameListAddr = tail;
    Bind();
    EXPECT_EQ(param_.EntryCount(), 2);

    // A list without its empty end is cut at a cap far above any game's list.
    for (uint32_t i = 0; i < 6000; ++i)
        snprintf(reinterpret_cast<char *>(GetPointer(kNames + 20 * i)), 20, "N%u", i);
    // The 6000 names take 120000 bytes, more than the 65536 between kNames and kBlock, so they
    // overwrite the new-entry block. This part therefore has to stay behind the icon checks.
    G()->saveNameListAddr = kNames;
    G()->mode = SavedataMode::ListLoad;
    Bind();
    // The bounds are wide on purpose of the check: the cap may change without touching the test,
    // as long as it lies from 1000 to 5999.
    EXPECT_GE(param_.EntryCount(), 1000);
    EXPECT_LT(param_.EntryCount(), 6000);
    EXPECT_EQ(param_.FilledCount(), 0);
}

TEST_F(SavedataTest, FilledSlotsCarryTheSaveTextsIconAndTime) {
    HostFile("GAMESAVE/DATA.BIN", std::string(1234, 'd'));
    HostFile("GAMESAVE/ICON0.PNG", "png");
    HostFile("GAMESAVE/PARAM.SFO", OracleSfoImage("TITLE s 200 " + std::string(150, 'T') +
                                                  "\nSAVEDATA_DETAIL s 1024 Some detail\n"));
    Shell("touch -m -d '2011-03-04 05:06:07' " + ShellQuote(Host("GAMESAVE/DATA.BIN")));
    Bind();
    ASSERT_EQ(param_.FilledCount(), 1);
    const SaveFileInfo *e = param_.Entry(0);
    EXPECT_EQ(e->size, 1234);
    // The title in the file has 150 characters, and the slot holds 127 of them plus the closing
    // NUL. The save title has no key in the image and comes out empty.
    EXPECT_EQ(std::string(e->title), std::string(127, 'T'));
    EXPECT_EQ(std::string(e->saveTitle), "");
    EXPECT_EQ(std::string(e->saveDetail), "Some detail");
    ASSERT_NE(e->icon, nullptr);
    EXPECT_EQ(e->icon->filename, "ms0:/PSP/SAVEDATA/GAMESAVE/ICON0.PNG");
    tm t{};
    t.tm_sec = e->modifiedTime.tm_sec;
    t.tm_min = e->modifiedTime.tm_min;
    t.tm_hour = e->modifiedTime.tm_hour;
    t.tm_mday = e->modifiedTime.tm_mday;
    t.tm_mon = e->modifiedTime.tm_mon;
    t.tm_year = e->modifiedTime.tm_year;
    // With -1 mktime works out itself whether daylight saving time applied on that date. The
    // result is then the same count of seconds that date prints, whatever time zone the host uses.
    t.tm_isdst = -1;
    EXPECT_EQ(static_cast<int64_t>(mktime(&t)),
              std::stoll(Trim(Shell("date -r " + ShellQuote(Host("GAMESAVE/DATA.BIN")) + " +%s"))));
}

TEST_F(SavedataTest, FocusRulesPickTheInitialEntry) {
    // Slots S0..S3: sizes and modification years.
    const struct {
        const char *name;
        int size;
        const char *date;
    } slots[] = {{"S0", 0, nullptr}, {"S1", 3, "2010-06-01"}, {"S2", 5, "2005-06-01"}, {"S3", 7, "2005-06-01"}};
    char *names = reinterpret_cast<char *>(GetPointer(kNames));
    memset(names, 0, 20 * 5);
    for (int i = 0; i < 4; ++i) {
        strcpy(names + 20 * i, slots[i].name);
        if (slots[i].size) {
            const std::string rel = std::string("GAME") + slots[i].name + "/DATA.BIN";
            HostFile(rel, std::string(slots[i].size, 'x'));
            Shell(std::string("touch -m -d ") + slots[i].date + " " + ShellQuote(Host(rel)));
        }
    }
    G()->saveNameListAddr = kNames;
    G()->mode = SavedataMode::ListSave;
    SetText(G()->saveName, "S2");
    Bind();
    ASSERT_EQ(param_.FilledCount(), 4);
    // By focus value: 0 takes the slot named in the request (S2), 1 the first, 2 the last, 3 the
    // newest (S1, 2010), 4 the oldest (S2, the first of two from 2005), 5 the first with data, 6
    // the last with data, 7 the first empty, 8 the last empty. S0 is the one empty slot, so 7 and
    // 8 agree, and 9 gives 0.
    const int expected[] = {2, 0, 3, 1, 2, 1, 3, 0, 0, 0};
    for (int focus = 0; focus <= 9; ++focus)
        EXPECT_EQ(param_.FocusIndex(focus), expected[focus]) << "focus " << focus;

    // Data in the last slot only, then in every slot, then an empty list.
    memset(names, 0, 20 * 5);
    strcpy(names, "E0");
    strcpy(names + 20, "E1");
    strcpy(names + 40, "S3");
    Bind();
    EXPECT_EQ(param_.FocusIndex(5), 2);
    EXPECT_EQ(param_.FocusIndex(8), 1);
    // The third field still holds S3, so the list is S1, S2, S3 and has no empty slot. Focus 7
    // then finds nothing and falls back to 0.
    strcpy(names, "S1");
    strcpy(names + 20, "S2");
    Bind();
    EXPECT_EQ(param_.FocusIndex(7), 0);
    EXPECT_EQ(param_.FocusIndex(4), 1);  // 2005 twice: the first wins
    G()->mode = SavedataMode::ListLoad;
    strcpy(names, "E0");
    strcpy(names + 20, "E1");
    strcpy(names + 40, "E2");
    Bind();
    ASSERT_EQ(param_.FilledCount(), 0);
    EXPECT_EQ(param_.FocusIndex(2), 0);
    EXPECT_EQ(param_.SelectedSave(), 0);
    // An index outside the list is not taken over, and asking for such an entry gives null.
    param_.SetSelectedSave(-1);
    EXPECT_EQ(param_.SelectedSave(), 0);
    EXPECT_EQ(param_.Entry(-1), nullptr);
}

TEST_F(SavedataTest, SaveStateRestoresTheSlotsWithTextsTimesAndIcons) {
    char *names = reinterpret_cast<char *>(GetPointer(kNames));
    memset(names, 0, 20 * 6);
    for (int i = 0; i < 5; ++i) {
        const std::string name{'N', static_cast<char>('0' + i)};
        strcpy(names + 20 * i, name.c_str());
        // The even slots get a save with an icon and a title, and the odd ones stay empty. This
        // way the stream carries slots with and without an icon.
        if (i % 2 == 0) {
            HostFile("GAME" + name + "/DATA.BIN", std::string(10 + i, 'x'));
            HostFile("GAME" + name + "/ICON0.PNG", "png");
            HostFile("GAME" + name + "/PARAM.SFO", OracleSfoImage("SAVEDATA_TITLE s 128 Title " + name + "\n"));
        }
    }
    G()->saveNameListAddr = kNames;
    G()->mode = SavedataMode::ListSave;
    Bind();
    param_.SetSelectedSave(3);
    ASSERT_EQ(param_.FilledCount(), 5);

    // The measuring pass writes nothing and just counts, so the buffer has exactly the size the
    // saving pass needs. All three passes go through the same SerializeState, and the order of its
    // fields must not depend on the mode.
    StateStream measure(StateStreamMode::Measure);
    param_.SerializeState(measure);
    std::vector<uint8_t> buffer(measure.Position());
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    param_.SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);

    // No request is bound to this object, so the slots it has after loading come from the stream
    // alone.
    SavedataParam restored;
    StateStream load(buffer.data(), buffer.size(), StateStreamMode::Load);
    restored.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    // Ending exactly at the buffer's end shows that loading read the same number of bytes as
    // saving wrote.
    EXPECT_EQ(load.Position(), buffer.size());
    ASSERT_EQ(restored.EntryCount(), 5);
    ASSERT_EQ(restored.FilledCount(), 5);
    EXPECT_EQ(restored.SelectedSave(), 3);
    for (int i = 0; i < 5; ++i) {
        const SaveFileInfo *a = param_.Entry(i);
        const SaveFileInfo *b = restored.Entry(i);
        EXPECT_EQ(a->size, b->size);
        EXPECT_EQ(a->saveName, b->saveName);
        EXPECT_EQ(a->index, b->index);
        EXPECT_STREQ(a->saveTitle, b->saveTitle);
        EXPECT_TRUE(a->modifiedTime == b->modifiedTime);
        ASSERT_EQ(a->icon != nullptr, b->icon != nullptr) << i;
        if (a->icon) {
            EXPECT_EQ(a->icon->filename, b->icon->filename);
        }
    }
    EXPECT_STREQ(restored.Entry(2)->saveTitle, "Title N2");

    // A count no stream could hold fails the load instead of allocating.
    size_t countAt = 0;
    for (; countAt + 4 <= buffer.size(); ++countAt) {
        int32_t v;
        memcpy(&v, buffer.data() + countAt, 4);
        int32_t next;
        memcpy(&next, buffer.data() + countAt + 4, 4);
        if (v == 3 && next == 5)
            break;
    }
    const int32_t huge = 0x7FFFFFFF;
    memcpy(buffer.data() + countAt + 4, &huge, 4);
    SavedataParam hostile;
    StateStream bad(buffer.data(), buffer.size(), StateStreamMode::Load);
    hostile.SerializeState(bad);
    // The count is rejected before any slot is made, so the object stays empty and the stream
    // keeps the error for its owner to see.
    EXPECT_GE(bad.ErrorLevel(), 2);
    EXPECT_EQ(hostile.EntryCount(), 0);
}

// Queries.

TEST(SavedataSizeTextTest, UnitsStepByPowersOf1024) {
    // The value is cut and not rounded, so 1048575, one byte below 1 MB, is "1023 KB". TB is the
    // largest unit, so the largest 64-bit number stays at 16777215 TB.
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},
                 {1048575, "1023 KB"}, {3ULL << 30, "3 GB"},      {1ULL << 42, "4 TB"},
                 {~0ULL, "16777215 TB"}, {(1ULL << 20) * 5 + 1, "5 MB"}};
    for (const auto &c : cases)
        EXPECT_EQ(SavedataParam::SizeText(c.bytes), c.text) << c.bytes;
}

TEST_F(SavedataTest, SizeBlocksCountSectorsOfTheSaveAndOfTheRequest) {
    HostFile("GAMESAVE/A.BIN", "1");
    HostFile("GAMESAVE/B.BIN", std::string(40000, 'b'));
    SavedataRequest *g = G();
    g->freeSpaceAddr = kBlock;
    g->saveSpaceAddr = kBlock + 0x100;
    g->neededSpaceAddr = kBlock + 0x200;
    auto *save = reinterpret_cast<SavedataSaveSpace *>(GetPointer(kBlock + 0x100));
    memset(save, 0, sizeof(*save));
    SetText(save->gameName, "GAME");
    SetText(save->saveName, "SAVE");
    // Without a data file name, the request has no data of its own to count. This gives the base
    // need of 2 sectors, which the second half adds to.
    SetText(g->fileName, "");
    Bind();
    EXPECT_EQ(param_.FillSizeBlocks(&req_), 0);
    // A sector has 32 KiB and each file is rounded up by itself: 1 byte takes one sector and 40000
    // bytes take two. That makes 3 sectors, or 96 KB.
    EXPECT_EQ(save->usedSectors, 3u);
    EXPECT_EQ(save->usedKB, 96);
    EXPECT_EQ(Text(save->usedText, 8), "96 KB");
    EXPECT_EQ(save->usedKB2, 96);
    EXPECT_EQ(Text(save->usedText2, 8), "96 KB");
    auto *needed = reinterpret_cast<SavedataNeededSpace *>(GetPointer(kBlock + 0x200));
    EXPECT_EQ(needed->neededSectors, 2);
    EXPECT_EQ(needed->neededKB, 64);
    EXPECT_EQ(Text(needed->neededText, 8), "64 KB");

    // The free space against df on the same folder (others write to this disk: a margin).
    auto *space = reinterpret_cast<SavedataFreeSpace *>(GetPointer(kBlock));
    EXPECT_EQ(space->sectorBytes, 0x8000u);
    const uint64_t dfBytes = std::stoull(Trim(Shell("df -B1 --output=avail " + ShellQuote(dir_.path()) + " | tail -1")));
    // The reported space is limited to the card's size, so a large host disk does not show
    // through. Both margins below mean 512 MiB, once in KB and once in sectors of 32 KB.
    const uint64_t expectedKB = std::min<uint64_t>(dfBytes, kMemStickCardSize) >> 10;
    EXPECT_NEAR(static_cast<double>(space->freeKB), static_cast<double>(expectedKB), 512.0 * 1024);
    EXPECT_NEAR(static_cast<double>(space->freeSectors), static_cast<double>(expectedKB / 32), 16.0 * 1024);
    EXPECT_EQ(Text(space->freeText, 8).substr(0, 8), SavedataParam::SizeText(uint64_t(space->freeKB) << 10).substr(0, 8));

    // A request that writes a data file and extra files needs their sectors too.
    g = G();
    SetText(g->fileName, "DATA.BIN");
    g->dataSize = 1;
    g->icon0File.size = 0x8001;
    g->snd0File.size = 0x8000;
    SetText(save->saveName, "NONE");
    Bind();
    EXPECT_EQ(param_.FillSizeBlocks(&req_), SavedataError::SizesNoData);
    // To the base of 2 come 1 sector for the single data byte, 2 for 0x8001 bytes, which is one
    // byte over a sector, and 1 for exactly 0x8000. The sum is 6 sectors, or 192 KB.
    EXPECT_EQ(needed->neededSectors, 2 + 1 + 2 + 1);
    EXPECT_EQ(needed->neededKB, 6 * 32);
    EXPECT_EQ(Text(needed->neededText2, 8), "192 KB");
    // The save does not exist, which decides the result, but the needed space is filled in all the
    // same. The used text is cleared to NULs and does not read "0 KB".
    EXPECT_EQ(save->usedSectors, 0u);
    EXPECT_EQ(std::string(save->usedText, 8), std::string(8, '\0'));
    EXPECT_EQ(param_.FillSizeBlocks(nullptr), SavedataError::SizesNoData);
}

TEST_F(SavedataTest, SizeInfoTellsWhetherTheSaveExistsAndLeavesItsHeaderAlone) {
    SavedataRequest *g = G();
    g->sizeInfoAddr = kBlock;
    auto *info = reinterpret_cast<SavedataSizeInfo *>(GetPointer(kBlock));
    // The marker byte shows which parts of the block are written. The first 16 bytes must keep it.
    memset(info, 0xAA, sizeof(*info));
    Bind();
    EXPECT_FALSE(param_.FillSizeInfo(&req_));
    HostFile("GAMESAVE/DATA.BIN", "x");
    EXPECT_TRUE(param_.FillSizeInfo(&req_));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(info->untouched[i], 0xAA);
    EXPECT_EQ(info->sectorBytes, 0x8000u);
    // The text here is cut to 7 characters so that the closing NUL fits, unlike the free-space
    // block above, whose text may use all 8.
    EXPECT_EQ(info->freeText[7], 0);
    EXPECT_EQ(Text(info->freeText, 8), SavedataParam::SizeText(uint64_t(info->freeKB) << 10).substr(0, 7));
    EXPECT_EQ(info->answerKB, 0u);
    EXPECT_EQ(std::string(info->answerText, 5), std::string("0 KB\0", 5));
    EXPECT_EQ(std::string(info->answerText2, 5), std::string("0 KB\0", 5));
    // The text is written up to and including its NUL, and the rest of the field keeps what the
    // guest had there.
    EXPECT_EQ(static_cast<uint8_t>(info->answerText[5]), 0xAA);

    // A block that would end past the end of memory is not written.
    g->sizeInfoAddr = kRamEnd - 20;
    memset(GetPointer(kRamEnd - 20), 0x55, 20);
    Bind();
    // The result tells whether the save exists, not whether the block could be written, so it is
    // still true.
    EXPECT_TRUE(param_.FillSizeInfo(&req_));
    EXPECT_EQ(GetPointer(kRamEnd - 20)[19], 0x55);
}

// Python's fnmatch is the oracle once our '*' rule is spelled in its syntax: a '*' that is not
// the pattern's last character stands for one or more characters ("?*").
TEST(SavedataNameMatchTest, AgreesWithFnmatchOnRandomNamesAndPatterns) {
    // The fixed seed makes a failing case come back on the next run. Plain remainders are used
    // because the standard leaves the output of its distributions to the library, while the
    // generator's sequence is fixed.
    std::mt19937 rng(20261227);
    // Names contain '?' and '*' too, which must count there as ordinary characters. No '[' occurs
    // in either alphabet, because fnmatch would read it as the start of a set.
    const std::string nameChars = "ABa?*";
    const std::string patternChars = "ABa?**";
    std::ostringstream input;
    std::vector<std::pair<std::string, std::string>> cases;
    for (int i = 0; i < 3000; ++i) {
        std::string name, pattern;
        for (int n = rng() % 7; n > 0; --n)
            name.push_back(nameChars[rng() % nameChars.size()]);
        for (int n = rng() % 6; n > 0; --n)
            pattern.push_back(patternChars[rng() % patternChars.size()]);
        cases.emplace_back(name, pattern);
        // The separator in front keeps a case with an empty name and an empty pattern from being a
        // blank line, and it is in neither alphabet. Each line therefore splits into exactly three
        // parts.
        input << "|" << name << "|" << pattern << "\n";
    }
    // The pattern "A*B" becomes "A?*B", which needs a character in between, while "A*" stays as it
    // is and also matches "A". fnmatchcase is used because it tells upper from lower case on every
    // platform.
    const std::string script =
        "import fnmatch,sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    _, name, pat = line.split('|')\n"
        "    tr = ''.join('?*' if c == '*' and i + 1 < len(pat) else c for i, c in enumerate(pat))\n"
        "    print(1 if fnmatch.fnmatchcase(name, tr) else 0)\n";
    fs_test::ScratchDir dir;
    fs_test::WriteHostFile(dir / "cases", input.str());
    fs_test::WriteHostFile(dir / "oracle.py", script);
    const std::string answers = Shell("python3 " + ShellQuote(dir / "oracle.py") + " < " + ShellQuote(dir / "cases"));
    // Each answer is a digit and a line feed, so case i is at position 2 * i. The size check keeps
    // that index valid when the script fails or prints less.
    ASSERT_EQ(answers.size(), cases.size() * 2) << "python3 must be installed";
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(SavedataParam::NameMatches(cases[i].first, cases[i].second), answers[2 * i] == '1')
            << "name '" << cases[i].first << "' pattern '" << cases[i].second << "'";
    }
}

TEST(SavedataNameMatchTest, NamedCasesAndManyStarsFinishFast) {
    // A star at the end may stand for nothing, so "GAME*" takes "GAME". Inside a pattern it needs
    // at least one character, so "G*1" refuses "G1". In "**" the first star follows that rule and
    // the second does not.
    const struct {
        const char *name, *pattern;
        bool match;
    } cases[] = {
        {"GAME1", "GAME*", true}, {"GAME", "GAME*", true}, {"GAME1", "G*1", true},  {"G1", "G*1", false},
        {"GAME1", "GA?E1", true}, {"GAME", "GAME", true},  {"GAME1", "GAME", false}, {"", "*", true},
        {"", "", true},           {"", "?", false},        {"game1", "GAME*", false}, {"X", "**", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SavedataParam::NameMatches(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;

    // A backtracking recursion takes exponential time here.
    const std::string name(4000, 'A');
    // The pattern is "*A" forty times and then "B". Against 4000 letters A it fails only at the
    // very end, after which naive backtracking would try every way of spreading the stars. With a
    // "B" added to the name it matches.
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "*A";
    pattern += "B";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SavedataParam::NameMatches(name, pattern));
    EXPECT_TRUE(SavedataParam::NameMatches(name + "B", pattern));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The guest date as date(1) prints the host file's time.
std::string DateText(const SavedataDate &d) {
    char text[64];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u %u", d.year, d.month, d.day, d.hour, d.minute,
             d.second, d.microsecond);
    return text;
}
std::string HostDate(const std::string &path) {
    // The closing 0 stands for the microseconds that DateText prints, so a comparison with it also
    // requires that field to be 0.
    return Trim(Shell("date -r " + ShellQuote(path) + " '+%Y-%m-%d %H:%M:%S 0'"));
}

TEST_F(SavedataTest, DirListWritesTheMatchingDirectoriesWithTheirDates) {
    for (const char *name : {"GAME1", "GAME", "GAMEX2", "OTHER1", "GAME3", "GAME4"})
        Shell("mkdir -p " + ShellQuote(Host(name)));
    // GAME1 gets a PARAM.SFO with a date of its own, and GAME has none. The checks below show that
    // the first is listed with the date of that file and the second with the date of the folder.
    HostFile("GAME1/PARAM.SFO", "sfo");
    Shell("touch -m -d '2012-02-03 04:05:06' " + ShellQuote(Host("GAME1/PARAM.SFO")));
    Shell("touch -m -d '2001-09-08 07:06:05' " + ShellQuote(Host("GAME")));
    SavedataRequest *g = G();
    g->dirListAddr = kBlock;
    SetText(g->saveName, "*");
    auto *list = reinterpret_cast<SavedataDirList *>(GetPointer(kBlock));
    *list = {10, 0, kArray};
    // An entry takes 72 bytes. The marker covers the ten that are allowed and one more, so a write
    // beyond the reported count can be seen.
    memset(GetPointer(kArray), 0xCC, 72 * 11);
    Bind();
    ASSERT_TRUE(param_.FillDirList(&req_));
    const auto *entries = reinterpret_cast<const SavedataDirEntry *>(GetPointer(kArray));
    std::map<std::string, const SavedataDirEntry *> byName;
    for (uint32_t i = 0; i < list->resultCount; ++i) {
        EXPECT_EQ(entries[i].mode, 0x11FFu);
        byName[Text(entries[i].name, 20)] = &entries[i];
    }
    // OTHER1 belongs to another game, which leaves five. The names are stored without the game
    // name, so GAME itself has an empty one, and "*" at the end of the pattern accepts it.
    EXPECT_EQ(list->resultCount, 5u);
    EXPECT_EQ(byName.size(), 5u);
    ASSERT_TRUE(byName.count("1") && byName.count("") && byName.count("X2"));
    EXPECT_EQ(DateText(byName["1"]->modified), HostDate(Host("GAME1/PARAM.SFO")));
    EXPECT_EQ(DateText(byName[""]->modified), HostDate(Host("GAME")));
    EXPECT_EQ(std::string(byName[""]->name, 20), std::string(20, '\0'));
    EXPECT_EQ(GetPointer(kArray + 72 * 5)[0], 0xCC);

    // Capped at maxEntries; a pattern with '?'; an array that would leave memory.
    *list = {2, 0, kArray};
    Bind();
    ASSERT_TRUE(param_.FillDirList(&req_));
    EXPECT_EQ(list->resultCount, 2u);
    SetText(G()->saveName, "?");
    *list = {10, 0, kArray};
    Bind();
    ASSERT_TRUE(param_.FillDirList(&req_));
    // One '?' needs exactly one character after the game name: 1, 3 and 4 match, while the empty
    // name and X2 do not.
    EXPECT_EQ(list->resultCount, 3u);
    // With no game name "*" takes every directory of the root, but never "." or "..".
    SetText(G()->gameName, "");
    SetText(G()->saveName, "*");
    *list = {20, 0, kArray};
    Bind();
    ASSERT_TRUE(param_.FillDirList(&req_));
    std::set<std::string> all;
    for (uint32_t i = 0; i < list->resultCount; ++i)
        all.insert(Text(entries[i].name, 20));
    EXPECT_EQ(all, std::set<std::string>({"GAME1", "GAME", "GAMEX2", "OTHER1", "GAME3", "GAME4"}));
    EXPECT_EQ(list->resultCount, 6u);
    *list = {10, 77, kRamEnd - 72 * 3};
    memset(GetPointer(kRamEnd - 72 * 3), 0xCC, 72 * 3);
    Bind();
    EXPECT_FALSE(param_.FillDirList(&req_));
    // The array has room for 3 entries but is announced with 10, and it is refused as a whole. The
    // old count of 77 is replaced by 0, so the guest does not read entries that were not written.
    EXPECT_EQ(list->resultCount, 0u);
    EXPECT_EQ(GetPointer(kRamEnd - 72 * 3)[0], 0xCC);
}

TEST_F(SavedataTest, FilesListSortsFilesIntoSecureNormalAndSystem) {
    SavedataRequest *g = G();
    g->dataAddr = kData;
    g->dataCapacity = 20;
    Bind();
    ASSERT_TRUE(param_.Save(&req_, "SAVE", true));  // DATA.BIN goes into the file list
    HostFile("GAMESAVE/OTHER.BIN", std::string(33, 'o'));
    // This file, in lower case, and SUBDIR below are expected in none of the three arrays.
    // OTHER.BIN is the one normal file counted.
    HostFile("GAMESAVE/data.bin", "lower");
    HostFile("GAMESAVE/ICON0.PNG", "icon");
    Shell("mkdir -p " + ShellQuote(Host("GAMESAVE/SUBDIR")));
    Shell("touch -m -d '2015-05-06 07:08:09' " + ShellQuote(Host("GAMESAVE/OTHER.BIN")));

    g->fileListAddr = kBlock;
    auto *block = reinterpret_cast<SavedataFileList *>(GetPointer(kBlock));
    *block = {10, 10, 5, 9, 9, 9, kArray, kArray + 0x1000, kArray + 0x2000};
    // The marker is left in the unused member of an entry, which shows that entries are filled in
    // member by member and not cleared first.
    memset(GetPointer(kArray), 0xCC, 0x3000);
    Bind();
    ASSERT_EQ(param_.GetFilesList(&req_), 0);
    EXPECT_EQ(req_.infoFlags, 1021u);
    ASSERT_EQ(block->secureCount, 1u);
    ASSERT_EQ(block->normalCount, 1u);
    ASSERT_EQ(block->systemCount, 2u);
    const auto *secure = reinterpret_cast<const SavedataFileEntry *>(GetPointer(kArray));
    const auto *normal = reinterpret_cast<const SavedataFileEntry *>(GetPointer(kArray + 0x1000));
    const auto *system = reinterpret_cast<const SavedataFileEntry *>(GetPointer(kArray + 0x2000));
    EXPECT_EQ(Text(secure[0].name, 16), "DATA.BIN");
    EXPECT_EQ(secure[0].size, 20);
    EXPECT_EQ(secure[0].mode, 0x21FFu);
    EXPECT_EQ(secure[0].unused, 0xCCCCCCCCu);
    EXPECT_EQ(Text(normal[0].name, 16), "OTHER.BIN");
    EXPECT_EQ(normal[0].size, HostSize(Host("GAMESAVE/OTHER.BIN")));
    EXPECT_EQ(DateText(normal[0].modified), HostDate(Host("GAMESAVE/OTHER.BIN")));
    // The order within an array follows the host's listing, so the two names are compared as a
    // set.
    std::set<std::string> systemNames = {Text(system[0].name, 16), Text(system[1].name, 16)};
    EXPECT_EQ(systemNames, std::set<std::string>({"ICON0.PNG", "PARAM.SFO"}));

    // A full array lists no more; an array that would leave memory lists nothing.
    *block = {10, 10, 1, 0, 0, 0, kArray, kRamEnd - 80, kArray + 0x2000};
    Bind();
    ASSERT_EQ(param_.GetFilesList(&req_), 0);
    // Two system files exist and the array takes one. The normal array announces 10 entries with
    // 80 bytes left before the end of memory, so it gets none, but the call as a whole still
    // succeeds.
    EXPECT_EQ(block->systemCount, 1u);
    EXPECT_EQ(block->normalCount, 0u);
}

TEST_F(SavedataTest, FilesListRefusesBadBlocksLimitsAndMissingSaves) {
    SavedataRequest *g = G();
    auto *block = reinterpret_cast<SavedataFileList *>(GetPointer(kBlock));
    g->fileListAddr = kBlock;
    const struct {
        uint32_t maxSecure, maxNormal, maxSystem;
        uint32_t sdk;
        int32_t result;
    } limits[] = {
        {100, 0, 0, 0, SavedataError::BadParams},          {99, 8192, 5, 0x2060000, SavedataError::NoData},
        {0, 8193, 0, 0, SavedataError::BadParams},         {0, 0, 6, 0x2060000, SavedataError::BadParams},
        {0, 0, 6, 0x2050000, SavedataError::NoData},       {0xFFFFFFFF, 0, 0, 0, SavedataError::BadParams},
    };
    // There is no GAMESAVE folder yet, so NoData means that the limits were accepted and the
    // search went on. Up to 99 secure and 8192 normal entries pass, and one more of either is
    // refused. Six system entries pass with SDK value 0x2050000 but not with 0x2060000.
    for (const auto &c : limits) {
        *block = {c.maxSecure, c.maxNormal, c.maxSystem, 0, 0, 0, kArray, kArray + 0x10000, kArray + 0x20000};
        KernelSdkFlags = 0x1000;
        KernelCompiledSdkVersion = c.sdk;
        Bind();
        EXPECT_EQ(param_.GetFilesList(&req_), c.result) << c.maxSecure << " " << c.maxNormal << " " << c.maxSystem;
    }
    KernelSdkFlags = 0;
    *block = {1, 1, 1, 7, 7, 7, kArray, kArray, kArray};
    // The folder now exists but holds no PARAM.SFO, which has an error of its own. The counts of 7
    // are reset to 0 even though the call fails.
    Shell("mkdir -p " + ShellQuote(Host("GAMESAVE")));
    Bind();
    EXPECT_EQ(param_.GetFilesList(&req_), SavedataError::ParamSfoMissing);
    EXPECT_EQ(block->secureCount + block->normalCount + block->systemCount, 0u);
    // Just 8 bytes of the block would lie inside memory. The result is then -1, different from the
    // error for a null request below.
    g->fileListAddr = kRamEnd - 8;
    Bind();
    EXPECT_EQ(param_.GetFilesList(&req_), -1);
    EXPECT_EQ(param_.GetFilesList(nullptr), SavedataError::FilesNoRequest);
}

TEST(SavedataModeNameTest, NamesTheModesAndNothingElse) {
    EXPECT_STREQ(SavedataModeName(0), "AUTOLOAD");
    EXPECT_STREQ(SavedataModeName(12), "FILES");
    // 22 is the last mode with a name. The next number and a negative one check both ends of the
    // range.
    EXPECT_STREQ(SavedataModeName(22), "GETSIZE");
    EXPECT_STREQ(SavedataModeName(23), "UNKNOWN");
    EXPECT_STREQ(SavedataModeName(-1), "UNKNOWN");
}

}  // namespace
