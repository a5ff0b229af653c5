// The cheat engine. Codes are pairs of words; the high nibble of the first word picks what the
// code does. Conditions skip the codes that follow them, so a pass reads the token list strictly
// in order and nothing carries over from one pass to the next.

#include "Core/CwCheat.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "Core/CoreTiming.h"
#include "Core/ELF/ParamSFO.h"
#include "Core/HLE/sceCtrl.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "Core/NoticeQueue.h"
#include "Core/System.h"
#include "common/Config.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/SystemText.h"

namespace {

std::unique_ptr<CheatEngine> engine;
// Can be true while engine is null: that is the state after a refused cheat file. Code that needs
// the engine must therefore test both.
bool cheatsEnabled = false;
std::string gameId;
std::string activeCheatFile;
// Stays -1 until __CheatStartup registers the type.
int cheatEventType = -1;

// The disc id becomes a file name: letters, digits, '_' and '-' only, so it cannot reach out of
// the cheat folder.
constexpr size_t kMaxGameIdLength = 32;

// Drops the nibble that holds the code type and counts the rest from 0x08800000: 0x20001234
// becomes 0x08801234.
uint32_t CodeAddress(uint32_t word) {
    return ((word & 0x0FFFFFFF) + 0x08800000) & 0x3FFFFFFF;
}

std::string TrimSpaces(const std::string &text) {
    // Only the space character is stripped; tabs and carriage returns stay.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// The validity test of a code: the whole access, so a wide write at the end of a mapping is
// skipped rather than split.
bool Valid(uint32_t address, uint32_t bytes) {
    return IsValidGuestRange(address, bytes);
}

// Drops translated code under a write. Nothing outside guest memory can hold code.
void Invalidate(uint32_t address, uint64_t bytes) {
    // Starts at the word that holds the address. The length is 64 bits wide because a fill code's
    // step times count can pass 32 bits; it is cut to the memory left before it is narrowed.
    const uint32_t start = address & ~3u;
    const uint32_t left = GuestBytesLeftInView(start);
    if (left == 0 || bytes == 0)
        return;
    CurrentCpuState->InvalidateCodeRange(start, static_cast<uint32_t>(std::min<uint64_t>(bytes, left)));
}

// The copy is clamped to the memory both ends still have.
void CheatCopyMemory(uint32_t destination, uint32_t source, uint32_t length) {
    const uint32_t bytes = std::min({length, GuestBytesLeftInView(source), GuestBytesLeftInView(destination)});
    if (bytes != 0)
        CopyGuestToGuest(destination, source, bytes);
}

uint32_t ReadWidth(uint32_t address, uint32_t bytes) {
    switch (bytes) {
    case 1: return ReadGuestU8(address);
    case 2: return ReadGuestU16(address);
    default: return ReadGuestU32(address);
    }
}

void WriteWidth(uint32_t address, uint32_t bytes, uint32_t value) {
    switch (bytes) {
    case 1: WriteGuestU8(static_cast<uint8_t>(value), address); break;
    case 2: WriteGuestU16(static_cast<uint16_t>(value), address); break;
    default: WriteGuestU32(value, address); break;
    }
}

// The four comparisons of the memory conditions; any other kind fails.
bool Compare(uint32_t kind, uint32_t v, uint32_t x) {
    switch (kind) {
    case 0: return v == x;
    case 1: return v != x;
    case 2: return v < x;
    case 3: return v > x;
    default: return false;
    }
}

bool IsSafeGameId(const std::string &id) {
    if (id.empty() || id.size() > kMaxGameIdLength)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A link named like the game's file may point anywhere; only a file of the folder itself is read.
bool LiesInFolder(const std::string &folder, const std::string &path) {
    std::error_code error;
    // canonical resolves links and fails for a path that does not exist, so the file must be there
    // before this test. A failure counts as lying outside.
    const std::filesystem::path dir = std::filesystem::canonical(folder, error);
    if (error)
        return false;
    const std::filesystem::path file = std::filesystem::canonical(path, error);
    if (error)
        return false;
    return file.parent_path() == dir;
}

int64_t NextEventCycles() {
    // At 222 MHz a rate of 77 ms gives 17094000 cycles. The minimum of 1 matters: with no delay
    // the event would be due again at the same tick, and the loop in AdvanceSlice would not end.
    // While cheats are off, the event comes once a second just to look at the setting.
    const int64_t ms = cheatsEnabled ? std::max(1, g_Config.iCwCheatRefreshRate) : 1000;
    return ms * (CoreTiming::GetClockFrequencyHz() / 1000);
}

void ScheduleNextEvent() {
    CoreTiming::QueueEvent(NextEventCycles(), cheatEventType, 0);
}

void Disable() {
    engine.reset();
    cheatsEnabled = false;
}

void CheatEvent(uint64_t, int) {
    if (cheatsEnabled != g_Config.bEnableCheats) {
        if (g_Config.bEnableCheats)
            CheatInit();
        else
            Disable();
    }
    // Queued before the early return, so that the event keeps coming while cheats are off and can
    // notice the setting being turned on. It follows the switch above, so the delay already fits
    // the new state.
    ScheduleNextEvent();
    if (!engine || !cheatsEnabled)
        return;
    if (g_Config.bReloadCheats) {
        engine->ParseCheats(activeCheatFile);
        g_Config.bReloadCheats = false;
    }
    engine->Run();
}

// Cheats stay off for this game, yet the setting counts as followed so that the event does
// not try again every second.
void RefuseCheatFile(const char *why) {
    WARN_LOG(Common, "CWCHEAT: %s; cheats stay off", why);
    g_NoticeQueue.Post(std::string("Cheats are off: ") + why, 3.0f, 0xFFFFFF, -1, true, nullptr);
    activeCheatFile.clear();
    cheatsEnabled = true;
}

}  // namespace

// Works in two steps: first it collects the lines that may matter, then it turns the code lines of
// enabled cheats into one flat token list. A path that is empty or cannot be opened leaves no
// tokens, so a pass does nothing.
void CheatEngine::ParseCheats(const std::string &path) {
    lines_.clear();
    std::ifstream file;
    if (!path.empty())
        file.open(path, std::ios::binary);
    std::string line;
    while (file.is_open() && std::getline(file, line)) {
        // The test sees the untrimmed line, so a line that starts with a space is dropped.
        if (line.size() >= 4 && (line[0] == '_' || line.compare(0, 2, "//") == 0))
            lines_.push_back(TrimSpaces(line));
    }

    std::vector<std::string> codes;
    for (const std::string &text : lines_) {
        // A "_C1" or "_C0" heading switches the "_L" lines after it on or off until the next
        // heading.
        if (text.compare(0, 3, "_C1") == 0) {
            names_.push_back(text.size() > 4 ? text.substr(4) : std::string());
            codeEnabled_ = true;
        } else if (text.compare(0, 3, "_C0") == 0) {
            names_.push_back(text.size() > 4 ? text.substr(4) : std::string());
            codeEnabled_ = false;
        } else if (text.compare(0, 2, "_L") == 0) {
            if (codeEnabled_)
                codes.push_back(text.size() > 3 ? text.substr(3) : std::string());
        }
        // "_S", "_G", "//" and anything else carry nothing the engine uses.
    }

    tokens_.clear();
    for (const std::string &code : codes) {
        // "_L 0x20001234 0x00000063" yields two tokens. Line ends are not recorded and GetNextCode
        // pairs tokens purely by order, so each code line has to hold exactly two words separated
        // by one space; otherwise the later pairs shift.
        size_t start = 0;
        while (true) {
            const size_t space = code.find(' ', start);
            tokens_.push_back(code.substr(start, space == std::string::npos ? std::string::npos : space - start));
            if (space == std::string::npos)
                break;
            start = space + 1;
        }
    }
    position_ = 0;
}

// Moves the shared position_ on by one pair. Codes of more than one line call it to take their
// further lines, so those are not run as codes of their own. A single word left at the end is used
// up and gives no code.
std::optional<std::pair<uint32_t, uint32_t>> CheatEngine::GetNextCode() {
    if (position_ >= tokens_.size())
        return std::nullopt;
    const std::string &first = tokens_[position_++];
    if (position_ >= tokens_.size())
        return std::nullopt;
    const std::string &second = tokens_[position_++];
    return std::make_pair(ParseUIntAutoBase(TrimSpaces(first)), ParseUIntAutoBase(TrimSpaces(second)));
}

// Counts pairs, not whole codes: a code of two lines uses up two of n. A pair whose first word is
// 0 ends the skipping early and is itself consumed.
void CheatEngine::SkipCodes(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const auto code = GetNextCode();
        if (!code) {
            WARN_LOG(Common, "CWCHEAT: Tried to skip more codes than there are, the cheat is most likely wrong");
            return;
        }
        if (code->first == 0)
            return;
    }
}

void CheatEngine::Run() {
    position_ = 0;
    // RunCode may move position_ as well, by reading further lines, by skipping, or by setting it
    // to the end, which finishes the pass.
    while (const auto code = GetNextCode())
        RunCode(code->first, code->second);
}

void CheatEngine::RunCode(uint32_t a, uint32_t b) {
    const uint32_t address = CodeAddress(a);
    switch (a >> 28) {
    case 0x0: {
        // The size of the value picks the width: 0x63 writes one byte, 0x1234 two and 0x12345
        // four.
        const uint32_t bytes = b < 0x100 ? 1 : b < 0x10000 ? 2 : 4;
        if (Valid(address, bytes)) {
            Invalidate(address, 4);
            WriteWidth(address, bytes, b);
        }
        break;
    }
    case 0x1:
        // Only the low 16 bits of the second word are written.
        if (Valid(address, 2)) {
            Invalidate(address, 4);
            WriteGuestU16(static_cast<uint16_t>(b), address);
        }
        break;
    case 0x2:
        if (Valid(address, 4)) {
            Invalidate(address, 4);
            WriteGuestU32(b, address);
        }
        break;
    case 0x3: {
        // The target comes from the second word and is not tested: the accessors refuse a bad one.
        const uint32_t target = CodeAddress(b);
        const uint32_t operation = (a >> 20) & 0xF;
        // Rejected before any further line is read, so a bad operation uses up only its own line.
        if (operation < 1 || operation > 6)
            break;
        uint32_t amount = 0;
        // Operations 1 to 4 carry the amount in the first word: 0x30100005 0x00001234 adds 5 to
        // the byte at 0x08801234. The 32-bit ones, 5 and 6, need a second line, whose first word
        // is the amount. Results wrap around at their width.
        if (operation >= 5) {
            const auto next = GetNextCode();
            if (!next)
                break;
            amount = next->first;
        }
        Invalidate(target, 4);
        switch (operation) {
        case 1: WriteGuestU8(static_cast<uint8_t>(ReadGuestU8(target) + (a & 0xFF)), target); break;
        case 2: WriteGuestU8(static_cast<uint8_t>(ReadGuestU8(target) - (a & 0xFF)), target); break;
        case 3: WriteGuestU16(static_cast<uint16_t>(ReadGuestU16(target) + (a & 0xFFFF)), target); break;
        case 4: WriteGuestU16(static_cast<uint16_t>(ReadGuestU16(target) - (a & 0xFFFF)), target); break;
        case 5: WriteGuestU32(ReadGuestU32(target) + amount, target); break;
        case 6: WriteGuestU32(ReadGuestU32(target) - amount, target); break;
        }
        break;
    }
    case 0x4: {
        const auto next = GetNextCode();
        if (!next)
            break;
        uint32_t value = next->first;
        const uint32_t increment = next->second;
        // The high half of the second word is the count, the low half the step in 32-bit words.
        // 0x40001000 0x00030002 followed by 0x00000005 0x00000001 writes 5, 6 and 7 to 0x08801000,
        // 0x08801008 and 0x08801010.
        const uint32_t count = b >> 16;
        const uint32_t step = (b & 0xFFFF) * 4;
        Invalidate(address, static_cast<uint64_t>(step) * count);
        uint32_t at = address;
        for (uint32_t i = 0; i < count; ++i) {
            // Tested for each write, so a fill that runs past the end of memory still writes the
            // part that fits.
            if (Valid(at, 4))
                WriteGuestU32(value, at);
            at += step;
            value += increment;
        }
        break;
    }
    case 0x5: {
        const auto next = GetNextCode();
        if (!next)
            break;
        // The second line's first word gives the destination, and b is the length in bytes:
        // 0x50001000 0x00000010 followed by 0x00002000 0x00000000 copies 16 bytes from 0x08801000
        // to 0x08802000.
        const uint32_t destination = (next->first + 0x08800000) & 0x3FFFFFFF;
        Invalidate(destination, b);
        if (IsValidGuestAddress(address) && IsValidGuestAddress(destination))
            CheatCopyMemory(destination, address, b);
        break;
    }
    case 0x6:
        RunPointerCode(address, b);
        break;
    case 0x7: {
        const uint32_t operation = b >> 16;
        if (operation > 5)
            break;
        // Even operations work on a byte, odd ones on 16 bits; the pairs 0-1, 2-3 and 4-5 are OR,
        // AND and XOR. A second word of 0x0003FF00 therefore ANDs 16 bits with 0xFF00 and clears
        // the low byte.
        const uint32_t bytes = (operation & 1) ? 2 : 1;
        if (!Valid(address, bytes))
            break;
        Invalidate(address, 4);
        const uint32_t operand = b & (bytes == 1 ? 0xFF : 0xFFFF);
        const uint32_t old = ReadWidth(address, bytes);
        const uint32_t result = operation < 2 ? old | operand : operation < 4 ? old & operand : old ^ operand;
        WriteWidth(address, bytes, result);
        break;
    }
    case 0x8: {
        const auto next = GetNextCode();
        if (!next)
            break;
        uint32_t value = next->first;
        const uint32_t increment = next->second;
        // The starting value alone fixes the width for the whole run: below 0x10000 it writes
        // bytes, otherwise the low 16 bits, so 0x10001234 stores 0x1234. The step counts units of
        // that width.
        const uint32_t bytes = value < 0x10000 ? 1 : 2;
        const uint32_t count = b >> 16;
        const uint32_t step = (b & 0xFFFF) * bytes;
        Invalidate(address, static_cast<uint64_t>(step) * count);
        uint32_t at = address;
        for (uint32_t i = 0; i < count; ++i) {
            if (Valid(at, bytes))
                WriteWidth(at, bytes, value);
            at += step;
            value += increment;
        }
        break;
    }
    case 0xC:
        if (Valid(address, 4)) {
            Invalidate(address, 4);
            // A mismatch drops all the remaining codes of this pass, not just the next one. An
            // address that fails Valid lets the pass go on.
            if (ReadGuestU32(address) != b)
                position_ = tokens_.size();
        }
        break;
    case 0xD:
        RunCondition(a, b);
        break;
    case 0xE:
        RunMultiSkip(a, b);
        break;
    default:
        break;
    }
}

// A chain of pointers from the code's address, then one write through the last of them.
void CheatEngine::RunPointerCode(uint32_t address, uint32_t value) {
    const auto header = GetNextCode();
    if (!header)
        return;
    const uint32_t w1 = header->first;
    const uint32_t offset = header->second;
    // The top 12 bits of w1 are a signed offset in words: 0x001 reads the pointer 4 bytes after
    // the address, 0xFFF 4 bytes before it. Bits 16 to 19 pick the final write and the low 16 bits
    // give the number of lines.
    const uint32_t pointer = address + static_cast<uint32_t>(static_cast<int32_t>(w1) >> 20) * 4;
    Invalidate(pointer, 4);
    uint32_t base = ReadGuestU32(pointer);
    const uint32_t lines = w1 & 0xFFFF;
    int kind = static_cast<int>((w1 >> 16) & 0xF);

    auto follow = [&base](uint32_t word) {
        // 2 adds, 3 subtracts the offset before the next load.
        const int32_t t = static_cast<int32_t>(word) >> 28;
        const uint32_t delta = word & 0x0FFFFFFF;
        if (t == 2 || t == 3) {
            base = ReadGuestU32(t == 2 ? base + delta : base - delta);
            return true;
        }
        return false;
    };
    // The line count includes the two lines already read, so a count of 3 takes one more. Each
    // extra line can hold two steps, the second tried only if the first was one. From a base of
    // 0x08900000, 0x20000010 loads the next base from 0x08900010 and 0x30000010 from 0x088FFFF0.
    for (uint32_t i = 2; i < lines; ++i) {
        const auto extra = GetNextCode();
        if (!extra)
            break;
        const uint32_t c0 = extra->first;
        // An arithmetic shift: first words from 0x80000000 up give a negative type and do nothing.
        const int32_t t = static_cast<int32_t>(c0) >> 28;
        if (t == 1) {
            if (IsValidGuestAddress(address) && IsValidGuestAddress(pointer)) {
                const uint32_t source = ReadGuestU32(address) + offset;
                const uint32_t destination = ReadGuestU16(pointer) + (c0 & 0x0FFFFFFF);
                CheatCopyMemory(destination, source, value);
            }
            // This form has done its own copying, so the final write is turned off; lines still
            // due are read all the same.
            kind = -1;
        } else if (follow(c0)) {
            follow(extra->second);
        }
    }

    switch (kind) {
    // Kinds 0 to 2 write 1, 2 or 4 bytes at base plus offset, kinds 3 to 5 the same widths at base
    // minus offset; other kinds write nothing.
    case 0: WriteGuestU8(static_cast<uint8_t>(value), base + offset); break;
    case 1: WriteGuestU16(static_cast<uint16_t>(value), base + offset); break;
    case 2: WriteGuestU32(value, base + offset); break;
    case 3: WriteGuestU8(static_cast<uint8_t>(value), base - offset); break;
    case 4: WriteGuestU16(static_cast<uint16_t>(value), base - offset); break;
    case 5: WriteGuestU32(value, base - offset); break;
    default: break;
    }
}

void CheatEngine::RunCondition(uint32_t a, uint32_t b) {
    const uint32_t address = CodeAddress(a);
    // The top nibble of the second word picks the form of the condition. In the forms that read
    // memory, an address that fails Valid returns without skipping, so the following codes run as
    // if the condition held.
    const uint32_t e = b >> 28;
    switch (e) {
    case 0:
    case 2: {
        const uint32_t bytes = e == 0 ? 2 : 1;
        if (!Valid(address, bytes))
            return;
        const uint32_t x = b & (bytes == 2 ? 0xFFFF : 0xFF);
        // The comparison kind sits in bits 20 to 23: 0xD0001000 0x00100063 lets the next code run
        // only if the 16-bit value at 0x08801000 differs from 0x63.
        if (!Compare((b >> 20) & 0xF, ReadWidth(address, bytes), x))
            SkipCodes(1);
        return;
    }
    case 1:
    case 3: {
        // Joker codes: the buttons held right now.
        const uint32_t mask = b & 0x0FFFFFFF;
        // Every button of the mask has to be held; others may be held too. Form 1 runs the
        // following codes while they are held, form 3 while they are not.
        const bool held = (__CtrlCurrentButtons() & mask) == mask;
        // Stored as one less than the number of codes to skip, so 0 skips one.
        const uint32_t count = (a & 0xFF) + 1;
        if ((e == 1 && !held) || (e == 3 && held))
            SkipCodes(count);
        return;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
        // Forms 4 to 7 compare two places in memory. Their second line is taken before the
        // addresses are tested, so it is not run as a code when the test fails.
        const auto next = GetNextCode();
        if (!next)
            return;
        const uint32_t skip = next->first;
        const uint32_t width = next->second & 0xF;
        // A width nibble above 2 gives 0 bytes: nothing is read, both sides count as 0, and only
        // the equality form passes.
        const uint32_t bytes = width == 0 ? 1 : width == 1 ? 2 : width == 2 ? 4 : 0;
        const uint32_t other = CodeAddress(b);
        if (!Valid(address, std::max(bytes, 1u)) || !Valid(other, std::max(bytes, 1u)))
            return;
        // Signed, unlike Compare: a 32-bit 0xFFFFFFFF is -1 here and so less than 0.
        const int32_t x = bytes ? static_cast<int32_t>(ReadWidth(address, bytes)) : 0;
        const int32_t y = bytes ? static_cast<int32_t>(ReadWidth(other, bytes)) : 0;
        const bool pass = (e == 4 && x == y) || (e == 5 && x != y) || (e == 6 && x < y) || (e == 7 && x > y);
        if (!pass)
            SkipCodes(skip);
        return;
    }
    default:
        return;
    }
}

void CheatEngine::RunMultiSkip(uint32_t a, uint32_t b) {
    // 0xE1 in the top byte selects the byte form with an 8-bit skip count; any other first word
    // has a 12-bit count and compares 16 bits. 0xE1020005 0x00001000 skips two lines unless the
    // byte at 0x08801000 is 5.
    const bool byteWide = (a & 0xFF000000) == 0xE1000000;
    const uint32_t bytes = byteWide ? 1 : 2;
    const uint32_t address = CodeAddress(b);
    if (!Valid(address, bytes))
        return;
    const uint32_t x = a & (byteWide ? 0xFF : 0xFFFF);
    if (!Compare(b >> 28, ReadWidth(address, bytes), x))
        SkipCodes((a >> 16) & (byteWide ? 0xFF : 0xFFF));
}

bool CheatEngineActive() {
    return engine && cheatsEnabled && engine->HasCodes();
}

// The engine stays owned here. The pointer is null while there is none and dangles after the next
// CheatInit or teardown, or once the cheat event follows the setting to off, so it should not be
// kept.
CheatEngine *CurrentCheatEngine() {
    return engine.get();
}

const std::string &CurrentCheatFilePath() {
    return activeCheatFile;
}

void CheatInit() {
    // Dropping the old engine first means that a refusal below cannot leave the previous game's
    // codes running.
    Disable();
    activeCheatFile.clear();

    gameId = LoadedParamSFO.GetString("DISC_ID");
    if (!IsSafeGameId(gameId)) {
        RefuseCheatFile("the disc id cannot name a cheat file");
        return;
    }
    const std::string folder = SystemDirectoryPath(DIRECTORY_CHEATS);
    const std::string path = folder + gameId + ".ini";
    File::CreateFullPath(folder);

    // A missing file is created holding only the byte order mark. If that fails, a notice is
    // posted and the engine still starts, with no codes.
    if (!File::PathExists(path)) {
        if (FILE *file = File::OpenStdioFile(path, "wb")) {
            static const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
            fwrite(kByteOrderMark, 1, sizeof(kByteOrderMark), file);
            fclose(file);
        }
        if (!File::PathExists(path))
            g_NoticeQueue.Post("Unable to create cheat file, disk may be full", 1.0f, 0xFFFFFF, -1, true, nullptr);
    }
    if (File::PathExists(path) && !LiesInFolder(folder, path)) {
        RefuseCheatFile("the cheat file lies outside the cheat folder");
        return;
    }

    activeCheatFile = path;
    engine = std::make_unique<CheatEngine>();
    engine->ParseCheats(activeCheatFile);
    g_Config.bReloadCheats = false;
    cheatsEnabled = true;
}

void __CheatStartup() {
    // The type has to be registered before ScheduleNextEvent uses its number. The event is queued
    // even with cheats off, since it is what notices a later change of the setting.
    cheatEventType = CoreTiming::AddEventType("CheatEvent", CheatEvent);
    if (g_Config.bEnableCheats)
        CheatInit();
    ScheduleNextEvent();
}

void __CheatTeardown() {
    // Drops only the engine and the enabled state; the event type and a queued event stay with
    // CoreTiming.
    Disable();
}
