/*
 * Turns the setting lists of Config.h into constant record tables and walks them for two jobs:
 * filling a Config with defaults and copying the report-flagged values into a form. A record
 * refers to its setting by pointer to member, so both walks work on whichever Config they are
 * handed. Defaults that depend on the host or on other settings come from the functions in the
 * second half, some of which are split into a host query and a rule that takes the answer as its
 * argument. Walk order matters, because the console language default reads two settings filled
 * earlier in the same pass.
 */
#include "common/Config.h"

#include <strings.h>

#include <cstdio>

#include "common/CPUDetect.h"
#include "common/FormEncoder.h"
#include "common/KeyMap.h"
#include "common/MsgHandler.h"
#include "framework/util/IniFile.h"
#include "framework/util/i18n.h"
#include "platform/HostQueries.h"
#include "platform/RandomBytes.h"

Config g_Config;

namespace {

// Constant defaults for list entries written with F. The lists in Config.h only mention these
// names; they are looked up where the tables expand further down, so the functions must be
// declared above that point.
bool DefaultTrue(const Config &) { return true; }
bool DefaultFalse(const Config &) { return false; }
int32_t DefaultZero(const Config &) { return 0; }
int32_t DefaultOne(const Config &) { return 1; }
int32_t DefaultTwo(const Config &) { return 2; }

// The overload is picked by the declared type of the Config member, so the union member that gets
// set always agrees with the type column: a float member can only fill .f.
constexpr SettingRef Ref(bool Config::*m) { return SettingRef{.b = m}; }
constexpr SettingRef Ref(int Config::*m) { return SettingRef{.i = m}; }
constexpr SettingRef Ref(float Config::*m) { return SettingRef{.f = m}; }
constexpr SettingRef Ref(std::string Config::*m) { return SettingRef{.s = m}; }

#define SETTING_VALUE_Bool(v) SettingValue{.b = (v)}
#define SETTING_VALUE_Int(v) SettingValue{.i = (v)}
#define SETTING_VALUE_Float(v) SettingValue{.f = (v)}
#define SETTING_VALUE_String(v) SettingValue{.s = (v)}
#define SETTING_FN_Bool(fn) SettingDefaultFn{.b = (fn)}
#define SETTING_FN_Int(fn) SettingDefaultFn{.i = (fn)}
#define SETTING_FN_Float(fn) SettingDefaultFn{.f = (fn)}
#define SETTING_FN_String(fn) SettingDefaultFn{.s = (fn)}

// A V record sets the function slot of its own type to null, so HasDefaultFunction tests the union
// member that was really written. An F record leaves the constant value-initialised, and
// ApplyDefault does not read it.
#define SETTING_RECORD_V(key, type, member, def, report, second, third)                      \
    SettingDef{key, SettingType::type, report != 0, second != 0, third != 0,                  \
               Ref(&Config::member), SETTING_VALUE_##type(def), SETTING_FN_##type(nullptr)},
#define SETTING_RECORD_F(key, type, member, fn, report, second, third)                       \
    SettingDef{key, SettingType::type, report != 0, second != 0, third != 0,                  \
               Ref(&Config::member), SettingValue{}, SETTING_FN_##type(fn)},
// The closing SettingDef{} has type 0, which is SettingType::End. The loops over a section stop
// there, as no length is kept.
#define SETTING_TABLE(section)                                                                \
    constexpr SettingDef k##section##Settings[] = {                                           \
        CONFIG_SETTINGS_##section(SETTING_RECORD_V, SETTING_RECORD_F) SettingDef{}};

CONFIG_SECTIONS(SETTING_TABLE)

}  // namespace

#define SETTING_SECTION_ENTRY(section) SettingSection{#section, k##section##Settings},
const SettingSection SettingSections[kSettingSectionCount] = {
    CONFIG_SECTIONS(SETTING_SECTION_ENTRY)};

bool SettingDef::HasDefaultFunction() const {
    switch (type) {
    case SettingType::Bool:
        return defaultFn.b != nullptr;
    case SettingType::Int:
        return defaultFn.i != nullptr;
    case SettingType::Float:
        return defaultFn.f != nullptr;
    case SettingType::String:
        return defaultFn.s != nullptr;
    default:
        return false;
    }
}

void SettingDef::ApplyDefault(Config &config) const {
    bool fn = HasDefaultFunction();
    switch (type) {
    case SettingType::Bool:
        config.*value.b = fn ? defaultFn.b(config) : defaultValue.b;
        break;
    case SettingType::Int:
        config.*value.i = fn ? defaultFn.i(config) : defaultValue.i;
        break;
    case SettingType::Float:
        config.*value.f = fn ? defaultFn.f(config) : defaultValue.f;
        break;
    case SettingType::String:
        // Building a std::string from a null pointer is undefined behaviour, so a null default
        // becomes an empty string.
        config.*value.s = fn ? defaultFn.s(config)
                             : std::string(defaultValue.s ? defaultValue.s : "");
        break;
    default:
        break;
    }
}

void SettingDef::ExportForReport(FormEncoder &form, const char *prefix,
                                 const Config &config) const {
    if (!report)
        return;
    // The parts are joined without a separator: prefix "config.CPU" and key "Jit" give
    // "config.CPUJit".
    std::string formKey = std::string(prefix) + key;
    switch (type) {
    case SettingType::Bool:
        form.AddText(formKey.c_str(), config.*value.b ? "true" : "false");
        break;
    case SettingType::Int:
        form.AddFormattedInt(formKey.c_str(), "%d", config.*value.i);
        break;
    case SettingType::Float:
        form.AddFormattedFloat(formKey.c_str(), "%f", static_cast<double>(config.*value.f));
        break;
    case SettingType::String:
        form.Add(formKey, config.*value.s);
        break;
    default:
        SYS_ASSERT_MSG(Loader, false, "Unexpected ini setting type");
        break;
    }
}

void ExportSettingsForReport(FormEncoder &form, const Config &config) {
    for (const SettingSection &section : SettingSections) {
        std::string prefix = std::string("config.") + section.name;
        for (const SettingDef *def = section.settings; def->type != SettingType::End; def++)
            def->ExportForReport(form, prefix.c_str(), config);
    }
}

void ApplySettingDefaults(Config &config) {
    for (const SettingSection &section : SettingSections) {
        for (const SettingDef *def = section.settings; def->type != SettingType::End; def++)
            def->ApplyDefault(config);
    }
}

void ChooseLanguageCode(std::string &kept, const std::string &code) {
    if (LanguageFileExists(code)) {
        kept = code;
        return;
    }
    // The fallback below compares three characters, so a code of two or fewer cannot take part and
    // kept stays as it was.
    if (code.size() <= 2)
        return;
    IniDocument langRegion;
    langRegion.Load("langregion.ini");
    std::vector<std::string> keys;
    langRegion.GetSectionKeys("LangRegionNames", keys);
    // The first key that extends the whole code wins; failing that, the last one that shares
    // its first three characters.
    for (const std::string &key : keys) {
        // With code "pt_ZZ" and the keys pt_BR and pt_PT, neither key extends the code but both
        // share "pt_", so kept ends as pt_PT. Case is ignored, and kept takes the spelling of the
        // key. The break stops a later three-character match from replacing a full one.
        if (key.size() >= code.size() && strncasecmp(key.c_str(), code.c_str(), code.size()) == 0) {
            kept = key;
            break;
        }
        if (strncasecmp(key.c_str(), code.c_str(), 3) == 0)
            kept = key;
    }
}

std::string DefaultLanguageCode(const Config &) {
    // Later calls start from the previous result; the settings reader calls from one thread.
    static std::string kept = "en_US";
    ChooseLanguageCode(kept, QuerySystemText(SystemTextLangRegion));
    return kept;
}

int32_t DefaultWorkerCount(const Config &) {
    return g_ProcessorInfo.numCores;
}

bool DefaultSeparateSasThread(const Config &) {
    return g_ProcessorInfo.numCores > 1;
}

int32_t RenderingModeForDevice(std::string_view deviceName) {
    return deviceName == "samsung:GT-S5360" ? 0 : 1;
}

int32_t DefaultRenderingMode(const Config &) {
    return RenderingModeForDevice(QuerySystemText(SystemTextDeviceName));
}

bool ShowTouchControlsFor(int32_t deviceType, std::string_view deviceName) {
    if (deviceType != 0)
        return false;
    return !DeviceHasPhysicalControls(std::string(deviceName));
}

bool DefaultShowTouchControls(const Config &) {
    return ShowTouchControlsFor(QuerySystemInt(SystemIntDeviceType),
                                QuerySystemText(SystemTextDeviceName));
}

std::string DefaultMacAddress(const Config &) {
    // A real random source: settings created in the same second must not share an address.
    unsigned char bytes[6];
    platform::FillRandomBytes(bytes, sizeof(bytes));
    // Six pairs of hex digits, five colons and the terminator make 12 + 5 + 1 = 18. The bytes are
    // unsigned so that each prints as exactly two digits.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5]);
    return text;
}

int32_t DefaultConsoleLanguage(const Config &config) {
    if (!config.bFirstRun)
        return 1;
    // The lookup uses find, so an unlisted language adds no entry and yields 1. The number wanted
    // is the second half of the pair stored under the language code.
    auto table = LoadLangRegionTable();
    auto found = table.find(config.sLanguage);
    return found != table.end() ? found->second.second : 1;
}
