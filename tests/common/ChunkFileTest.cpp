/*
 * Tests the state stream by running one transfer routine through its Save, Load, Verify and
 * Measure modes and comparing the results with byte images produced by a separate Python script.
 * Block and Thing stand in for real components: their DoState methods list the fields once, and
 * the mode of the stream decides whether those bytes are written, read, compared or counted. Save
 * runs a routine twice, first to measure and then to write, while Load and RunPass feed it an
 * existing image and hand back the error level and final position. The tests then damage, shorten
 * or reorder images to pin down which faults fail a pass and what happens to live values. The
 * parsed images are shared by the whole process and are never changed; tests that need a variation
 * copy them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ChunkFile.h"
#include "tests/support/TestSupport.h"

using test_support::Alerts;
using test_support::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// The byte images are built by tests/common/state_images.py with Python's struct.
const std::map<std::string, Bytes> &Images() {
    // The script runs once, on the first call, and the parsed map stays for the life of the
    // process, so references handed out by Image remain valid. A script failure is recorded
    // against whichever test happens to call first.
    static const std::map<std::string, Bytes> images = [] {
        // The script is looked up next to this source file through __FILE__, so the source tree
        // must still be reachable at that path when the tests run.
        std::string script = (std::filesystem::path(__FILE__).parent_path() / "state_images.py").string();
        int code = -1;
        std::string out = test_support::RunShell("python3 " + test_support::ShellQuote(script), &code);
        EXPECT_EQ(code, 0) << out;
        std::map<std::string, Bytes> parsed;
        std::istringstream lines(out);
        std::string name, hex;
        // Extraction splits on whitespace, so each name must be followed by a non-empty run of hex
        // digits. A name without digits would take the next name as its data and shift the pairs
        // after it.
        while (lines >> name >> hex) {
            Bytes bytes;
            // Two digits make one byte, so "0aff" becomes {0x0a, 0xff}. The i + 1 bound stops
            // before an odd last digit instead of reading half a pair.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            parsed[name] = bytes;
        }
        return parsed;
    }();
    return images;
}

// An unknown name records a failure but does not stop the test: the caller gets a reference to a
// static empty image and carries on with it.
const Bytes &Image(const std::string &name) {
    auto it = Images().find(name);
    if (it == Images().end()) {
        ADD_FAILURE() << "no image " << name;
        static const Bytes none;
        return none;
    }
    return it->second;
}

// Returns the offset of the first occurrence. A miss records a non-fatal failure and returns
// haystack.size(), which is one past the last valid index.
size_t Find(const Bytes &haystack, const Bytes &needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    EXPECT_NE(it, haystack.end());
    return static_cast<size_t>(it - haystack.begin());
}

// Compares the raw bytes of the two objects, so any padding inside StateRecordTime would take part
// in the comparison as well.
bool SameTime(const StateRecordTime &a, const StateRecordTime &b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// A component with every kind of field; version 2 added b, version 3 the deadlines.
struct Thing {
    uint32_t a = 0;
    uint64_t b = 0;
    std::string name;
    std::string empty;
    std::u16string wide;
    StateRecordTime time{};
    std::vector<uint32_t> ids;
    std::map<uint32_t, uint64_t> deadlines;
    // Starts outside the versions used here, so a test can tell that DoState ran and which version
    // it was given. SameFields leaves it out because it describes the pass, not the saved state.
    int32_t sectionVersion = 99;

    // The order of the transfers is the byte layout, and it has to be the same in all modes. A
    // field added by a later version sits behind a version check at its own place, as b does
    // between a and name; moving or ungating it would misread older images.
    void DoState(StateStream &s) {
        // No call closes the section: its end marker is handled when this object goes out of
        // scope. It therefore has to be a named local that outlives the transfers below.
        auto section = s.BeginSectionRange("Thing", 1, 3);
        sectionVersion = section.Version();
        // Version 0 means that an optional section is absent and -1 that it was refused. In both
        // cases the fields must stay as they are, so nothing is transferred.
        if (section.Version() <= 0)
            return;
        s.Transfer(&a, sizeof(a));
        if (section.Version() >= 2)
            s.Transfer(&b, sizeof(b));
        s.TransferString(name);
        s.TransferString(empty);
        s.TransferWideString(wide);
        s.TransferTime(time);
        s.TransferIdVector(ids);
        if (section.Version() >= 3)
            s.TransferDeadlineMap(deadlines);
    }

    bool SameFields(const Thing &o) const {
        return a == o.a && b == o.b && name == o.name && empty == o.empty && wide == o.wide &&
               SameTime(time, o.time) && ids == o.ids && deadlines == o.deadlines;
    }
};

// The values the images were built from.
Thing Reference() {
    Thing t;
    t.a = 0x01020304;
    t.b = 0x1122334455667788ull;
    t.name = "hello";
    t.wide = u"Grüße \U0001D11E";
    t.time = {5, 59, 23, 31, 11, 124, 2, 365, -1};
    t.ids = {5, 1, 0xFFFFFFFF};
    t.deadlines = {{2, 100}, {7, (1ull << 40) + 3}, {0xFFFFFFF0u, 0xFFFFFFFFFFFFFFFFull}};
    return t;
}

// Values that every field of a load must replace.
Thing Junk() {
    Thing t;
    t.a = 0xAAAAAAAA;
    t.b = 0xBBBBBBBBBBBBBBBBull;
    t.name = "junk";
    t.empty = "not empty";
    t.wide = u"junk";
    t.time = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    t.ids = {7, 7, 7, 7, 7};
    t.deadlines = {{1, 1}, {99, 99}};
    return t;
}

// The smallest section, with one word between header and end marker. Its starting value differs
// from the 0xDEADBEEF the images hold, so an untouched value can be told from a loaded one. The
// version range and title are parameters so that one image can be read by readers with different
// expectations.
struct Block {
    uint32_t value = 0x5EED5EED;
    int32_t sectionVersion = 99;
    void DoState(StateStream &s, int32_t minVersion = 1, int32_t version = 1, const char *title = "Block") {
        auto section = s.BeginSectionRange(title, minVersion, version);
        sectionVersion = section.Version();
        if (section.Version() <= 0)
            return;
        s.Transfer(&value, sizeof(value));
    }
};

// The routine is called twice, so it must transfer the same fields both times and must not alter
// what it saves. The first pass sizes the buffer exactly; if the second needs even one byte more
// it fails, and if it needs less the position check reports it.
template <typename Routine>
Bytes Save(Routine routine) {
    StateStream measure(StateStreamMode::Measure);
    routine(measure);
    Bytes buffer(measure.Position(), 0);
    StateStream save(buffer.data(), buffer.size(), StateStreamMode::Save);
    routine(save);
    EXPECT_EQ(save.ErrorLevel(), 0);
    EXPECT_EQ(save.Position(), buffer.size());
    return buffer;
}

struct PassResult {
    int32_t errorLevel;
    size_t position;
};

// Runs over a heap copy of exactly the image's size, so that the sanitizer sees any byte
// read or written past its end.
template <typename Routine>
PassResult RunPass(StateStreamMode mode, const Bytes &image, Routine routine) {
    // An empty image still gets one allocated byte, but the stream is told the true size of 0.
    uint8_t *copy = new uint8_t[image.size() + (image.empty() ? 1 : 0)];
    std::copy(image.begin(), image.end(), copy);
    StateStream stream(copy, image.size(), mode);
    routine(stream);
    PassResult result{stream.ErrorLevel(), stream.Position()};
    // Load and Verify may only read their source, so the copy has to equal the image afterwards.
    // This check must come before the copy is freed.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), copy)) << "the pass wrote into the image";
    delete[] copy;
    return result;
}

template <typename Routine>
PassResult Load(const Bytes &image, Routine routine) {
    return RunPass(StateStreamMode::Load, image, routine);
}

// The 28 bytes are 16 for the title, 4 for the version, 4 for the value and 4 for the end marker.
// The second half gives a measuring stream a real buffer of 40 bytes and shows that it still
// writes none of them.
TEST(StateStreamTest, BlockSectionSavesItsBytesAndMeasureOnlyCounts) {
    Block block;
    block.value = 0xDEADBEEF;
    Bytes saved = Save([&](StateStream &s) { block.DoState(s); });
    EXPECT_EQ(saved, Image("block_v1"));
    EXPECT_EQ(saved.size(), 28u);

    Bytes untouched(40, 0xCC);
    StateStream measure(untouched.data(), untouched.size(), StateStreamMode::Measure);
    block.DoState(measure);
    EXPECT_EQ(measure.Position(), 28u);
    EXPECT_EQ(measure.ErrorLevel(), 0);
    EXPECT_EQ(untouched, Bytes(40, 0xCC));
}

// Each case loads one image with a reader that accepts minVersion to version. An expected version
// of -1 goes with error level 2, and a minimum of 0 turns a title mismatch from a failure into an
// absent section. The untitled image is accepted by the 1-1 reader but refused as version 0 by the
// 1-2 reader.
TEST(StateStreamTest, SectionVersionRangeOnLoad) {
    struct Case {
        const char *image;
        int32_t minVersion, version;
        int32_t expectedVersion, expectedError;
        const char *warning;
    } cases[] = {
        {"block_v1", 1, 1, 1, 0, nullptr},
        {"block_v1", 1, 2, 1, 0, nullptr},
        {"block_v1", 2, 2, -1, 2, "ChunkFile.cpp:44 W[COMMON]: Savestate failure: wrong version 1 found for Block"},
        {"block_v3", 1, 2, -1, 2, "wrong version 3 found for Block"},
        {"block_v3", 1, 3, 3, 0, nullptr},
        {"block_other_title", 1, 2, -1, 2, "wrong version 0 found for Block"},
        {"block_other_title", 1, 1, -1, 2, "wrong version 0 found for Block"},
        // A section a reader may go without: absent, nothing consumed, nothing failed.
        {"block_other_title", 0, 2, 0, 0, nullptr},
        {"block_untitled", 1, 1, 1, 0, nullptr},
        {"block_untitled", 1, 2, -1, 2, "wrong version 0 found for Block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + std::to_string(c.minVersion) + "-" + std::to_string(c.version));
        LogCapture log(Alerts::Silenced);
        Block block;
        PassResult r = Load(Image(c.image), [&](StateStream &s) { block.DoState(s, c.minVersion, c.version); });
        EXPECT_EQ(block.sectionVersion, c.expectedVersion);
        EXPECT_EQ(r.errorLevel, c.expectedError);
        // With a version above 0 the whole image must have been consumed; otherwise the value must
        // still be the one Block starts with.
        if (c.expectedVersion > 0) {
            EXPECT_EQ(block.value, 0xDEADBEEFu);
            EXPECT_EQ(r.position, Image(c.image).size());
        } else {
            EXPECT_EQ(block.value, 0x5EED5EEDu);
        }
        if (c.expectedVersion == 0) {
            EXPECT_EQ(r.position, 0u);
        }
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning)) << (log.Lines().empty() ? "" : log.Lines()[0]);
        } else {
            // Lines()[0] is evaluated only when the expectation fails, which means there is at
            // least one line to index.
            EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
        }
    }
}

// The image holds Block at version 1, so asking for version 2 fails the first section and the rest
// of the pass runs on a failed stream. A raw transfer then moves the position by its 4 bytes but
// leaves its target alone.
TEST(StateStreamTest, FailedSectionFailsLaterSectionsAndLaterTransfersOnlyAdvance) {
    LogCapture log(Alerts::Silenced);
    Block block;
    uint32_t after = 0x12345678;
    Thing thing = Junk();
    size_t positionAfterTransfer = 0;
    PassResult r = Load(Image("state"), [&](StateStream &s) {
        block.DoState(s, 2, 2);
        size_t before = s.Position();
        s.Transfer(&after, sizeof(after));
        positionAfterTransfer = s.Position() - before;
        thing.DoState(s);
    });
    EXPECT_EQ(block.sectionVersion, -1);
    EXPECT_EQ(after, 0x12345678u);
    EXPECT_EQ(positionAfterTransfer, 4u);
    // The Thing section lies intact in the image, yet the failed pass refuses it.
    EXPECT_EQ(thing.sectionVersion, -1);
    EXPECT_TRUE(thing.SameFields(Junk()));
    EXPECT_EQ(r.errorLevel, 2);
    EXPECT_TRUE(log.Contains("wrong version 3 found for Thing"));
    // Failed sections do not look for their closing marker.
    EXPECT_FALSE(log.Contains("instead of save marker"));
}

// The first image has an extra word 7 where the end marker 66 belongs. In the second, the version
// word 1 is followed by FE FF FF FF, which reads little-endian as -2 where the untitled layout
// needs the marker.
TEST(StateStreamTest, WrongMarkerAlertsAndFailsTheLoad) {
    struct Case {
        const char *name;
        Bytes image;
        const char *alert;
    } cases[] = {
        {"closing marker", Image("block_extra_word"),
         "Warning: Error: After \"Block\", found 7 (0x7) instead of save marker 66 (0x42). Aborting savestate load..."},
        {"marker of the untitled layout",
         {0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0x42, 0, 0, 0},
         "found -2 (0xFFFFFFFE) instead of save marker 66 (0x42)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(Alerts::Silenced);
        Block block;
        PassResult r = Load(c.image, [&](StateStream &s) { block.DoState(s); });
        EXPECT_EQ(r.errorLevel, 2);
        EXPECT_TRUE(log.Contains(c.alert)) << (log.Lines().empty() ? "" : log.Lines()[0]);
    }
}

// Comparing with bytes made outside the C++ code catches a layout mistake that a save followed by
// a load would hide, because both directions would share it.
TEST(StateStreamTest, EveryFieldKindSavesToItsIndependentImage) {
    Thing thing = Reference();
    Bytes saved = Save([&](StateStream &s) { thing.DoState(s); });
    EXPECT_EQ(saved, Image("thing_v3"));
    EXPECT_EQ(thing.sectionVersion, 3);
    EXPECT_TRUE(thing.SameFields(Reference())) << "a save changed the live state";
}

TEST(StateStreamTest, LoadReplacesEveryFieldFromTheImage) {
    Thing thing = Junk();
    PassResult r = Load(Image("thing_v3"), [&](StateStream &s) { thing.DoState(s); });
    EXPECT_EQ(r.errorLevel, 0);
    EXPECT_EQ(r.position, Image("thing_v3").size());
    EXPECT_EQ(thing.sectionVersion, 3);
    // The junk's extra ids and deadline keys must be gone, not merged.
    EXPECT_TRUE(thing.SameFields(Reference()));
    EXPECT_EQ(thing.ids, Reference().ids);
    EXPECT_EQ(thing.deadlines, Reference().deadlines);
}

TEST(StateStreamTest, OlderLayoutLoadsTheFieldsOfItsVersionAndAnUnmarkedTime) {
    Thing thing = Junk();
    PassResult r = Load(Image("thing_v1_unmarked_time"), [&](StateStream &s) { thing.DoState(s); });
    EXPECT_EQ(r.errorLevel, 0);
    EXPECT_EQ(r.position, Image("thing_v1_unmarked_time").size());
    EXPECT_EQ(thing.sectionVersion, 1);
    // Version 1 has neither b nor the deadlines, so a correct load leaves those two at their junk
    // values while the other fields take the reference values.
    Thing expected = Reference();
    expected.b = Junk().b;
    expected.deadlines = Junk().deadlines;
    EXPECT_TRUE(thing.SameFields(expected));
    EXPECT_TRUE(SameTime(thing.time, Reference().time));
}

// Verify compares live values with stored bytes. A difference is reported but does not raise the
// error level, and the pass still runs to the end of the image.
TEST(StateStreamTest, VerifyAcceptsTheSavedStateAndReportsChangedBytes) {
    const Bytes &image = Image("thing_v3");
    {
        LogCapture log(Alerts::Silenced);
        Thing thing = Reference();
        PassResult r = RunPass(StateStreamMode::Verify, image, [&](StateStream &s) { thing.DoState(s); });
        EXPECT_EQ(r.errorLevel, 0);
        EXPECT_EQ(r.position, image.size());
        EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    }

    Bytes hello{'h', 'e', 'l', 'l', 'o'};
    Bytes wide{'G', 0, 'r', 0};
    struct Case {
        const char *name;
        size_t offset;
        uint8_t stored;
        std::string report;
    } cases[] = {
        {"raw word", 20, 0x05,
         "ChunkFile.cpp:82 E[COMMON]: Savestate verification failure: 4 (0x4) (at 0x"},
        {"title", 0, 't', "ChunkFile.cpp:67 E[COMMON]: Savestate verification failure: 84 (0x54) (at 0x"},
        {"text", Find(image, hello) + 4, 'p',
         "ChunkFile.cpp:97 E[COMMON]: Savestate verification failure: \"hello\" != \"hellp\" (at 0x"},
        {"wide text", Find(image, wide), 'g',
         "ChunkFile.cpp:110 E[COMMON]: Savestate verification failure: \"Grüße \xF0\x9D\x84\x9E\" != \"grüße "
         "\xF0\x9D\x84\x9E\" (at 0x"},
    };
    // Each case changes one byte and expects the live value first in the report. At offset 20,
    // just past the title and version, lies the low byte of a: live 4, stored 5, reported as 4.
    // Changing the last letter of "hello" gives "hello" != "hellp". Expected texts stop at "(at
    // 0x", so the digits after it go unchecked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = image;
        changed[c.offset] = c.stored;
        LogCapture log(Alerts::Silenced);
        test_support::CapturedFd out(1);
        Thing thing = Reference();
        PassResult r = RunPass(StateStreamMode::Verify, changed, [&](StateStream &s) { thing.DoState(s); });
        std::string printed = out.Finish();
        EXPECT_EQ(r.errorLevel, 0) << "differences do not fail the pass";
        EXPECT_EQ(r.position, image.size());
        EXPECT_TRUE(thing.SameFields(Reference()));
        EXPECT_TRUE(log.Contains(c.report)) << (log.Lines().empty() ? "" : log.Lines()[0]);
        // The part before "Savestate" is found in the log line only. Standard output has to begin
        // with the remaining text, and the alert repeats it.
        std::string message = c.report.substr(c.report.find("Savestate"));
        EXPECT_EQ(printed.compare(0, message.size(), message), 0) << printed;
        // One report, one line: the text ends in exactly one newline.
        ASSERT_GE(printed.size(), 2u);
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        // The same text is raised as a Yes/No warning alert.
        EXPECT_TRUE(log.Contains("Warning: " + message));
    }
}

// Flipping all bits with 0xFF guarantees that the byte differs. This covers headers, counts and
// end markers as well as field data, and even a changed version or count must be reported without
// failing the pass.
TEST(StateStreamTest, VerifyReportsEverySingleChangedByte) {
    const Bytes &image = Image("state");
    for (size_t offset = 0; offset < image.size(); ++offset) {
        SCOPED_TRACE(offset);
        Bytes changed = image;
        changed[offset] ^= 0xFF;
        LogCapture log(Alerts::Silenced);
        test_support::CapturedFd out(1);
        Block block;
        block.value = 0xDEADBEEF;
        Thing thing = Reference();
        PassResult r = RunPass(StateStreamMode::Verify, changed, [&](StateStream &s) {
            block.DoState(s);
            thing.DoState(s);
        });
        out.Finish();
        EXPECT_EQ(r.errorLevel, 0);
        EXPECT_TRUE(log.Contains("Savestate verification failure"));
    }
}

// The stored count includes the terminating NUL, and so does the return value: "ab" is stored as
// count 3 followed by 'a', 'b', 0, and the call returns 3 both on save and on load.
TEST(StateStreamTest, TextForms) {
    struct Case {
        const char *name;
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"empty text", "", Image("empty_text")},
        {"text", "ab", {3, 0, 0, 0, 'a', 'b', 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string live = c.text;
        uint32_t savedCount = 0;
        Bytes saved = Save([&](StateStream &s) { savedCount = s.TransferString(live); });
        EXPECT_EQ(saved, c.bytes);
        EXPECT_EQ(savedCount, c.text.size() + 1);

        std::string loaded = "previous";
        uint32_t loadedCount = 0;
        PassResult r = Load(c.bytes, [&](StateStream &s) { loadedCount = s.TransferString(loaded); });
        EXPECT_EQ(r.errorLevel, 0);
        EXPECT_EQ(loaded, c.text);
        EXPECT_EQ(loadedCount, c.text.size() + 1);
    }
}

// Wide counts are in bytes, not units, so an odd count is malformed. A bad text leaves the live
// one alone, yet the position still moves past the counted bytes: a count of 9 ends at 4 + 9 = 13,
// even with 3 bytes left. When the count word itself is cut, the live "keep" is counted instead,
// giving 4 + 5 = 9.
TEST(StateStreamTest, MalformedTextOnLoadFailsAndKeepsTheText) {
    struct Case {
        const char *name;
        bool wide;
        Bytes bytes;
        int32_t errorLevel;
        std::string text;  // narrow result, or the wide result as ASCII
        size_t position;
    } cases[] = {
        {"zero count", false, {0, 0, 0, 0, 'x', 0}, 2, "keep", 4},
        {"count past the end", false, {9, 0, 0, 0, 'a', 'b', 0}, 2, "keep", 13},
        {"last counted byte not NUL", false, {3, 0, 0, 0, 'a', 'b', 'c'}, 2, "keep", 7},
        // Failed, the stream goes on counting the live text.
        {"count word cut", false, {1, 0}, 2, "keep", 9},
        {"text ends at its first NUL", false, {4, 0, 0, 0, 'a', 0, 'b', 0}, 0, "a", 8},
        {"wide zero count", true, {0, 0, 0, 0, 'x', 0, 0, 0}, 2, "keep", 4},
        {"wide odd count", true, {3, 0, 0, 0, 'x', 0, 0}, 2, "keep", 7},
        {"wide last unit not zero", true, {4, 0, 0, 0, 'A', 0, 'B', 0}, 2, "keep", 8},
        {"wide half a terminator", true, {4, 0, 0, 0, 'A', 0, 0, 1}, 2, "keep", 8},
        {"wide count past the end", true, {8, 0, 0, 0, 'A', 0, 0, 0}, 2, "keep", 12},
        {"wide text ends at its first zero unit", true, {8, 0, 0, 0, 'A', 0, 0, 0, 'B', 0, 0, 0}, 0, "A", 12},
        {"wide one character", true, {4, 0, 0, 0, 'A', 0, 0, 0}, 0, "A", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string narrow = "keep";
        std::u16string wide = u"keep";
        PassResult r = Load(c.bytes, [&](StateStream &s) {
            if (c.wide)
                s.TransferWideString(wide);
            else
                s.TransferString(narrow);
        });
        EXPECT_EQ(r.errorLevel, c.errorLevel);
        EXPECT_EQ(r.position, c.position);
        if (c.wide)
            EXPECT_EQ(wide, std::u16string(c.text.begin(), c.text.end()));
        else
            EXPECT_EQ(narrow, c.text);
    }
}

// Twenty letters go in and the header keeps "ABCDEFGHIJKLMNOP". Loading with the same long title
// must still succeed, so the comparison has to be limited to the stored 16 bytes too.
TEST(StateStreamTest, LongTitleKeepsItsFirstSixteenBytes) {
    Block block;
    block.value = 0xDEADBEEF;
    const char *title = "ABCDEFGHIJKLMNOPQRST";
    Bytes saved = Save([&](StateStream &s) { block.DoState(s, 1, 1, title); });
    EXPECT_EQ(saved, Image("long_title"));

    Block loaded;
    PassResult r = Load(saved, [&](StateStream &s) { loaded.DoState(s, 1, 1, title); });
    EXPECT_EQ(r.errorLevel, 0);
    EXPECT_EQ(loaded.value, 0xDEADBEEFu);
}

// The first attempt agrees on two bytes and differs on the third, yet the position stays 0: a
// match consumes everything or nothing. That lets a caller try another form at the same place.
TEST(StateStreamTest, MatchOnLoadConsumesOnlyEqualBytes) {
    Bytes data{1, 2, 3, 4};
    StateStream s(data.data(), data.size(), StateStreamMode::Load);
    uint8_t differs[] = {1, 2, 9};
    uint8_t equal[] = {1, 2};
    uint8_t beyond[] = {3, 4, 5};
    EXPECT_FALSE(s.Match(differs, sizeof(differs)));
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_TRUE(s.Match(equal, sizeof(equal)));
    EXPECT_EQ(s.Position(), 2u);
    // Bytes that are not there do not match, and do not fail the pass by themselves.
    EXPECT_FALSE(s.Match(beyond, sizeof(beyond)));
    EXPECT_EQ(s.Position(), 2u);
    EXPECT_EQ(s.ErrorLevel(), 0);
}

// Loading an empty form must clear a filled container, so a count of zero is real content and not
// a reason to skip the field.
TEST(StateStreamTest, IdVectorAndDeadlineMapEmptyForms) {
    std::vector<uint32_t> noIds;
    std::map<uint32_t, uint64_t> noDeadlines;
    EXPECT_EQ(Save([&](StateStream &s) { s.TransferIdVector(noIds); }), Image("ids_empty"));
    EXPECT_EQ(Save([&](StateStream &s) { s.TransferDeadlineMap(noDeadlines); }), Image("deadlines_empty"));

    std::vector<uint32_t> ids{1, 2, 3};
    std::map<uint32_t, uint64_t> deadlines{{4, 5}};
    EXPECT_EQ(Load(Image("ids_empty"), [&](StateStream &s) { s.TransferIdVector(ids); }).errorLevel, 0);
    EXPECT_EQ(Load(Image("deadlines_empty"), [&](StateStream &s) { s.TransferDeadlineMap(deadlines); }).errorLevel, 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(deadlines.empty());
}

TEST(StateStreamTest, DeadlineMapLoadInsertsPairsInAnyOrderAndSavesThemAscending) {
    // Two pairs follow the count, each a 4-byte key and an 8-byte value: 9 maps to 1 and 3 maps to
    // 2. The load must drop the old key 100, and saving the map again puts key 3 first.
    Bytes unordered{2, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    std::map<int32_t, uint64_t> deadlines{{100, 100}};
    PassResult r = Load(unordered, [&](StateStream &s) { s.TransferDeadlineMap(deadlines); });
    EXPECT_EQ(r.errorLevel, 0);
    EXPECT_EQ(deadlines, (std::map<int32_t, uint64_t>{{3, 2}, {9, 1}}));
    Bytes ascending{2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Save([&](StateStream &s) { s.TransferDeadlineMap(deadlines); }), ascending);
}

// The count has to be checked against the bytes left before the container is changed. An id takes
// 4 bytes, so 0xFFFFFFFF ids need 0x3FFFFFFFC bytes, which in 32 bits would wrap to 0xFFFFFFFC. In
// the last case the first 12-byte pair is complete and the second is missing, and even that first
// pair must not appear in the map.
TEST(StateStreamTest, ContainerCountThatDoesNotFitFailsWithoutTouchingTheContainer) {
    struct Case {
        const char *name;
        bool map;
        Bytes bytes;
    } cases[] = {
        {"id count far too large", false, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
        {"ids missing", false, {3, 0, 0, 0, 1, 0, 0, 0}},
        {"deadline count far too large", true, {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0}},
        {"deadline cut", true, {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"second deadline missing", true, {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> ids{7, 8};
        std::map<uint32_t, uint64_t> deadlines{{7, 8}};
        PassResult r = Load(c.bytes, [&](StateStream &s) {
            if (c.map)
                s.TransferDeadlineMap(deadlines);
            else
                s.TransferIdVector(ids);
        });
        EXPECT_EQ(r.errorLevel, 2);
        EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));
        EXPECT_EQ(deadlines, (std::map<uint32_t, uint64_t>{{7, 8}}));
    }
}

TEST(StateStreamTest, MeasureEqualsSaveSizeAndShortSaveBuffersFail) {
    Block block;
    block.value = 0xDEADBEEF;
    Thing thing = Reference();
    auto routine = [&](StateStream &s) {
        block.DoState(s);
        thing.DoState(s);
    };
    StateStream measure(StateStreamMode::Measure);
    routine(measure);
    const Bytes &image = Image("state");
    // Fatal on purpose: the loop below takes its lengths from the image, which makes sense only if
    // the image and the routine agree on the size.
    ASSERT_EQ(measure.Position(), image.size());
    EXPECT_EQ(Save(routine), image);

    for (size_t length = 0; length < image.size(); ++length) {
        SCOPED_TRACE(length);
        // One extra byte past the length given to the stream acts as a guard and must still hold
        // 0xCC afterwards. It also gives length 0 something to allocate.
        uint8_t *buffer = new uint8_t[length + 1];
        std::fill(buffer, buffer + length + 1, 0xCC);
        StateStream save(buffer, length, StateStreamMode::Save);
        routine(save);
        EXPECT_EQ(save.ErrorLevel(), 2);
        // The failing transfer turns the stream into a counting one, so later and smaller fields
        // cannot slip into the space that is left.
        EXPECT_EQ(save.Mode(), StateStreamMode::Measure);
        // Whatever was written before the failing transfer sits where a full save puts it.
        for (size_t i = 0; i < length; ++i)
            EXPECT_TRUE(buffer[i] == image[i] || buffer[i] == 0xCC) << i;
        EXPECT_EQ(buffer[length], 0xCC);
        delete[] buffer;
    }
}

TEST(StateStreamTest, TruncatedImagesFailWithoutReadingPastTheirEnd) {
    const Bytes &image = Image("state");
    LogCapture log(Alerts::Silenced);
    test_support::CapturedFd out(1);
    for (StateStreamMode mode : {StateStreamMode::Load, StateStreamMode::Verify}) {
        // The upper bound is inclusive: the full length is the control case that must end with
        // error level 0, while any shorter prefix must end with 2.
        for (size_t length = 0; length <= image.size(); ++length) {
            SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " " + std::to_string(length));
            Bytes prefix(image.begin(), image.begin() + length);
            Block block;
            block.value = 0xDEADBEEF;
            // A load starts from junk so that it has something to replace; a verify needs live
            // values that match the image.
            Thing thing = mode == StateStreamMode::Load ? Junk() : Reference();
            PassResult r = RunPass(mode, prefix, [&](StateStream &s) {
                block.DoState(s);
                thing.DoState(s);
            });
            EXPECT_EQ(r.errorLevel, length == image.size() ? 0 : 2);
        }
    }
}

TEST(StateStreamTest, SingleByteCorruptionsFailOrChangeTheStateAndStayInside) {
    const Bytes &image = Image("state");
    LogCapture log(Alerts::Silenced);
    for (size_t offset = 0; offset < image.size(); ++offset) {
        // The three masks change the lowest bit, the highest bit and all bits of a byte, so counts
        // and versions move both slightly and far.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(offset) + " ^ " + std::to_string(flip));
            Bytes changed = image;
            changed[offset] ^= flip;
            Block block;
            Thing thing = Junk();
            PassResult r = Load(changed, [&](StateStream &s) {
                block.DoState(s);
                thing.DoState(s);
            });
            // Both objects start with values unlike the image, so a field that was never loaded
            // also counts as a changed state. A corruption passes unnoticed only if the error
            // level stays below 2 and the result still equals the reference.
            bool sameState = block.value == 0xDEADBEEF && thing.SameFields(Reference());
            EXPECT_TRUE(r.errorLevel >= 2 || !sameState) << "a corruption went unnoticed";
        }
    }
}

// The stream works through the caller's own variable: it starts at 4, and after the 28-byte
// section the variable itself reads 32. The size passed in is that of the whole buffer, not of the
// part after the cursor.
TEST(StateStreamTest, CallerCursorIsWhereTransfersHappen) {
    Block block;
    block.value = 0xDEADBEEF;
    Bytes buffer(4 + 28, 0);
    size_t cursor = 4;  // the caller's own header comes first
    StateStream save(buffer.data(), buffer.size(), cursor, StateStreamMode::Save);
    block.DoState(save);
    EXPECT_EQ(cursor, buffer.size());
    EXPECT_EQ(save.Position(), cursor);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), Image("block_v1"));

    cursor = 4;
    Block loaded;
    StateStream load(buffer.data(), buffer.size(), cursor, StateStreamMode::Load);
    loaded.DoState(load);
    EXPECT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(loaded.value, 0xDEADBEEFu);
    EXPECT_EQ(cursor, buffer.size());
}

// Level 1 leaves the stream saving, while 3 switches it to counting, and raising 2 afterwards does
// not lower it. The refused Block still counts its 20 header bytes but neither value nor end
// marker, so the 4-byte word brings the position to 24.
TEST(StateStreamTest, RaisedErrorNeverFallsAndFromTwoOnTheStreamOnlyCounts) {
    LogCapture log(Alerts::Silenced);
    Bytes buffer(64, 0xCC);
    StateStream s(buffer.data(), buffer.size(), StateStreamMode::Save);
    s.RaiseError(1);
    EXPECT_EQ(s.ErrorLevel(), 1);
    EXPECT_EQ(s.Mode(), StateStreamMode::Save);
    s.RaiseError(3);
    s.RaiseError(2);
    EXPECT_EQ(s.ErrorLevel(), 3);
    EXPECT_EQ(s.Mode(), StateStreamMode::Measure);

    Block block;
    block.DoState(s);
    EXPECT_EQ(block.sectionVersion, -1);
    uint32_t word = 1;
    s.Transfer(&word, sizeof(word));
    EXPECT_EQ(s.Position(), 24u);
    EXPECT_EQ(buffer, Bytes(64, 0xCC));
}

TEST(StateStreamTest, CompareWideTextOrdersByUnsignedUnitsThenLength) {
    struct Case {
        std::u16string a, b;
        int expected;
    } cases[] = {
        {u"", u"", 0},
        {u"abc", u"abc", 0},
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        {u"abd", u"abc", 1},
        {u"\xD800", u"A", 1},  // units compare unsigned
        {u"A\xFFFF", u"B", -1},
    };
    // Each pair is also compared the other way round and must give the negated result. The first
    // differing unit decides before length does: "A\xFFFF" sorts below "B" although it is longer.
    for (const Case &c : cases) {
        EXPECT_EQ(CompareWideText(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.expected);
        EXPECT_EQ(CompareWideText(c.b.data(), c.b.size(), c.a.data(), c.a.size()), -c.expected);
    }
}

}  // namespace
