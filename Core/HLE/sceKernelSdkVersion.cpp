// The SDK and compiler versions the running program records, and the kernel's guest printf.

#include <cstdio>
#include <cstring>
#include <string>

#include "Core/HLE/CompatReport.h"
#include "Core/HLE/sceKernelMemory.h"
#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"
#include "common/Log.h"

namespace {

// Separate bits of KernelSdkFlags, so recording an SDK version and recording a compiler version do
// not disturb each other.
constexpr uint32_t kSdkRecorded = 0x1000;
constexpr uint32_t kCompilerRecorded = 0x2000;

// The accepted flag decides only whether a warning and a compatibility report go out. The version
// is stored either way, replacing the one from an earlier call, and the result is 0 in both cases,
// so the guest is not told of a mismatch.
uint32_t RecordSdkVersion(uint32_t version, bool accepted, const char *name) {
    if (!accepted) {
        WARN_LOG(Kernel, "%s unknown SDK: %x", name, version);
        CompatReport::SendMessage("%s unknown SDK: %x", name, version);
    }
    KernelSdkFlags |= kSdkRecorded;
    KernelCompiledSdkVersion = version;
    return 0;
}

// Both ends count. Callers pass a high end whose lower half is FFFF, so only the upper 16 bits
// matter to them: 0x03071234 lies within 0x03070000 to 0x0307FFFF, 0x03080000 does not.
bool InRange(uint32_t version, uint32_t low, uint32_t high) {
    return version >= low && version <= high;
}

// The guest text at a valid address, cut at the end of its mapping.
std::string BoundedGuestText(const char *text, uint32_t address) {
    return std::string(text, strnlen(text, GuestBytesLeftInView(address)));
}

// Takes off at most one newline, so text ending in two keeps one. sceKernelPrintf applies it to
// the format and again to the rendered line, since a %s argument may bring a newline of its own.
void DropOneNewline(std::string &text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
}

}  // namespace

// The flag bit, not the stored number, decides whether a version exists; before the first
// recording the guest reads 0.
uint32_t sceKernelGetCompiledSdkVersion() {
    return (KernelSdkFlags & kSdkRecorded) != 0 ? KernelCompiledSdkVersion : 0;
}

int sceKernelSetCompiledSdkVersion(uint32_t version) {
    static constexpr uint16_t kKnown[] = {0x0100, 0x0105, 0x0200, 0x0205, 0x0206, 0x0207, 0x0208,
                                          0x0300, 0x0301, 0x0303, 0x0304, 0x0305, 0x0306};
    bool accepted = false;
    // Only the upper half is compared: 0x03030010 shifts to 0x0303 and is known, while 0x03020010
    // shifts to 0x0302 and is reported, though still recorded.
    for (uint16_t known : kKnown)
        accepted = accepted || (version >> 16) == known;
    return static_cast<int>(RecordSdkVersion(version, accepted, "sceKernelSetCompiledSdkVersion"));
}

int sceKernelSetCompiledSdkVersion370(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x03070000, 0x0307FFFF),
                                             "sceKernelSetCompiledSdkVersion370"));
}

// One range spans two upper halves, 0x0308 and 0x0309, so 0x03090500 passes here as well as in the
// 395 variant.
int sceKernelSetCompiledSdkVersion380_390(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x03080000, 0x0309FFFF),
                                             "sceKernelSetCompiledSdkVersion380_390"));
}

int sceKernelSetCompiledSdkVersion395(uint32_t version) {
    // Finer than the range checks, as only the lowest byte is ignored: 0x03090510 becomes
    // 0x03090500 and is accepted, while 0x03090700 draws a warning.
    const uint32_t v = version & 0xFFFFFF00;
    const bool accepted = v == 0x03090500 || v == 0x03090600 || v == 0x04000000 || v == 0x04000100 ||
                          v == 0x04000500;
    return static_cast<int>(RecordSdkVersion(version, accepted, "sceKernelSetCompiledSdkVersion395"));
}

int sceKernelSetCompiledSdkVersion401_402(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x04010000, 0x0402FFFF),
                                             "sceKernelSetCompiledSdkVersion401_402"));
}

int sceKernelSetCompiledSdkVersion500_505(uint32_t version) {
    // The gap between the ranges matters: 0x05010000 to 0x0504FFFF count as unknown, which a
    // single range up to 0x0505FFFF would let through.
    const bool accepted = InRange(version, 0x05000000, 0x0500FFFF) || InRange(version, 0x05050000, 0x0505FFFF);
    return static_cast<int>(RecordSdkVersion(version, accepted, "sceKernelSetCompiledSdkVersion500_505"));
}

int sceKernelSetCompiledSdkVersion507(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x05070000, 0x0507FFFF),
                                             "sceKernelSetCompiledSdkVersion507"));
}

int sceKernelSetCompiledSdkVersion600_602(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x06000000, 0x0602FFFF),
                                             "sceKernelSetCompiledSdkVersion600_602"));
}

int sceKernelSetCompiledSdkVersion603_605(uint32_t version) {
    return static_cast<int>(RecordSdkVersion(version, InRange(version, 0x06030000, 0x0605FFFF),
                                             "sceKernelSetCompiledSdkVersion603_605"));
}

// The newest family logs at Error: a program built for a later SDK would not run on the console.
int sceKernelSetCompiledSdkVersion606(uint32_t version) {
    if (!InRange(version, 0x06060000, 0x0606FFFF)) {
        ERROR_LOG(Kernel, "sceKernelSetCompiledSdkVersion606 unknown SDK: %x (would crash)", version);
        CompatReport::SendMessage("sceKernelSetCompiledSdkVersion606 unknown SDK: %x (would crash)", version);
    }
    // Passing true keeps RecordSdkVersion from sending a second report for a version already
    // reported above.
    return static_cast<int>(RecordSdkVersion(version, true, "sceKernelSetCompiledSdkVersion606"));
}

// Takes any value unchecked and sets its own flag bit, so the SDK getter still returns 0 after
// this call alone.
int sceKernelSetCompilerVersion(uint32_t version) {
    DEBUG_LOG(Kernel, "sceKernelSetCompilerVersion(%08x)", version);
    KernelSdkFlags |= kCompilerRecorded;
    KernelCompilerVersion = version;
    return 0;
}

// Renders the whole line first and logs it only if every conversion was understood; otherwise the
// raw format goes out with the first three arguments. A format address that yields no pointer
// gives -1; a failed rendering still gives 0.
int sceKernelPrintf(uint32_t formatAddress) {
    const char *formatText = reinterpret_cast<const char *>(GetPointer(formatAddress));
    if (formatText == nullptr)
        return -1;
    std::string format = BoundedGuestText(formatText, formatAddress);
    DropOneNewline(format);

    const CpuState *cpu = CurrentCpuState;
    constexpr int kArgumentCount = 6;  // a1..t2
    int nextArgument = 0;
    // r[4] holds the format address, so arguments start at r[5]. Each call uses up one register,
    // so a conversion must call it exactly once, in format order; %% takes none.
    auto takeArgument = [&]() { return cpu->r[5 + nextArgument++]; };

    std::string output;
    bool supported = true;
    size_t pos = 0;
    while (supported && pos < format.size()) {
        const size_t percent = format.find('%', pos);
        if (percent == std::string::npos) {
            output.append(format, pos, std::string::npos);
            break;
        }
        output.append(format, pos, percent - pos);
        pos = percent + 1;
        // A lone % at the end has no conversion character to read, so the line falls back to the
        // raw form.
        if (pos >= format.size()) {
            supported = false;
            break;
        }
        // The longest number written here is -2147483648, which needs 12 bytes with its
        // terminator.
        char piece[16];
        const char conversion = format[pos++];
        switch (conversion) {
        case '%':
            output += '%';
            // Skips the shared append below, because piece has not been filled for this
            // conversion.
            continue;
        case 'd':
        case 'i':
            snprintf(piece, sizeof(piece), "%d", static_cast<int>(takeArgument()));
            break;
        case 'u':
            snprintf(piece, sizeof(piece), "%u", takeArgument());
            break;
        case 'x':
            snprintf(piece, sizeof(piece), "%x", takeArgument());
            break;
        case 'X':
            snprintf(piece, sizeof(piece), "%X", takeArgument());
            break;
        case 'p':
            snprintf(piece, sizeof(piece), "%08x", takeArgument());
            break;
        case '0':
            // pos already stands after the 0, so %08x matches and %02x does not. compare clips at
            // the end of the format, so a format ending in %0 simply fails to match.
            if (format.compare(pos, 2, "8x") == 0) {
                snprintf(piece, sizeof(piece), "%08x", takeArgument());
            } else if (format.compare(pos, 2, "8X") == 0) {
                snprintf(piece, sizeof(piece), "%08X", takeArgument());
            } else {
                supported = false;
                continue;
            }
            pos += 2;
            break;
        case 's': {
            const uint32_t address = takeArgument();
            const char *text = reinterpret_cast<const char *>(GetPointer(address));
            // The string goes straight to output because it may be longer than piece; emptying
            // piece makes the shared append add nothing.
            piece[0] = 0;
            output += text != nullptr ? BoundedGuestText(text, address) : std::string("(null)");
            break;
        }
        default:
            supported = false;
            continue;
        }
        output += piece;
        // Only five arguments reach the log; a line that needs the sixth is not rendered.
        if (nextArgument >= kArgumentCount)
            supported = false;
    }

    if (supported) {
        DropOneNewline(output);
        INFO_LOG(Kernel, "sceKernelPrintf: %s", output.c_str());
    } else {
        ERROR_LOG(Kernel, "UNIMPL sceKernelPrintf(%s, %08x, %08x, %08x)", format.c_str(), cpu->r[5], cpu->r[6],
                  cpu->r[7]);
    }
    return 0;
}

uint32_t SysMemUserForUser_ACBD88CA() {
    if (CompatReport::IsFirstReport("SysMemUserForUser_ACBD88CA")) {
        ERROR_LOG(Kernel, "UNIMPL SysMemUserForUser_ACBD88CA()");
        CompatReport::SendMessage("UNIMPL SysMemUserForUser_ACBD88CA()");
    }
    return 0;
}

uint32_t SysMemUserForUser_945E45DA() {
    if (CompatReport::IsFirstReport("SysMemUserForUser_945E45DA")) {
        ERROR_LOG(Kernel, "UNIMPL SysMemUserForUser_945E45DA()");
        CompatReport::SendMessage("UNIMPL SysMemUserForUser_945E45DA()");
    }
    return 0;
}

uint32_t SysMemUserForUser_D8DE5C1E() {
    // Unlike the two stubs above, this one logs on each call and sends no report.
    ERROR_LOG(Kernel, "UNIMPL SysMemUserForUser_D8DE5C1E()");
    return 0;
}
