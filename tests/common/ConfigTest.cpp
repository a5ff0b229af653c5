/*
 * Checks the settings tables and the functions that supply their defaults against a second,
 * hand-written list. The table tests walk each section's records up to the End marker and compare
 * keys, types, flags and defaults with kExpected, in order. MemberText and MemberSpan turn a
 * record's member pointer into a value or a place inside a Config. Defaults given by a function
 * cannot be compared in the table, so they are checked after being applied. Language tests install
 * a MemoryFiles object, which replaces the registered asset sources while it lives; the rest rely
 * on no language table being found.
 */
#include "common/Config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/CPUDetect.h"
#include "common/FormEncoder.h"
#include "framework/file/vfs.h"
#include "tests/support/TestSupport.h"

using test_support::Alerts;
using test_support::LogCapture;

namespace {

// One row of the expected list. The default is kept as text so that one column can serve four
// types, and the tests convert it according to the record's type. An empty string is a real
// default here, not a missing one.
struct ExpectedSetting {
    const char *section;
    const char *key;
    const char *type;
    // The value as written in the settings list; "fn X" for a default function named X or
    // giving the constant X.
    const char *def;
};

// The settings list, written down again here rather than taken from the code.
const ExpectedSetting kExpected[] = {
    {"General", "FirstRun", "bool", "true"},
    {"General", "RunCount", "int", "0"},
    {"General", "Enable Logging", "bool", "true"},
    {"General", "AutoRun", "bool", "true"},
    {"General", "Browse", "bool", "false"},
    {"General", "IgnoreBadMemAccess", "bool", "true"},
    {"General", "CurrentDirectory", "string", ""},
    {"General", "ShowDebuggerOnLoad", "bool", "false"},
    {"General", "CheckForNewVersion", "bool", "true"},
    {"General", "Language", "string", "fn DefaultLanguageCode"},
    {"General", "ForceLagSync", "bool", "false"},
    {"General", "NumWorkerThreads", "int", "fn DefaultWorkerCount"},
    {"General", "EnableAutoLoad", "bool", "false"},
    {"General", "EnableCheats", "bool", "false"},
    {"General", "CwCheatRefreshRate", "int", "77"},
    {"General", "ScreenshotsAsPNG", "bool", "false"},
    {"General", "StateSlot", "int", "0"},
    {"General", "RewindFlipFrequency", "int", "0"},
    {"General", "GridView1", "bool", "true"},
    {"General", "GridView2", "bool", "true"},
    {"General", "GridView3", "bool", "false"},
    {"General", "ComboMode", "int", "0"},
    {"General", "ReportingHost", "string", "default"},
    {"General", "AutoSaveSymbolMap", "bool", "false"},
    {"General", "CacheFullIsoInRam", "bool", "false"},
    {"General", "InternalScreenRotation", "int", "1"},
    {"General", "TopMost", "bool", "false"},
    {"General", "WindowX", "int", "-1"},
    {"General", "WindowY", "int", "-1"},
    {"General", "WindowWidth", "int", "0"},
    {"General", "WindowHeight", "int", "0"},
    {"General", "PauseOnLostFocus", "bool", "false"},
    {"General", "PauseWhenMinimized", "bool", "false"},
    {"General", "FullscreenOnDoubleclick", "bool", "true"},
    {"CPU", "Jit", "bool", "fn true"},
    {"CPU", "SeparateCPUThread", "bool", "false"},
    {"CPU", "SeparateSASThread", "bool", "fn DefaultSeparateSasThread"},
    {"CPU", "SeparateIOThread", "bool", "true"},
    {"CPU", "IOTimingMethod", "int", "0"},
    {"CPU", "FastMemoryAccess", "bool", "true"},
    {"CPU", "FuncReplacements", "bool", "true"},
    {"CPU", "CPUSpeed", "int", "0"},
    {"Graphics", "EnableCardboard", "bool", "false"},
    {"Graphics", "CardboardScreenSize", "int", "50"},
    {"Graphics", "CardboardXShift", "int", "0"},
    {"Graphics", "CardboardYShift", "int", "0"},
    {"Graphics", "ShowFPSCounter", "int", "0"},
    {"Graphics", "GPUBackend", "int", "0"},
    {"Graphics", "RenderingMode", "int", "fn DefaultRenderingMode"},
    {"Graphics", "SoftwareRendering", "bool", "false"},
    {"Graphics", "HardwareTransform", "bool", "true"},
    {"Graphics", "SoftwareSkinning", "bool", "true"},
    {"Graphics", "TextureFiltering", "int", "1"},
    {"Graphics", "BufferFiltering", "int", "1"},
    {"Graphics", "InternalResolution", "int", "fn 0"},
    {"Graphics", "AndroidHwScale", "int", "fn 1"},
    {"Graphics", "HighQualityDepth", "int", "1"},
    {"Graphics", "FrameSkip", "int", "0"},
    {"Graphics", "AutoFrameSkip", "bool", "false"},
    {"Graphics", "FrameRate", "int", "0"},
    {"Graphics", "FrameSkipUnthrottle", "bool", "false"},
    {"Graphics", "RestartRequired", "bool", "false"},
    {"Graphics", "ForceMaxEmulatedFPS", "int", "60"},
    {"Graphics", "AnisotropyLevel", "int", "4"},
    {"Graphics", "VertexCache", "bool", "true"},
    {"Graphics", "TextureBackoffCache", "bool", "false"},
    {"Graphics", "TextureSecondaryCache", "bool", "false"},
    {"Graphics", "VertexDecJit", "bool", "fn true"},
    {"Graphics", "FullScreen", "bool", "false"},
    {"Graphics", "SmallDisplayZoomType", "int", "fn 2"},
    {"Graphics", "SmallDisplayOffsetX", "float", "0.5"},
    {"Graphics", "SmallDisplayOffsetY", "float", "0.5"},
    {"Graphics", "SmallDisplayZoomLevel", "float", "1.0"},
    {"Graphics", "ImmersiveMode", "bool", "false"},
    {"Graphics", "TrueColor", "bool", "true"},
    {"Graphics", "MipMap", "bool", "true"},
    {"Graphics", "ReplaceTextures", "bool", "true"},
    {"Graphics", "SaveNewTextures", "bool", "false"},
    {"Graphics", "TexScalingLevel", "int", "1"},
    {"Graphics", "TexScalingType", "int", "0"},
    {"Graphics", "TexDeposterize", "bool", "false"},
    {"Graphics", "VSyncInterval", "bool", "false"},
    {"Graphics", "DisableStencilTest", "bool", "false"},
    {"Graphics", "AlwaysDepthWrite", "bool", "false"},
    {"Graphics", "BloomHack", "int", "0"},
    {"Graphics", "TimerHack", "bool", "fn false"},
    {"Graphics", "SplineBezierQuality", "int", "2"},
    {"Graphics", "PostShader", "string", "Off"},
    {"Graphics", "MemBlockTransferGPU", "bool", "true"},
    {"Graphics", "DisableSlowFramebufEffects", "bool", "false"},
    {"Graphics", "FragmentTestCache", "bool", "true"},
    {"Graphics", "GfxDebugOutput", "bool", "false"},
    {"Sound", "Enable", "bool", "true"},
    {"Sound", "AudioBackend", "int", "0"},
    {"Sound", "AudioLatency", "int", "1"},
    {"Sound", "SoundSpeedHack", "bool", "false"},
    {"Sound", "AudioResampler", "bool", "true"},
    {"Sound", "GlobalVolume", "int", "10"},
    {"Control", "HapticFeedback", "bool", "true"},
    {"Control", "ShowTouchCross", "bool", "true"},
    {"Control", "ShowTouchCircle", "bool", "true"},
    {"Control", "ShowTouchSquare", "bool", "true"},
    {"Control", "ShowTouchTriangle", "bool", "true"},
    {"Control", "ShowTouchStart", "bool", "true"},
    {"Control", "ShowTouchSelect", "bool", "true"},
    {"Control", "ShowTouchLTrigger", "bool", "true"},
    {"Control", "ShowTouchRTrigger", "bool", "true"},
    {"Control", "ShowAnalogStick", "bool", "true"},
    {"Control", "ShowTouchDpad", "bool", "true"},
    {"Control", "ShowTouchUnthrottle", "bool", "true"},
    {"Control", "ShowComboKey0", "bool", "false"},
    {"Control", "ShowComboKey1", "bool", "false"},
    {"Control", "ShowComboKey2", "bool", "false"},
    {"Control", "ShowComboKey3", "bool", "false"},
    {"Control", "ShowComboKey4", "bool", "false"},
    {"Control", "ComboKey0Mapping", "int", "0"},
    {"Control", "ComboKey1Mapping", "int", "0"},
    {"Control", "ComboKey2Mapping", "int", "0"},
    {"Control", "ComboKey3Mapping", "int", "0"},
    {"Control", "ComboKey4Mapping", "int", "0"},
    {"Control", "ShowTouchPause", "bool", "true"},
    {"Control", "IgnoreWindowsKey", "bool", "false"},
    {"Control", "ShowTouchControls", "bool", "fn DefaultShowTouchControls"},
    {"Control", "DisableDpadDiagonals", "bool", "false"},
    {"Control", "GamepadOnlyFocused", "bool", "false"},
    {"Control", "TouchButtonStyle", "int", "1"},
    {"Control", "TouchButtonOpacity", "int", "65"},
    {"Control", "TouchButtonHideSeconds", "int", "20"},
    {"Control", "AutoCenterTouchAnalog", "bool", "false"},
    {"Control", "ActionButtonSpacing2", "float", "1.0"},
    {"Control", "ActionButtonCenterX", "float", "-1.0"},
    {"Control", "ActionButtonCenterY", "float", "-1.0"},
    {"Control", "ActionButtonScale", "float", "1.15"},
    {"Control", "DPadX", "float", "-1.0"},
    {"Control", "DPadY", "float", "-1.0"},
    {"Control", "DPadScale", "float", "1.15"},
    {"Control", "DPadSpacing", "float", "1.0"},
    {"Control", "StartKeyX", "float", "-1.0"},
    {"Control", "StartKeyY", "float", "-1.0"},
    {"Control", "StartKeyScale", "float", "1.15"},
    {"Control", "SelectKeyX", "float", "-1.0"},
    {"Control", "SelectKeyY", "float", "-1.0"},
    {"Control", "SelectKeyScale", "float", "1.15"},
    {"Control", "UnthrottleKeyX", "float", "-1.0"},
    {"Control", "UnthrottleKeyY", "float", "-1.0"},
    {"Control", "UnthrottleKeyScale", "float", "1.15"},
    {"Control", "LKeyX", "float", "-1.0"},
    {"Control", "LKeyY", "float", "-1.0"},
    {"Control", "LKeyScale", "float", "1.15"},
    {"Control", "RKeyX", "float", "-1.0"},
    {"Control", "RKeyY", "float", "-1.0"},
    {"Control", "RKeyScale", "float", "1.15"},
    {"Control", "AnalogStickX", "float", "-1.0"},
    {"Control", "AnalogStickY", "float", "-1.0"},
    {"Control", "AnalogStickScale", "float", "1.15"},
    {"Control", "fcombo0X", "float", "-1.0"},
    {"Control", "fcombo0Y", "float", "-1.0"},
    {"Control", "comboKeyScale0", "float", "1.15"},
    {"Control", "fcombo1X", "float", "-1.0"},
    {"Control", "fcombo1Y", "float", "-1.0"},
    {"Control", "comboKeyScale1", "float", "1.15"},
    {"Control", "fcombo2X", "float", "-1.0"},
    {"Control", "fcombo2Y", "float", "-1.0"},
    {"Control", "comboKeyScale2", "float", "1.15"},
    {"Control", "fcombo3X", "float", "-1.0"},
    {"Control", "fcombo3Y", "float", "-1.0"},
    {"Control", "comboKeyScale3", "float", "1.15"},
    {"Control", "fcombo4X", "float", "-1.0"},
    {"Control", "fcombo4Y", "float", "-1.0"},
    {"Control", "comboKeyScale4", "float", "1.15"},
    {"Control", "DInputAnalogDeadzone", "float", "0.1"},
    {"Control", "DInputAnalogInverseMode", "int", "0"},
    {"Control", "DInputAnalogInverseDeadzone", "float", "0.0"},
    {"Control", "DInputAnalogSensitivity", "float", "1.0"},
    {"Control", "XInputAnalogDeadzone", "float", "0.24"},
    {"Control", "XInputAnalogInverseMode", "int", "0"},
    {"Control", "XInputAnalogInverseDeadzone", "float", "0.0"},
    {"Control", "XInputAnalogSensitivity", "float", "1.0"},
    {"Control", "AnalogLimiterDeadzone", "float", "0.6"},
    {"Network", "EnableWlan", "bool", "false"},
    {"Network", "EnableAdhocServer", "bool", "false"},
    {"SystemParam", "PSPModel", "int", "fn 1"},
    {"SystemParam", "PSPFirmwareVersion", "int", "150"},
    {"SystemParam", "NickName", "string", "ZANTOR"},
    {"SystemParam", "proAdhocServer", "string", "localhost"},
    {"SystemParam", "MacAddress", "string", "fn DefaultMacAddress"},
    {"SystemParam", "PortOffset", "int", "0"},
    {"SystemParam", "Language", "int", "fn DefaultConsoleLanguage"},
    {"SystemParam", "TimeFormat", "int", "0"},
    {"SystemParam", "DateFormat", "int", "0"},
    {"SystemParam", "TimeZone", "int", "0"},
    {"SystemParam", "DayLightSavings", "bool", "false"},
    {"SystemParam", "ButtonPreference", "int", "1"},
    {"SystemParam", "LockParentalLevel", "int", "0"},
    {"SystemParam", "WlanAdhocChannel", "int", "0"},
    {"SystemParam", "BypassOSKWithKeyboard", "bool", "false"},
    {"SystemParam", "WlanPowerSave", "bool", "false"},
    {"Debugger", "DisasmWindowX", "int", "-1"},
    {"Debugger", "DisasmWindowY", "int", "-1"},
    {"Debugger", "DisasmWindowW", "int", "-1"},
    {"Debugger", "DisasmWindowH", "int", "-1"},
    {"Debugger", "GEWindowX", "int", "-1"},
    {"Debugger", "GEWindowY", "int", "-1"},
    {"Debugger", "GEWindowW", "int", "-1"},
    {"Debugger", "GEWindowH", "int", "-1"},
    {"Debugger", "ConsoleWindowX", "int", "-1"},
    {"Debugger", "ConsoleWindowY", "int", "-1"},
    {"Debugger", "FontWidth", "int", "8"},
    {"Debugger", "FontHeight", "int", "12"},
    {"Debugger", "DisplayStatusBar", "bool", "true"},
    {"Debugger", "ShowBottomTabTitles", "bool", "true"},
    {"Debugger", "ShowDeveloperMenu", "bool", "false"},
    {"Debugger", "SkipDeadbeefFilling", "bool", "false"},
    {"Debugger", "FuncHashMap", "bool", "false"},
    {"SpeedHacks", "PrescaleUVCoords", "bool", "true"},
    {"SpeedHacks", "DisableAlphaTest", "bool", "false"},
    {"JIT", "DiscardRegsOnJRRA", "bool", "false"},
    {"Upgrade", "UpgradeMessage", "string", ""},
    {"Upgrade", "UpgradeVersion", "string", ""},
    {"Upgrade", "DismissedVersion", "string", ""},
};

// Order matters as well as content: reports follow it, and defaults in later sections can depend
// on settings filled by earlier ones.
const char *const kSectionOrder[] = {"General", "CPU",         "Graphics", "Sound",
                                     "Control", "Network",     "SystemParam", "Debugger",
                                     "SpeedHacks", "JIT", "Upgrade"};

// The flags as the list describes them: by naming the exceptions.
bool ExpectedReport(const std::string &section, const std::string &key) {
    // Settings of the Graphics section that go into a report. Unlike CPU below, which names its
    // one exception, this section lists what is included, so a new Graphics setting counts as
    // unreported until it is added here.
    static const std::set<std::string> graphics = {
        "GPUBackend", "RenderingMode", "HardwareTransform", "SoftwareSkinning", "TextureFiltering",
        "BufferFiltering", "InternalResolution", "AndroidHwScale", "HighQualityDepth", "FrameSkip",
        "AutoFrameSkip", "FrameRate", "ForceMaxEmulatedFPS", "VertexCache", "TextureBackoffCache",
        "TextureSecondaryCache", "VertexDecJit", "TrueColor", "MipMap", "ReplaceTextures",
        "SaveNewTextures", "TexScalingLevel", "TexScalingType", "TexDeposterize",
        "DisableStencilTest", "AlwaysDepthWrite", "BloomHack", "TimerHack", "SplineBezierQuality",
        "PostShader", "MemBlockTransferGPU", "DisableSlowFramebufEffects", "FragmentTestCache"};
    if (section == "General")
        return key == "NumWorkerThreads" || key == "EnableCheats";
    if (section == "CPU")
        return key != "FastMemoryAccess";
    if (section == "Graphics")
        return graphics.count(key) == 1;
    if (section == "SystemParam")
        return key == "PSPModel" || key == "PSPFirmwareVersion" || key == "Language" ||
               key == "ButtonPreference";
    if (section == "SpeedHacks")
        return true;
    if (section == "JIT")
        return key == "DiscardRegsOnJRRA";
    // Sound, Control, Network, Debugger and Upgrade end here, as nothing in them is reported.
    return false;
}

// Looks at the key alone, without the section, so a future key with one of these five names in
// another section would also be expected to have the flag off.
bool ExpectedSecondFlag(const std::string &key) {
    return key != "FullscreenOnDoubleclick" && key != "RestartRequired" && key != "VertexDecJit" &&
           key != "GfxDebugOutput" && key != "DiscardRegsOnJRRA";
}

bool ExpectedThirdFlag(const std::string &section, const std::string &key) {
    // Three kinds of rule apply: these sections have the flag on throughout, General has it on for
    // the listed keys, and Graphics has it on except for the listed keys. Debugger, JIT and
    // Upgrade fall through to false.
    static const std::set<std::string> whole = {"CPU",     "Sound",       "Control",
                                                "Network", "SystemParam", "SpeedHacks"};
    static const std::set<std::string> general = {
        "ForceLagSync", "NumWorkerThreads", "EnableAutoLoad", "EnableCheats", "CwCheatRefreshRate",
        "ScreenshotsAsPNG", "StateSlot", "RewindFlipFrequency", "AutoSaveSymbolMap",
        "CacheFullIsoInRam", "PauseOnLostFocus", "PauseWhenMinimized"};
    static const std::set<std::string> graphicsWithout = {
        "GPUBackend", "AndroidHwScale", "RestartRequired", "VertexDecJit", "FullScreen",
        "GfxDebugOutput"};
    if (whole.count(section))
        return true;
    if (section == "General")
        return general.count(key) == 1;
    if (section == "Graphics")
        return graphicsWithout.count(key) == 0;
    return false;
}

const char *TypeName(SettingType type) {
    switch (type) {
    case SettingType::Bool:
        return "bool";
    case SettingType::Int:
        return "int";
    case SettingType::Float:
        return "float";
    case SettingType::String:
        return "string";
    default:
        // No row of the expected list has this type name, so an unexpected type shows as a failed
        // comparison.
        return "?";
    }
}

// The member's value in config, as text.
std::string MemberText(const SettingDef &def, const Config &config) {
    // Only the pointer that matches the type may be read, since the record holds one member
    // pointer for several possible types. Floats come out of std::to_string with six decimals, so
    // 0.5 reads "0.500000"; callers must allow for that when comparing with the list.
    switch (def.type) {
    case SettingType::Bool:
        return config.*def.value.b ? "true" : "false";
    case SettingType::Int:
        return std::to_string(config.*def.value.i);
    case SettingType::Float:
        return std::to_string(config.*def.value.f);
    case SettingType::String:
        return config.*def.value.s;
    default:
        return "?";
    }
}

// Where the member lives inside a Config, and how large it is.
std::pair<size_t, size_t> MemberSpan(const SettingDef &def) {
    // A pointer to member has no portable conversion to an offset, so it is applied to a real
    // object and the object's address is subtracted. The object is static, so it is built once and
    // its values are never used.
    static Config probe;
    const char *base = reinterpret_cast<const char *>(&probe);
    switch (def.type) {
    case SettingType::Bool:
        return {reinterpret_cast<const char *>(&(probe.*def.value.b)) - base, sizeof(bool)};
    case SettingType::Int:
        return {reinterpret_cast<const char *>(&(probe.*def.value.i)) - base, sizeof(int)};
    case SettingType::Float:
        return {reinterpret_cast<const char *>(&(probe.*def.value.f)) - base, sizeof(float)};
    default:
        // The default case treats the member as a string, so the End record must not be passed in.
        return {reinterpret_cast<const char *>(&(probe.*def.value.s)) - base, sizeof(std::string)};
    }
}

// Six lower-case hexadecimal pairs joined by ':'.
bool IsMacAddressText(const std::string &text) {
    // Six pairs and five separators make 12 + 5 = 17 characters.
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Every third character, at positions 2, 5, 8, 11 and 14, must be the colon. Upper-case
        // digits are refused.
        bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok)
            return false;
    }
    return true;
}

// Needs the section as well as the key because "Language" exists in both General and SystemParam,
// with different types. Both names are matched exactly, and the result is null if either is
// unknown, which callers assert on before using it.
const SettingDef *FindSetting(const char *section, const char *key) {
    for (const SettingSection &s : SettingSections) {
        if (strcmp(s.name, section) != 0)
            continue;
        // The arrays carry no length, so the End record is the only thing that stops this walk.
        for (const SettingDef *def = s.settings; def->type != SettingType::End; def++) {
            if (strcmp(def->key, key) == 0)
                return def;
        }
    }
    return nullptr;
}

// Keeps each pair as it was handed over, before any encoding, and then lets the base class build
// the body. A test can thus check the plain values and the encoded text from a single export.
class RecordingEncoder : public FormEncoder {
public:
    void Add(std::string_view key, std::string_view value) override {
        // The views may refer to temporary text, so both are copied into strings.
        pairs.emplace_back(std::string(key), std::string(value));
        // Without this call Body() would stay empty while the recorded pairs still looked right.
        FormEncoder::Add(key, value);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Files served from memory to the virtual file layer, for "langregion.ini" and "lang/".
class MemoryFiles : public AssetSource {
public:
    explicit MemoryFiles(std::initializer_list<std::pair<const std::string, std::string>> files)
        : files_(files) {
        // Earlier sources are dropped first, so that a file missing from this map is really
        // missing and cannot be found elsewhere. The empty prefix then sends each lookup here with
        // its full path.
        UnregisterAllAssetSources();
        RegisterAssetSource("", this);
    }
    // The registration holds a plain pointer to this object, usually a local in a test, so it has
    // to go before the object does. It also returns the following tests to having no sources.
    ~MemoryFiles() override { UnregisterAllAssetSources(); }

    uint8_t *ReadFile(const char *path, uint64_t *size) override {
        // Recorded before the lookup, so requests for missing files count too. One test depends on
        // this to show that no read was even tried.
        reads.push_back(path);
        auto found = files_.find(path);
        // A missing file gives null and leaves the size untouched, so the size means something
        // only when data is returned.
        if (found == files_.end())
            return nullptr;
        // The buffer is one byte longer than the file and ends in a zero, so it can be read as a C
        // string; the reported size leaves that byte out. It comes from new[] and is handed to the
        // caller.
        auto *data = new uint8_t[found->second.size() + 1];
        memcpy(data, found->second.data(), found->second.size());
        data[found->second.size()] = 0;
        *size = found->second.size();
        return data;
    }
    // Existence checks are not added to the list of reads.
    bool GetFileInfo(const char *path, VfsFileInfo *info) override {
        auto found = files_.find(path);
        info->exists = found != files_.end();
        // The iterator may be used only when the file was found, hence the test before taking the
        // size.
        info->size = info->exists ? found->second.size() : 0;
        return info->exists;
    }

    // Paths requested through ReadFile, in order and with repeats.
    std::vector<std::string> reads;

private:
    std::map<std::string, std::string> files_;
};

// A small region table with deliberate gaps. pt_XX has a region name but no system language, xx_XX
// has a language name that is not known, and three keys share "pt_" so that the rule for partial
// matches has to choose among them.
const char kLangRegion[] =
    "[LangRegionNames]\n"
    "en_US = \"English\"\n"
    "pt_PT = \"Portugu\xc3\xaas\"\n"
    "pt_BR = \"Portugu\xc3\xaas brasileiro\"\n"
    "pt_XX = \"Portugu\xc3\xaas (other)\"\n"
    "de_DE = \"Deutsch\"\n"
    "xx_XX = \"Nowhere\"\n"
    "[SystemLanguage]\n"
    "en_US = ENGLISH\n"
    "pt_PT = PORTUGUESE\n"
    "pt_BR = PORTUGUESE\n"
    "de_DE = GERMAN\n"
    "xx_XX = KLINGON\n";

}  // namespace

TEST(SettingTables, MatchTheSettingsList) {
    // Rows are grouped by section but keep their order inside each group, so a table can be
    // compared with its group position by position.
    std::map<std::string, std::vector<const ExpectedSetting *>> expected;
    for (const ExpectedSetting &row : kExpected)
        expected[row.section].push_back(&row);
    // Compared with the total counted from the tables at the end, so adding or removing a setting
    // means changing both figures together with the list.
    ASSERT_EQ(std::size(kExpected), 220u);

    size_t total = 0;
    for (int s = 0; s < kSettingSectionCount; s++) {
        const SettingSection &section = SettingSections[s];
        // Stops the test at the first section out of place, because each later comparison would be
        // made against the wrong group.
        ASSERT_STREQ(section.name, kSectionOrder[s]);
        const auto &rows = expected[section.name];
        size_t i = 0;
        for (const SettingDef *def = section.settings; def->type != SettingType::End; def++, i++) {
            // Must come before rows[i] is used: an extra record in the table would otherwise read
            // past the end of the group.
            ASSERT_LT(i, rows.size()) << section.name << " has more records than listed";
            const ExpectedSetting &row = *rows[i];
            SCOPED_TRACE(std::string(section.name) + "/" + row.key);
            EXPECT_STREQ(def->key, row.key);
            EXPECT_STREQ(TypeName(def->type), row.type);
            EXPECT_EQ(def->report, ExpectedReport(section.name, row.key));
            EXPECT_EQ(def->secondFlag, ExpectedSecondFlag(row.key));
            EXPECT_EQ(def->thirdFlag, ExpectedThirdFlag(section.name, row.key));

            // A copy as std::string allows plain comparison and the prefix search; row.def itself
            // is only a pointer.
            std::string want = row.def;
            // rfind with start position 0 can match only at the beginning, so this tests for the
            // prefix "fn " without scanning the rest.
            if (want.rfind("fn ", 0) == 0) {
                EXPECT_TRUE(def->HasDefaultFunction());
                continue;  // checked by applying the defaults below
            }
            // A setting must not have both: a constant in the list means the record carries no
            // function that could take its place.
            EXPECT_FALSE(def->HasDefaultFunction());
            switch (def->type) {
            case SettingType::Bool:
                EXPECT_EQ(def->defaultValue.b, want == "true");
                // Guards the line above, where a misspelt word in the list would silently count as
                // false.
                EXPECT_TRUE(want == "true" || want == "false");
                break;
            case SettingType::Int:
                EXPECT_EQ(def->defaultValue.i, std::stoi(want));
                break;
            case SettingType::Float:
                // Exact equality works because the same short decimal, read as a float, gives the
                // same bits on both sides.
                EXPECT_EQ(def->defaultValue.f, std::stof(want));
                break;
            case SettingType::String:
                // An empty default has to be an empty string and not a null pointer.
                ASSERT_NE(def->defaultValue.s, nullptr);
                EXPECT_STREQ(def->defaultValue.s, row.def);
                break;
            default:
                ADD_FAILURE();
            }
        }
        // The loop ends with the table, so a table that is too short passes each check inside it.
        // Only this comparison finds the rows that were never reached.
        EXPECT_EQ(i, rows.size()) << section.name;
        total += i;
    }
    EXPECT_EQ(total, 220u);
}

TEST(SettingTables, EverySettingHasItsOwnMember) {
    // Each span is the start offset and the size of one setting's member. Two settings sharing a
    // member would overwrite each other's value without any other test having to notice.
    std::vector<std::pair<size_t, size_t>> spans;
    for (const SettingSection &section : SettingSections) {
        for (const SettingDef *def = section.settings; def->type != SettingType::End; def++)
            spans.push_back(MemberSpan(*def));
    }
    // Once sorted by offset, it is enough to compare neighbours. Two records on the same int at
    // offset 8 would give 8 + 4 <= 8, which fails.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++)
        EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first) << "overlap at " << i;

    // The members that other code reads by name hold the record of their key.
    Config config{};
    // The overlap check would still pass if two records of the same type had their members
    // exchanged. These rows tie a key to the member that code uses by name, by comparing offsets
    // in two separate Config objects.
    const struct {
        const char *section;
        const char *key;
        const void *member;
    } named[] = {
        {"General", "Enable Logging", &config.bEnableLogging},
        {"General", "FirstRun", &config.bFirstRun},
        {"General", "Language", &config.sLanguage},
        {"General", "NumWorkerThreads", &config.iNumWorkerThreads},
        {"General", "ReportingHost", &config.sReportingHost},
        {"Graphics", "TexScalingLevel", &config.iTexScalingLevel},
        {"Graphics", "TexScalingType", &config.iTexScalingType},
        {"Graphics", "TexDeposterize", &config.bTexDeposterize},
        {"Graphics", "SmallDisplayOffsetX", &config.fSmallDisplayOffsetX},
        {"Sound", "Enable", &config.bEnable},
        {"Control", "fcombo0X", &config.ffcombo0X},
        {"SystemParam", "Language", &config.iLanguage},
        {"SystemParam", "proAdhocServer", &config.sproAdhocServer},
    };
    const char *base = reinterpret_cast<const char *>(&config);
    for (const auto &n : named) {
        const SettingDef *def = FindSetting(n.section, n.key);
        // Must hold before the record is dereferenced in the next check.
        ASSERT_NE(def, nullptr) << n.key;
        EXPECT_EQ(MemberSpan(*def).first, size_t(static_cast<const char *>(n.member) - base))
            << n.section << "/" << n.key;
    }

    // Two neighbouring members with nearly equal names: writing the second must leave the first at
    // 3.
    config.iCardboardXShift = 3;
    config.iCardboardYShift = 9;
    EXPECT_EQ(config.iCardboardXShift, 3);
}

// A Config with static storage, as g_Config is, before anything applies defaults.
static Config s_unconfigured;

// Static storage is zeroed at start-up, and this test holds that no member has an initialiser of
// its own. Code that reads a setting before the defaults are applied therefore sees zero, false or
// an empty string, not the listed default.
TEST(SettingTables, NoSettingHasAValueBeforeDefaultsAreApplied) {
    EXPECT_EQ(s_unconfigured.iNumWorkerThreads, 0);
    EXPECT_FALSE(s_unconfigured.bEnableLogging);
    EXPECT_EQ(s_unconfigured.iTexScalingType, 0);
    for (const SettingSection &section : SettingSections) {
        for (const SettingDef *def = section.settings; def->type != SettingType::End; def++) {
            std::string text = MemberText(*def, s_unconfigured);
            // The zero value has a different text for each type: "false" for bool, "0" for int,
            // "0.000000" for float and nothing for string.
            EXPECT_TRUE(text == "false" || text == "0" || text == "0.000000" || text.empty())
                << section.name << "/" << def->key << " = " << text;
        }
    }
    EXPECT_TRUE(s_unconfigured.sMemStickDirectory.empty());
    EXPECT_TRUE(s_unconfigured.recentFiles.empty());
    // These three members belong to no table record, so the loop above does not reach them.
    EXPECT_FALSE(s_unconfigured.bReloadCheats);
}

TEST(SettingTables, ApplyingDefaultsGivesTheListedValues) {
    Config config{};
    ApplySettingDefaults(config);
    // Results for the "fn" rows. Two depend on the number of processor cores, so they are worked
    // out from the same processor information the functions are expected to use, and the test
    // holds on machines of any size.
    const std::map<std::string, std::string> byFunction = {
        {"fn true", "true"},
        {"fn false", "false"},
        {"fn 0", "0"},
        {"fn 1", "1"},
        {"fn 2", "2"},
        {"fn DefaultLanguageCode", "en_US"},
        {"fn DefaultWorkerCount", std::to_string(g_ProcessorInfo.numCores)},
        {"fn DefaultSeparateSasThread", g_ProcessorInfo.numCores > 1 ? "true" : "false"},
        {"fn DefaultRenderingMode", "1"},
        {"fn DefaultShowTouchControls", "false"},
        // No language table is reachable: English.
        {"fn DefaultConsoleLanguage", "1"},
    };
    for (const ExpectedSetting &row : kExpected) {
        const SettingDef *def = FindSetting(row.section, row.key);
        ASSERT_NE(def, nullptr) << row.key;
        SCOPED_TRACE(std::string(row.section) + "/" + row.key);
        std::string got = MemberText(*def, config);
        std::string want = row.def;
        // The address is random, so only its form can be checked.
        if (want == "fn DefaultMacAddress") {
            EXPECT_TRUE(IsMacAddressText(got)) << got;
        } else if (want.rfind("fn ", 0) == 0) {
            // Looked up first because at() would throw for an unknown name, hiding which row
            // caused it.
            ASSERT_TRUE(byFunction.count(want)) << want;
            EXPECT_EQ(got, byFunction.at(want));
        } else if (def->type == SettingType::Float) {
            // Compared as a number: the list says "0.5" where MemberText would give "0.500000".
            EXPECT_EQ(config.*def->value.f, std::stof(want));
        } else {
            EXPECT_EQ(got, want);
        }
    }
    EXPECT_EQ(config.sproAdhocServer, "localhost");
    EXPECT_EQ(config.fActionButtonScale, 1.15f);
    EXPECT_TRUE(config.bFirstRun);
}

TEST(SettingTables, ReportExportCarriesTheFlaggedSettingsInTableOrder) {
    Config config{};
    ApplySettingDefaults(config);
    // These four are moved away from their defaults, one for each of several types, so an export
    // that wrote default values instead of the current ones would fail.
    config.iTexScalingType = 2;
    config.iFrameSkip = -1;
    config.bVertexCache = false;
    config.sPostShader = "Natural A&B";

    RecordingEncoder form;
    ExportSettingsForReport(form, config);

    std::vector<std::string> wantKeys;
    // Walking the list in its own order gives the order the report must have. Section and key are
    // joined without a separator, as in "config.GraphicsFrameSkip".
    for (const ExpectedSetting &row : kExpected) {
        if (ExpectedReport(row.section, row.key))
            wantKeys.push_back(std::string("config.") + row.section + row.key);
    }
    std::vector<std::string> gotKeys;
    std::map<std::string, std::string> values;
    for (const auto &pair : form.pairs) {
        gotKeys.push_back(pair.first);
        values[pair.first] = pair.second;
    }
    // Comparing whole vectors checks order, missing keys, extra keys and repeats at once. The map
    // filled above could not do this, since it sorts its keys and keeps one entry for each.
    EXPECT_EQ(gotKeys, wantKeys);

    // Looking up an absent key in the map gives an empty string, so a setting that was not
    // exported fails here too.
    EXPECT_EQ(values["config.GraphicsTexScalingType"], "2");
    EXPECT_EQ(values["config.GraphicsFrameSkip"], "-1");
    EXPECT_EQ(values["config.GraphicsVertexCache"], "false");
    EXPECT_EQ(values["config.GraphicsMipMap"], "true");
    EXPECT_EQ(values["config.GeneralNumWorkerThreads"], std::to_string(g_ProcessorInfo.numCores));
    EXPECT_EQ(values["config.SystemParamPSPFirmwareVersion"], "150");
    EXPECT_EQ(values["config.GraphicsPostShader"], "Natural A&B");
    EXPECT_EQ(values.count("config.GeneralFirstRun"), 0u);
    // The recorded pair holds the plain text, while the body must hold it encoded: the space as
    // %20 and the ampersand as %26. An unencoded ampersand would cut the value short at "Natural
    // A". The & on either side shows that this is one whole field from the middle of the body.
    EXPECT_NE(form.Body().find("&config.GraphicsPostShader=Natural%20A%26B&"), std::string::npos);
    // Position 0 means the body opens with the first reported setting and has no leading
    // separator.
    EXPECT_EQ(form.Body().rfind("config.GeneralNumWorkerThreads=", 0), 0u);
}

TEST(SettingTables, OneRecordExportsByItsType) {
    Config config{};
    config.fSmallDisplayOffsetX = 0.5f;
    config.iWindowX = -1;
    config.bTopMost = true;
    config.sNickName = "a b";
    // Records made by hand, so the export of each type can be checked without depending on the
    // flags in the real tables. The initialiser names the pointer that fits the type: .f for
    // Float, .i for Int, .b for Bool, .s for String. "Hidden" has the report flag off and the
    // other two on, to show that only the first one decides.
    const SettingDef records[] = {
        {"SmallDisplayOffsetX", SettingType::Float, true, true, true,
         SettingRef{.f = &Config::fSmallDisplayOffsetX}, SettingValue{},
         SettingDefaultFn{.f = nullptr}},
        {"WindowX", SettingType::Int, true, false, false, SettingRef{.i = &Config::iWindowX},
         SettingValue{}, SettingDefaultFn{.i = nullptr}},
        {"TopMost", SettingType::Bool, true, false, false, SettingRef{.b = &Config::bTopMost},
         SettingValue{}, SettingDefaultFn{.b = nullptr}},
        {"NickName", SettingType::String, true, false, false, SettingRef{.s = &Config::sNickName},
         SettingValue{}, SettingDefaultFn{.s = nullptr}},
        {"Hidden", SettingType::Int, false, true, true, SettingRef{.i = &Config::iWindowY},
         SettingValue{}, SettingDefaultFn{.i = nullptr}},
    };
    RecordingEncoder form;
    // The prefix is put in front of the key exactly as given, so the caller supplies both
    // "config." and the section name.
    for (const SettingDef &def : records)
        def.ExportForReport(form, "config.Graphics", config);
    // The hidden record leaves no trace, not even an empty field or a trailing separator.
    EXPECT_EQ(form.Body(),
              "config.GraphicsSmallDisplayOffsetX=0.500000&config.GraphicsWindowX=-1&"
              "config.GraphicsTopMost=true&config.GraphicsNickName=a%20b");
}

TEST(SettingTables, UnknownTypeIsAssertedAndAddsNothing) {
    // Set up before the export so that the assertion is captured as log lines and raises no alert
    // during the run.
    LogCapture alerts(Alerts::Silenced);
    Config config{};
    // The cast makes a type value that the exporter has no case for. The remaining fields are
    // valid, so the type alone can be the reason for refusing the record.
    const SettingDef odd = {"Odd", static_cast<SettingType>(7), true, true, true,
                            SettingRef{.i = &Config::iWindowX}, SettingValue{},
                            SettingDefaultFn{.i = nullptr}};
    RecordingEncoder form;
    // Standard output is captured around the single call, which lets the next check demand exactly
    // one line and nothing else.
    testing::internal::CaptureStdout();
    odd.ExportForReport(form, "config.General", config);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unexpected ini setting type\n");
    EXPECT_TRUE(form.pairs.empty());
    bool loggedOnLoader = false;
    // Both texts must appear in the same line; the message under another log channel would not
    // count.
    for (const std::string &line : alerts.Lines())
        loggedOnLoader |= line.find("[LOAD]") != std::string::npos &&
                          line.find("Unexpected ini setting type") != std::string::npos;
    EXPECT_TRUE(loggedOnLoader);
}

TEST(DefaultFunctions, MacAddressIsRandomPerProcess) {
    // Called in the parent before the forks on purpose. Generator state kept in the process would
    // be copied into both children and make them produce the same address.
    std::string own = DefaultMacAddress();
    EXPECT_TRUE(IsMacAddressText(own)) << own;

    // Two processes started in the same second: a time-seeded generator would repeat itself.
    std::vector<std::string> children;
    for (int child = 0; child < 2; child++) {
        int fds[2];
        // The child's result has to come back through a pipe, since memory changed after the fork
        // is not shared.
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string mac = DefaultMacAddress();
            ssize_t written = write(fds[1], mac.data(), mac.size());
            // _exit leaves at once, so the child does not run the exit handlers or flush the
            // output buffers it inherited from the test program. The status tells the parent
            // whether the whole address was written.
            _exit(written == static_cast<ssize_t>(mac.size()) ? 0 : 1);
        }
        // The parent's copy of the write end must be closed before reading. Otherwise a child that
        // died without writing would leave the read waiting forever instead of seeing the end of
        // the pipe.
        close(fds[1]);
        char buf[64];
        // One read is enough: the address is 17 bytes, and a pipe delivers so small a write in one
        // piece.
        ssize_t n = read(fds[0], buf, sizeof(buf));
        close(fds[0]);
        int status = 0;
        // Also collects the finished child, so none is left behind. It runs inside the loop, so
        // the first child has ended before the second starts.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A failed read gives an empty string, which the format check below then rejects.
        children.emplace_back(buf, n > 0 ? size_t(n) : 0);
    }
    EXPECT_TRUE(IsMacAddressText(children[0])) << children[0];
    EXPECT_TRUE(IsMacAddressText(children[1])) << children[1];
    EXPECT_NE(children[0], children[1]);
    EXPECT_NE(children[0], own);
}

TEST(DefaultFunctions, HostBasedDefaultsOnThisPlatform) {
    // These expectations hold for the platform the tests run on; the device rules behind them are
    // tested separately below, with device names passed in.
    EXPECT_EQ(DefaultLanguageCode(), "en_US");
    EXPECT_EQ(DefaultRenderingMode(), 1);
    EXPECT_FALSE(DefaultShowTouchControls());
    EXPECT_EQ(DefaultWorkerCount(), g_ProcessorInfo.numCores);
    EXPECT_EQ(DefaultSeparateSasThread(), g_ProcessorInfo.numCores > 1);
}

TEST(DefaultFunctions, RenderingModeWantsTheWholeDeviceName) {
    const struct {
        const char *device;
        int mode;
    } cases[] = {{"samsung:GT-S5360", 0}, {"samsung:GT-S5360L", 1}, {"Samsung:GT-S5360", 1},
                 {"samsung:GT-S536", 1},  {"", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(RenderingModeForDevice(c.device), c.mode) << c.device;
}

TEST(DefaultFunctions, TouchControlsOnlyOnTouchDevicesWithoutButtons) {
    const struct {
        int32_t deviceType;
        const char *device;
        bool show;
    } cases[] = {
        {0, "", true},
        {0, "LGE:Nexus 5", true},
        {0, "OUYA:OUYA Console", false},
        {0, "Sony Ericsson:R800i", false},
        {0, "NVIDIA:SHIELD", false},
        {0, "Blackberry:QWERTY", false},
        {0, "NVIDIA:SHIELD Tablet", true},
        {1, "LGE:Nexus 5", false},
        {-1, "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShowTouchControlsFor(c.deviceType, c.device), c.show)
            << c.deviceType << " " << c.device;
}

TEST(DefaultFunctions, LanguageCodeFromFilesAndRegionNames) {
    // Of all the language files only the German one exists. The Portuguese codes must therefore be
    // settled from the region names alone.
    MemoryFiles files({{"langregion.ini", kLangRegion}, {"lang/de_DE.ini", "[Dialog]\n"}});
    const struct {
        const char *code;
        const char *kept;
        const char *result;
    } cases[] = {
        {"de_DE", "en_US", "de_DE"},  // its language file exists
        {"PT_br", "en_US", "pt_BR"},  // the first key that extends the whole code
        {"pt_AO", "en_US", "pt_XX"},  // else the last key sharing three characters
        {"pt_BR_x", "en_US", "pt_XX"},
        {"zz_ZZ", "de_DE", "de_DE"},  // nothing matches: the kept text stays
        {"de", "en_US", "en_US"},     // too short to look up
        {"", "en_US", "en_US"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh copy for each row, because the call may overwrite it.
        std::string kept = c.kept;
        ChooseLanguageCode(kept, c.code);
        EXPECT_EQ(kept, c.result);
    }
    // Drops the paths recorded by the cases above, so that what follows counts only the next call.
    files.reads.clear();
    std::string kept = "en_US";
    ChooseLanguageCode(kept, "pt");
    EXPECT_TRUE(files.reads.empty()) << "a two-character code reads no file";
}

TEST(DefaultFunctions, ConsoleLanguageFollowsTheRegionOnFirstRun) {
    MemoryFiles files({{"langregion.ini", kLangRegion}});
    Config config{};
    config.sLanguage = "de_DE";
    // The language is already de_DE, yet the answer is 1, English: without the first-run flag the
    // region table has no influence.
    EXPECT_EQ(DefaultConsoleLanguage(config), 1) << "not the first run";
    config.bFirstRun = true;
    // de_DE maps to GERMAN in the table, which gives 4, and pt_BR maps to PORTUGUESE, which gives
    // 7. The object is used again with only the language changed, so the function must not
    // remember an earlier answer.
    EXPECT_EQ(DefaultConsoleLanguage(config), 4);
    config.sLanguage = "pt_BR";
    EXPECT_EQ(DefaultConsoleLanguage(config), 7);
    config.sLanguage = "xx_XX";  // listed with an unknown language
    // An unknown language name falls back to English, as does a code with no entry at all below.
    EXPECT_EQ(DefaultConsoleLanguage(config), 1);
    config.sLanguage = "fr_FR";  // not listed
    EXPECT_EQ(DefaultConsoleLanguage(config), 1);
}

TEST(DefaultFunctions, DefaultsReadTheSettingsBeingFilled) {
    // A table where the default language code has a console language other than English.
    MemoryFiles files({{"langregion.ini",
                        "[LangRegionNames]\nen_US = English\n[SystemLanguage]\nen_US = GERMAN\n"}});
    // General comes before SystemParam: the console language sees FirstRun and Language set.
    Config config{};
    // General is filled first, setting FirstRun to true and Language to en_US. The SystemParam
    // default then looks up en_US in the table above, finds GERMAN and gives 4. With the sections
    // in the other order, or with a default that read another Config, the result would be 1.
    ApplySettingDefaults(config);
    EXPECT_EQ(config.sLanguage, "en_US");
    EXPECT_EQ(config.iLanguage, 4);

    // The same dependency with one record applied by itself. Only the two settings it reads are
    // filled in, on an object of its own, which shows that the function works from the Config it
    // is given.
    Config other{};
    other.bFirstRun = true;
    other.sLanguage = "en_US";
    const SettingDef *consoleLanguage = FindSetting("SystemParam", "Language");
    ASSERT_NE(consoleLanguage, nullptr);
    consoleLanguage->ApplyDefault(other);
    EXPECT_EQ(other.iLanguage, 4);
}
