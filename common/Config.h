/*
 * Describes the program's settings as macro lists, the struct that stores them and the typed
 * records through which generic code reaches them. A list takes other macros as arguments and
 * expands differently each time: to member declarations inside Config here, and to constant
 * records in Config.cpp. In a record, the type tag picks the matching member of three unions:
 * where the setting lives, its constant default and its default function. ApplySettingDefaults
 * must run on a Config before its settings hold their defaults, and ExportSettingsForReport reads
 * whatever values it holds at that moment.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A forward declaration is enough, since this header uses the class only by reference.
class FormEncoder;

// The settings, one list per ini section in table order. This list is the only place a setting
// is written down: it generates the Config members, the setting records and their defaults.
//
//   V(key, type, member, default value, report, second flag, third flag)
//   F(key, type, member, default function, report, second flag, third flag)
//
// member = type prefix (b, i, f, s) + key without spaces.

#define CONFIG_SETTINGS_General(V, F) \
    V("FirstRun", Bool, bFirstRun, true, 0, 1, 0) \
    V("RunCount", Int, iRunCount, 0, 0, 1, 0) \
    V("Enable Logging", Bool, bEnableLogging, true, 0, 1, 0) \
    V("AutoRun", Bool, bAutoRun, true, 0, 1, 0) \
    V("Browse", Bool, bBrowse, false, 0, 1, 0) \
    V("IgnoreBadMemAccess", Bool, bIgnoreBadMemAccess, true, 0, 1, 0) \
    V("CurrentDirectory", String, sCurrentDirectory, "", 0, 1, 0) \
    V("ShowDebuggerOnLoad", Bool, bShowDebuggerOnLoad, false, 0, 1, 0) \
    V("CheckForNewVersion", Bool, bCheckForNewVersion, true, 0, 1, 0) \
    F("Language", String, sLanguage, DefaultLanguageCode, 0, 1, 0) \
    V("ForceLagSync", Bool, bForceLagSync, false, 0, 1, 1) \
    F("NumWorkerThreads", Int, iNumWorkerThreads, DefaultWorkerCount, 1, 1, 1) \
    V("EnableAutoLoad", Bool, bEnableAutoLoad, false, 0, 1, 1) \
    V("EnableCheats", Bool, bEnableCheats, false, 1, 1, 1) \
    V("CwCheatRefreshRate", Int, iCwCheatRefreshRate, 77, 0, 1, 1) \
    V("ScreenshotsAsPNG", Bool, bScreenshotsAsPNG, false, 0, 1, 1) \
    V("StateSlot", Int, iStateSlot, 0, 0, 1, 1) \
    V("RewindFlipFrequency", Int, iRewindFlipFrequency, 0, 0, 1, 1) \
    V("GridView1", Bool, bGridView1, true, 0, 1, 0) \
    V("GridView2", Bool, bGridView2, true, 0, 1, 0) \
    V("GridView3", Bool, bGridView3, false, 0, 1, 0) \
    V("ComboMode", Int, iComboMode, 0, 0, 1, 0) \
    V("ReportingHost", String, sReportingHost, "default", 0, 1, 0) \
    V("AutoSaveSymbolMap", Bool, bAutoSaveSymbolMap, false, 0, 1, 1) \
    V("CacheFullIsoInRam", Bool, bCacheFullIsoInRam, false, 0, 1, 1) \
    V("InternalScreenRotation", Int, iInternalScreenRotation, 1, 0, 1, 0) \
    V("TopMost", Bool, bTopMost, false, 0, 1, 0) \
    V("WindowX", Int, iWindowX, -1, 0, 1, 0) \
    V("WindowY", Int, iWindowY, -1, 0, 1, 0) \
    V("WindowWidth", Int, iWindowWidth, 0, 0, 1, 0) \
    V("WindowHeight", Int, iWindowHeight, 0, 0, 1, 0) \
    V("PauseOnLostFocus", Bool, bPauseOnLostFocus, false, 0, 1, 1) \
    V("PauseWhenMinimized", Bool, bPauseWhenMinimized, false, 0, 1, 1) \
    V("FullscreenOnDoubleclick", Bool, bFullscreenOnDoubleclick, true, 0, 0, 0)

// Entries have no commas between them: the record macros end in a comma and the member macro in a
// semicolon, so a comma added here would break the expansion inside Config. FastMemoryAccess is
// the one entry of this section that stays out of reports.
#define CONFIG_SETTINGS_CPU(V, F) \
    F("Jit", Bool, bJit, DefaultTrue, 1, 1, 1) \
    V("SeparateCPUThread", Bool, bSeparateCPUThread, false, 1, 1, 1) \
    F("SeparateSASThread", Bool, bSeparateSASThread, DefaultSeparateSasThread, 1, 1, 1) \
    V("SeparateIOThread", Bool, bSeparateIOThread, true, 1, 1, 1) \
    V("IOTimingMethod", Int, iIOTimingMethod, 0, 1, 1, 1) \
    V("FastMemoryAccess", Bool, bFastMemoryAccess, true, 0, 1, 1) \
    V("FuncReplacements", Bool, bFuncReplacements, true, 1, 1, 1) \
    V("CPUSpeed", Int, iCPUSpeed, 0, 1, 1, 1)

// The type column decides the storage, whatever the key suggests: VSyncInterval is a bool, while
// BloomHack and ShowFPSCounter are ints. Of the F entries only RenderingMode asks the host; the
// others call functions that return a constant. PostShader is the only string setting in any
// section that goes into reports, with the form key "config.GraphicsPostShader".
#define CONFIG_SETTINGS_Graphics(V, F) \
    V("EnableCardboard", Bool, bEnableCardboard, false, 0, 1, 1) \
    V("CardboardScreenSize", Int, iCardboardScreenSize, 50, 0, 1, 1) \
    V("CardboardXShift", Int, iCardboardXShift, 0, 0, 1, 1) \
    V("CardboardYShift", Int, iCardboardYShift, 0, 0, 1, 1) \
    V("ShowFPSCounter", Int, iShowFPSCounter, 0, 0, 1, 1) \
    V("GPUBackend", Int, iGPUBackend, 0, 1, 1, 0) \
    F("RenderingMode", Int, iRenderingMode, DefaultRenderingMode, 1, 1, 1) \
    V("SoftwareRendering", Bool, bSoftwareRendering, false, 0, 1, 1) \
    V("HardwareTransform", Bool, bHardwareTransform, true, 1, 1, 1) \
    V("SoftwareSkinning", Bool, bSoftwareSkinning, true, 1, 1, 1) \
    V("TextureFiltering", Int, iTextureFiltering, 1, 1, 1, 1) \
    V("BufferFiltering", Int, iBufferFiltering, 1, 1, 1, 1) \
    F("InternalResolution", Int, iInternalResolution, DefaultZero, 1, 1, 1) \
    F("AndroidHwScale", Int, iAndroidHwScale, DefaultOne, 1, 1, 0) \
    V("HighQualityDepth", Int, iHighQualityDepth, 1, 1, 1, 1) \
    V("FrameSkip", Int, iFrameSkip, 0, 1, 1, 1) \
    V("AutoFrameSkip", Bool, bAutoFrameSkip, false, 1, 1, 1) \
    V("FrameRate", Int, iFrameRate, 0, 1, 1, 1) \
    V("FrameSkipUnthrottle", Bool, bFrameSkipUnthrottle, false, 0, 1, 1) \
    V("RestartRequired", Bool, bRestartRequired, false, 0, 0, 0) \
    V("ForceMaxEmulatedFPS", Int, iForceMaxEmulatedFPS, 60, 1, 1, 1) \
    V("AnisotropyLevel", Int, iAnisotropyLevel, 4, 0, 1, 1) \
    V("VertexCache", Bool, bVertexCache, true, 1, 1, 1) \
    V("TextureBackoffCache", Bool, bTextureBackoffCache, false, 1, 1, 1) \
    V("TextureSecondaryCache", Bool, bTextureSecondaryCache, false, 1, 1, 1) \
    F("VertexDecJit", Bool, bVertexDecJit, DefaultTrue, 1, 0, 0) \
    V("FullScreen", Bool, bFullScreen, false, 0, 1, 0) \
    F("SmallDisplayZoomType", Int, iSmallDisplayZoomType, DefaultTwo, 0, 1, 1) \
    V("SmallDisplayOffsetX", Float, fSmallDisplayOffsetX, 0.5f, 0, 1, 1) \
    V("SmallDisplayOffsetY", Float, fSmallDisplayOffsetY, 0.5f, 0, 1, 1) \
    V("SmallDisplayZoomLevel", Float, fSmallDisplayZoomLevel, 1.0f, 0, 1, 1) \
    V("ImmersiveMode", Bool, bImmersiveMode, false, 0, 1, 1) \
    V("TrueColor", Bool, bTrueColor, true, 1, 1, 1) \
    V("MipMap", Bool, bMipMap, true, 1, 1, 1) \
    V("ReplaceTextures", Bool, bReplaceTextures, true, 1, 1, 1) \
    V("SaveNewTextures", Bool, bSaveNewTextures, false, 1, 1, 1) \
    V("TexScalingLevel", Int, iTexScalingLevel, 1, 1, 1, 1) \
    V("TexScalingType", Int, iTexScalingType, 0, 1, 1, 1) \
    V("TexDeposterize", Bool, bTexDeposterize, false, 1, 1, 1) \
    V("VSyncInterval", Bool, bVSyncInterval, false, 0, 1, 1) \
    V("DisableStencilTest", Bool, bDisableStencilTest, false, 1, 1, 1) \
    V("AlwaysDepthWrite", Bool, bAlwaysDepthWrite, false, 1, 1, 1) \
    V("BloomHack", Int, iBloomHack, 0, 1, 1, 1) \
    F("TimerHack", Bool, bTimerHack, DefaultFalse, 1, 1, 1) \
    V("SplineBezierQuality", Int, iSplineBezierQuality, 2, 1, 1, 1) \
    V("PostShader", String, sPostShader, "Off", 1, 1, 1) \
    V("MemBlockTransferGPU", Bool, bMemBlockTransferGPU, true, 1, 1, 1) \
    V("DisableSlowFramebufEffects", Bool, bDisableSlowFramebufEffects, false, 1, 1, 1) \
    V("FragmentTestCache", Bool, bFragmentTestCache, true, 1, 1, 1) \
    V("GfxDebugOutput", Bool, bGfxDebugOutput, false, 0, 0, 0)

// Members of every section land in the same struct, so a member name must be unique across all
// lists, not just within its own. The short key "Enable" therefore claims bEnable for sound, and
// no other section can use that key with type Bool. Nothing in this section is reported.
#define CONFIG_SETTINGS_Sound(V, F) \
    V("Enable", Bool, bEnable, true, 0, 1, 1) \
    V("AudioBackend", Int, iAudioBackend, 0, 0, 1, 1) \
    V("AudioLatency", Int, iAudioLatency, 1, 0, 1, 1) \
    V("SoundSpeedHack", Bool, bSoundSpeedHack, false, 0, 1, 1) \
    V("AudioResampler", Bool, bAudioResampler, true, 0, 1, 1) \
    V("GlobalVolume", Int, iGlobalVolume, 10, 0, 1, 1)

// The member rule applies literally to keys that already start with a small letter: the Float key
// "fcombo0X" becomes ffcombo0X, and "comboKeyScale0" becomes fcomboKeyScale0. ShowTouchControls is
// the only entry whose default is computed; it depends on the device type and name. Nothing in
// this section is reported.
#define CONFIG_SETTINGS_Control(V, F) \
    V("HapticFeedback", Bool, bHapticFeedback, true, 0, 1, 1) \
    V("ShowTouchCross", Bool, bShowTouchCross, true, 0, 1, 1) \
    V("ShowTouchCircle", Bool, bShowTouchCircle, true, 0, 1, 1) \
    V("ShowTouchSquare", Bool, bShowTouchSquare, true, 0, 1, 1) \
    V("ShowTouchTriangle", Bool, bShowTouchTriangle, true, 0, 1, 1) \
    V("ShowTouchStart", Bool, bShowTouchStart, true, 0, 1, 1) \
    V("ShowTouchSelect", Bool, bShowTouchSelect, true, 0, 1, 1) \
    V("ShowTouchLTrigger", Bool, bShowTouchLTrigger, true, 0, 1, 1) \
    V("ShowTouchRTrigger", Bool, bShowTouchRTrigger, true, 0, 1, 1) \
    V("ShowAnalogStick", Bool, bShowAnalogStick, true, 0, 1, 1) \
    V("ShowTouchDpad", Bool, bShowTouchDpad, true, 0, 1, 1) \
    V("ShowTouchUnthrottle", Bool, bShowTouchUnthrottle, true, 0, 1, 1) \
    V("ShowComboKey0", Bool, bShowComboKey0, false, 0, 1, 1) \
    V("ShowComboKey1", Bool, bShowComboKey1, false, 0, 1, 1) \
    V("ShowComboKey2", Bool, bShowComboKey2, false, 0, 1, 1) \
    V("ShowComboKey3", Bool, bShowComboKey3, false, 0, 1, 1) \
    V("ShowComboKey4", Bool, bShowComboKey4, false, 0, 1, 1) \
    V("ComboKey0Mapping", Int, iComboKey0Mapping, 0, 0, 1, 1) \
    V("ComboKey1Mapping", Int, iComboKey1Mapping, 0, 0, 1, 1) \
    V("ComboKey2Mapping", Int, iComboKey2Mapping, 0, 0, 1, 1) \
    V("ComboKey3Mapping", Int, iComboKey3Mapping, 0, 0, 1, 1) \
    V("ComboKey4Mapping", Int, iComboKey4Mapping, 0, 0, 1, 1) \
    V("ShowTouchPause", Bool, bShowTouchPause, true, 0, 1, 1) \
    V("IgnoreWindowsKey", Bool, bIgnoreWindowsKey, false, 0, 1, 1) \
    F("ShowTouchControls", Bool, bShowTouchControls, DefaultShowTouchControls, 0, 1, 1) \
    V("DisableDpadDiagonals", Bool, bDisableDpadDiagonals, false, 0, 1, 1) \
    V("GamepadOnlyFocused", Bool, bGamepadOnlyFocused, false, 0, 1, 1) \
    V("TouchButtonStyle", Int, iTouchButtonStyle, 1, 0, 1, 1) \
    V("TouchButtonOpacity", Int, iTouchButtonOpacity, 65, 0, 1, 1) \
    V("TouchButtonHideSeconds", Int, iTouchButtonHideSeconds, 20, 0, 1, 1) \
    V("AutoCenterTouchAnalog", Bool, bAutoCenterTouchAnalog, false, 0, 1, 1) \
    V("ActionButtonSpacing2", Float, fActionButtonSpacing2, 1.0f, 0, 1, 1) \
    V("ActionButtonCenterX", Float, fActionButtonCenterX, -1.0f, 0, 1, 1) \
    V("ActionButtonCenterY", Float, fActionButtonCenterY, -1.0f, 0, 1, 1) \
    V("ActionButtonScale", Float, fActionButtonScale, 1.15f, 0, 1, 1) \
    V("DPadX", Float, fDPadX, -1.0f, 0, 1, 1) \
    V("DPadY", Float, fDPadY, -1.0f, 0, 1, 1) \
    V("DPadScale", Float, fDPadScale, 1.15f, 0, 1, 1) \
    V("DPadSpacing", Float, fDPadSpacing, 1.0f, 0, 1, 1) \
    V("StartKeyX", Float, fStartKeyX, -1.0f, 0, 1, 1) \
    V("StartKeyY", Float, fStartKeyY, -1.0f, 0, 1, 1) \
    V("StartKeyScale", Float, fStartKeyScale, 1.15f, 0, 1, 1) \
    V("SelectKeyX", Float, fSelectKeyX, -1.0f, 0, 1, 1) \
    V("SelectKeyY", Float, fSelectKeyY, -1.0f, 0, 1, 1) \
    V("SelectKeyScale", Float, fSelectKeyScale, 1.15f, 0, 1, 1) \
    V("UnthrottleKeyX", Float, fUnthrottleKeyX, -1.0f, 0, 1, 1) \
    V("UnthrottleKeyY", Float, fUnthrottleKeyY, -1.0f, 0, 1, 1) \
    V("UnthrottleKeyScale", Float, fUnthrottleKeyScale, 1.15f, 0, 1, 1) \
    V("LKeyX", Float, fLKeyX, -1.0f, 0, 1, 1) \
    V("LKeyY", Float, fLKeyY, -1.0f, 0, 1, 1) \
    V("LKeyScale", Float, fLKeyScale, 1.15f, 0, 1, 1) \
    V("RKeyX", Float, fRKeyX, -1.0f, 0, 1, 1) \
    V("RKeyY", Float, fRKeyY, -1.0f, 0, 1, 1) \
    V("RKeyScale", Float, fRKeyScale, 1.15f, 0, 1, 1) \
    V("AnalogStickX", Float, fAnalogStickX, -1.0f, 0, 1, 1) \
    V("AnalogStickY", Float, fAnalogStickY, -1.0f, 0, 1, 1) \
    V("AnalogStickScale", Float, fAnalogStickScale, 1.15f, 0, 1, 1) \
    V("fcombo0X", Float, ffcombo0X, -1.0f, 0, 1, 1) \
    V("fcombo0Y", Float, ffcombo0Y, -1.0f, 0, 1, 1) \
    V("comboKeyScale0", Float, fcomboKeyScale0, 1.15f, 0, 1, 1) \
    V("fcombo1X", Float, ffcombo1X, -1.0f, 0, 1, 1) \
    V("fcombo1Y", Float, ffcombo1Y, -1.0f, 0, 1, 1) \
    V("comboKeyScale1", Float, fcomboKeyScale1, 1.15f, 0, 1, 1) \
    V("fcombo2X", Float, ffcombo2X, -1.0f, 0, 1, 1) \
    V("fcombo2Y", Float, ffcombo2Y, -1.0f, 0, 1, 1) \
    V("comboKeyScale2", Float, fcomboKeyScale2, 1.15f, 0, 1, 1) \
    V("fcombo3X", Float, ffcombo3X, -1.0f, 0, 1, 1) \
    V("fcombo3Y", Float, ffcombo3Y, -1.0f, 0, 1, 1) \
    V("comboKeyScale3", Float, fcomboKeyScale3, 1.15f, 0, 1, 1) \
    V("fcombo4X", Float, ffcombo4X, -1.0f, 0, 1, 1) \
    V("fcombo4Y", Float, ffcombo4Y, -1.0f, 0, 1, 1) \
    V("comboKeyScale4", Float, fcomboKeyScale4, 1.15f, 0, 1, 1) \
    V("DInputAnalogDeadzone", Float, fDInputAnalogDeadzone, 0.1f, 0, 1, 1) \
    V("DInputAnalogInverseMode", Int, iDInputAnalogInverseMode, 0, 0, 1, 1) \
    V("DInputAnalogInverseDeadzone", Float, fDInputAnalogInverseDeadzone, 0.0f, 0, 1, 1) \
    V("DInputAnalogSensitivity", Float, fDInputAnalogSensitivity, 1.0f, 0, 1, 1) \
    V("XInputAnalogDeadzone", Float, fXInputAnalogDeadzone, 0.24f, 0, 1, 1) \
    V("XInputAnalogInverseMode", Int, iXInputAnalogInverseMode, 0, 0, 1, 1) \
    V("XInputAnalogInverseDeadzone", Float, fXInputAnalogInverseDeadzone, 0.0f, 0, 1, 1) \
    V("XInputAnalogSensitivity", Float, fXInputAnalogSensitivity, 1.0f, 0, 1, 1) \
    V("AnalogLimiterDeadzone", Float, fAnalogLimiterDeadzone, 0.6f, 0, 1, 1)

// Both are off by default and stay out of reports.
#define CONFIG_SETTINGS_Network(V, F) \
    V("EnableWlan", Bool, bEnableWlan, false, 0, 1, 1) \
    V("EnableAdhocServer", Bool, bEnableAdhocServer, false, 0, 1, 1)

// The key "Language" also exists in General. The type prefix keeps the members apart (sLanguage
// there, iLanguage here), and the section name keeps the report keys apart. The nickname, server
// and MAC address have report flag 0, so they are not put into the report form; think of that
// before changing the column.
#define CONFIG_SETTINGS_SystemParam(V, F) \
    F("PSPModel", Int, iPSPModel, DefaultOne, 1, 1, 1) \
    V("PSPFirmwareVersion", Int, iPSPFirmwareVersion, 150, 1, 1, 1) \
    V("NickName", String, sNickName, "ZANTOR", 0, 1, 1) \
    V("proAdhocServer", String, sproAdhocServer, "localhost", 0, 1, 1) \
    F("MacAddress", String, sMacAddress, DefaultMacAddress, 0, 1, 1) \
    V("PortOffset", Int, iPortOffset, 0, 0, 1, 1) \
    F("Language", Int, iLanguage, DefaultConsoleLanguage, 1, 1, 1) \
    V("TimeFormat", Int, iTimeFormat, 0, 0, 1, 1) \
    V("DateFormat", Int, iDateFormat, 0, 0, 1, 1) \
    V("TimeZone", Int, iTimeZone, 0, 0, 1, 1) \
    V("DayLightSavings", Bool, bDayLightSavings, false, 0, 1, 1) \
    V("ButtonPreference", Int, iButtonPreference, 1, 1, 1, 1) \
    V("LockParentalLevel", Int, iLockParentalLevel, 0, 0, 1, 1) \
    V("WlanAdhocChannel", Int, iWlanAdhocChannel, 0, 0, 1, 1) \
    V("BypassOSKWithKeyboard", Bool, bBypassOSKWithKeyboard, false, 0, 1, 1) \
    V("WlanPowerSave", Bool, bWlanPowerSave, false, 0, 1, 1)

// Every default here is a constant and no entry is reported, so this section has no effect on
// ExportSettingsForReport.
#define CONFIG_SETTINGS_Debugger(V, F) \
    V("DisasmWindowX", Int, iDisasmWindowX, -1, 0, 1, 0) \
    V("DisasmWindowY", Int, iDisasmWindowY, -1, 0, 1, 0) \
    V("DisasmWindowW", Int, iDisasmWindowW, -1, 0, 1, 0) \
    V("DisasmWindowH", Int, iDisasmWindowH, -1, 0, 1, 0) \
    V("GEWindowX", Int, iGEWindowX, -1, 0, 1, 0) \
    V("GEWindowY", Int, iGEWindowY, -1, 0, 1, 0) \
    V("GEWindowW", Int, iGEWindowW, -1, 0, 1, 0) \
    V("GEWindowH", Int, iGEWindowH, -1, 0, 1, 0) \
    V("ConsoleWindowX", Int, iConsoleWindowX, -1, 0, 1, 0) \
    V("ConsoleWindowY", Int, iConsoleWindowY, -1, 0, 1, 0) \
    V("FontWidth", Int, iFontWidth, 8, 0, 1, 0) \
    V("FontHeight", Int, iFontHeight, 12, 0, 1, 0) \
    V("DisplayStatusBar", Bool, bDisplayStatusBar, true, 0, 1, 0) \
    V("ShowBottomTabTitles", Bool, bShowBottomTabTitles, true, 0, 1, 0) \
    V("ShowDeveloperMenu", Bool, bShowDeveloperMenu, false, 0, 1, 0) \
    V("SkipDeadbeefFilling", Bool, bSkipDeadbeefFilling, false, 0, 1, 0) \
    V("FuncHashMap", Bool, bFuncHashMap, false, 0, 1, 0)

// Both entries are reported, for example as "config.SpeedHacksDisableAlphaTest" with the text
// "false" by default.
#define CONFIG_SETTINGS_SpeedHacks(V, F) \
    V("PrescaleUVCoords", Bool, bPrescaleUVCoords, true, 1, 1, 1) \
    V("DisableAlphaTest", Bool, bDisableAlphaTest, false, 1, 1, 1)

// A section of its own, separate from the "Jit" key in the CPU section. The section name is used
// in capitals, so the report key is "config.JITDiscardRegsOnJRRA".
#define CONFIG_SETTINGS_JIT(V, F) \
    V("DiscardRegsOnJRRA", Bool, bDiscardRegsOnJRRA, false, 1, 0, 0)

// Three strings, none of them reported. As in the other lists, the last entry carries no
// backslash, because the macro ends there; an entry appended after it needs one added to the line
// above.
#define CONFIG_SETTINGS_Upgrade(V, F) \
    V("UpgradeMessage", String, sUpgradeMessage, "", 0, 1, 0) \
    V("UpgradeVersion", String, sUpgradeVersion, "", 0, 1, 0) \
    V("DismissedVersion", String, sDismissedVersion, "", 0, 1, 0)

// The order here is the order in which members are declared, defaults are applied and reports are
// written. A new section needs its CONFIG_SETTINGS_ list, a name here and a higher
// kSettingSectionCount. The name is also turned into text for the report keys, so renaming a
// section changes them.
#define CONFIG_SECTIONS(S) \
    S(General) S(CPU) S(Graphics) S(Sound) S(Control) S(Network) S(SystemParam) S(Debugger) \
    S(SpeedHacks) S(JIT) S(Upgrade)

// These map the type column to the C++ type of the member. The column is pasted into names, so a
// new type also needs a SettingType enumerator, a member in each of the three unions, a Ref
// overload, the SETTING_VALUE_ and SETTING_FN_ macros in Config.cpp and a case in each switch
// there.
#define CONFIG_TYPE_Bool bool
#define CONFIG_TYPE_Int int
#define CONFIG_TYPE_Float float
#define CONFIG_TYPE_String std::string

// Holds no lock: settings are written before the emulation runs and only read afterwards.
// The constructor assigns no setting: a static Config reads 0, false, 0.0 and empty until the
// defaults are applied (ApplySettingDefaults); so does a value-initialised one (Config{}).
struct Config {
// Only type and member are used here: the entry for "FirstRun" becomes "bool bFirstRun;". The
// default is dropped, which is why constructing a Config does not apply it.
#define CONFIG_DECLARE_MEMBER(key, type, member, def, report, second, third) \
    CONFIG_TYPE_##type member;
// V and F entries have the same number of columns, so one macro serves for both.
#define CONFIG_DECLARE_SECTION(section) \
    CONFIG_SETTINGS_##section(CONFIG_DECLARE_MEMBER, CONFIG_DECLARE_MEMBER)
    CONFIG_SECTIONS(CONFIG_DECLARE_SECTION)
#undef CONFIG_DECLARE_SECTION
#undef CONFIG_DECLARE_MEMBER

    // Not in any section; set by the front end.
    std::string sMemStickDirectory;      // host directory behind the guest memory stick
    std::string sFlashDirectory;         // host directory behind the guest flash
    std::string sInternalDataDirectory;  // returned by the system-directory lookup when set
    // This flag and the next lie outside the tables, so applying defaults leaves them as they are
    // and reports do not include them.
    bool bCollectStatistics;             // syscall and GPU timing and counts
    bool bReloadCheats;                  // the cheat engine reloads and clears it

    // Kept for the settings file; nothing here reads them.
    std::string sIniFilename;
    std::vector<std::string> recentFiles;
};

// The instance used when a call leaves out its Config argument. Code that fills or reports another
// Config must pass it explicitly, or the functions read this one instead.
extern Config g_Config;

// The tag that tells which member of a record's three unions is in use. End must stay 0, because
// the closing record of each table is value-initialised and is recognised by that value.
enum class SettingType : uint32_t {
    End = 0,  // the record after the last one of a section
    Bool = 1,
    Int = 2,
    Float = 3,
    String = 4,
};

// The member of Config that holds a setting, by type.
union SettingRef {
    // These are pointers to members, not addresses, and need an object: config.*value.b. That lets
    // one constant table serve any Config. Only the member matching the record's type may be read.
    bool Config::*b;
    int Config::*i;
    float Config::*f;
    std::string Config::*s;
};

// The constant default of a setting. The string form is a plain character pointer, so the union
// stays trivial and the tables can be compile-time constants; ApplyDefault makes the std::string.
// For CwCheatRefreshRate the type is Int and i holds 77.
union SettingValue {
    bool b;
    int32_t i;
    float f;
    const char *s;
};

// Default functions get the settings being filled (only the console language reads them).
union SettingDefaultFn {
    // The settings arrive as a const reference: a default function may look at values filled
    // before its own, but returns its result and leaves the storing to ApplyDefault.
    bool (*b)(const Config &);
    int32_t (*i)(const Config &);
    float (*f)(const Config &);
    std::string (*s)(const Config &);
};

// One setting as data. The record macros in Config.cpp fill the fields by position, so their order
// must match. Take special care with the three neighbouring bools: exchanging them would still
// compile.
struct SettingDef {
    // Unique only within its section; reports put the section name in front of it.
    const char *key;
    // Selects the union member in the next three fields, and marks the end of a table when it is
    // End.
    SettingType type;
    bool report;      // goes into problem reports
    bool secondFlag;  // nothing here reads the two further flags
    bool thirdFlag;
    // Despite its name this says where the value is stored, not what it is.
    SettingRef value;
    SettingValue defaultValue;  // used when there is no default function
    SettingDefaultFn defaultFn;  // the member of the record's type; null when there is none

    // Tests the function pointer that belongs to the record's type; a record of type End gives
    // false.
    bool HasDefaultFunction() const;
    // Sets the member in config to the default (calling the default function when there is one).
    void ApplyDefault(Config &config) const;
    // Adds prefix + key with the value from config when the report flag is set.
    void ExportForReport(FormEncoder &form, const char *prefix,
                         const Config &config = g_Config) const;
};

// One ini section: its name as text and the first record of its table. No length is stored, so a
// reader steps through the records until it meets the End type, which even a section without
// settings would have.
struct SettingSection {
    const char *name;
    const SettingDef *settings;  // ends with a record of type End
};

// Must equal the number of names in CONFIG_SECTIONS, now 11. With more names than this the array
// does not compile; with fewer, the leftover entries would have null settings pointers, which the
// loops over the sections would follow.
constexpr int kSettingSectionCount = 11;
// Built from constants only, so it is ready before any constructor of a static object runs.
extern const SettingSection SettingSections[kSettingSectionCount];

// Adds every report-flagged setting as "config." + section + key, in table order.
void ExportSettingsForReport(FormEncoder &form, const Config &config = g_Config);

// Applies every default of every section in table order (General before SystemParam, which
// the console language needs). For settings readers and tests.
void ApplySettingDefaults(Config &config);

// Default functions.
std::string DefaultLanguageCode(const Config &config = g_Config);
// The core count the processor information holds at the time of the call; the settings passed in
// are ignored.
int32_t DefaultWorkerCount(const Config &config = g_Config);
// True from two cores upwards, false on a single core.
bool DefaultSeparateSasThread(const Config &config = g_Config);
// Asks the host for the device name and passes it to RenderingModeForDevice.
int32_t DefaultRenderingMode(const Config &config = g_Config);
// Makes two host queries, device type and device name, and leaves the decision to
// ShowTouchControlsFor.
bool DefaultShowTouchControls(const Config &config = g_Config);
// Draws new random bytes on each call, giving text such as "0a:1b:2c:3d:4e:5f". A caller that
// needs a stable address must keep the result instead of calling again.
std::string DefaultMacAddress(const Config &config = g_Config);
// Needs bFirstRun and sLanguage already filled in config. If bFirstRun is false, as in a Config
// without defaults, the answer is 1 without a lookup; otherwise sLanguage is looked up in the
// language table, and 1 is also the answer when it is not listed.
int32_t DefaultConsoleLanguage(const Config &config = g_Config);

// The rules behind the default functions, for a given host answer.
// Steps of DefaultLanguageCode after the host query: kept changes only on a match.
void ChooseLanguageCode(std::string &kept, const std::string &code);
// Compares the whole name, case included: one device gets 0, and any other name, even an empty
// one, gets 1.
int32_t RenderingModeForDevice(std::string_view deviceName);
// Any device type other than 0 gives false before the name is looked at. For type 0 the controls
// are shown unless the device is known to have physical ones.
bool ShowTouchControlsFor(int32_t deviceType, std::string_view deviceName);
