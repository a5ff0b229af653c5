/*
 * Holds the tables that pair input codes with display names, two shared maps, and tests that
 * recognise devices by name. The tables are plain vectors searched by content, not by position:
 * axis codes jump from 27 to 40, and the other two are not in code order. The const tables and the
 * text are built during static initialisation, so initialisers in other source files cannot count
 * on them being ready. The device tests use none of this data and can be called at any time.
 */
#include "common/KeyMap.h"

// Definition order is construction order: axes, the two maps, keys, buttons, the "??" text.

const std::vector<InputName> AxisCodeNames = {
    {0, "X Axis"},        {1, "Y Axis"},       {2, "Pressure"},      {3, "Size"},
    {4, "Touch Major"},   {5, "Touch Minor"},  {6, "Tool Major"},    {7, "Tool Minor"},
    {8, "Orient"},        {9, "Vert Scroll"},  {10, "Horiz Scroll"}, {11, "Z Axis"},
    {12, "X Rotation"},   {13, "Y Rotation"},  {14, "Z Rotation"},   {15, "X HAT"},
    {16, "Y HAT"},        {17, "TriggerL"},    {18, "TriggerR"},     {19, "Throttle"},
    {20, "Rudder"},       {21, "Wheel"},       {22, "Gas"},          {23, "Brake"},
    {24, "Distance"},     {25, "Tilt"},        {26, "MouseDX"},      {27, "MouseDY"},
    {40, "AccelX"},       {41, "AccelY"},      {42, "AccelZ"},
};

// Both maps start empty and, unlike the name tables, can be changed at run time. They carry no
// lock, so threads that share them have to coordinate their access.
std::map<int32_t, std::vector<int32_t>> ButtonBindings;
std::map<int32_t, std::string> InputDeviceNames;

// Neither column is unique. Code 96 is both "[A]" and "Cross3", 1004 is both "Circle" and "MB3",
// and "Home" stands for 122 and for 3. A search from the front finds the earlier row, so moving
// rows can change which name or code it returns, and a map keyed on either column would lose
// entries.
const std::vector<InputName> KeyCodeNames = {
    {29, "A"}, {30, "B"}, {31, "C"}, {32, "D"}, {33, "E"}, {34, "F"}, {35, "G"},
    {36, "H"}, {37, "I"}, {38, "J"}, {39, "K"}, {40, "L"}, {41, "M"}, {42, "N"},
    {43, "O"}, {44, "P"}, {45, "Q"}, {46, "R"}, {47, "S"}, {48, "T"}, {49, "U"},
    {50, "V"}, {51, "W"}, {52, "X"}, {53, "Y"}, {54, "Z"},

    {7, "0"}, {8, "1"}, {9, "2"}, {10, "3"}, {11, "4"},
    {12, "5"}, {13, "6"}, {14, "7"}, {15, "8"}, {16, "9"},

    {131, "F1"}, {132, "F2"}, {133, "F3"}, {134, "F4"},  {135, "F5"},  {136, "F6"},
    {137, "F7"}, {138, "F8"}, {139, "F9"}, {140, "F10"}, {141, "F11"}, {142, "F12"},

    {68, "`"}, {76, "/"}, {73, "\\"}, {74, ";"}, {55, ","}, {56, "."},
    {71, "["}, {72, "]"}, {75, "'"}, {69, "-"}, {81, "+"},

    {120, "Print"}, {116, "ScrLock"}, {121, "Pause"},

    {4, "Back"}, {61, "Tab"}, {66, "Enter"}, {59, "LShift"}, {60, "RShift"},
    {113, "LCtrl"}, {114, "RCtrl"}, {57, "LAlt"}, {58, "RAlt"}, {62, "Space"},
    {171, "Windows"}, {67, "Backspace"}, {112, "Delete"}, {122, "Home"}, {123, "End"},
    {111, "Esc"}, {115, "CapsLock"},

    {24, "Vol +"}, {25, "Vol -"}, {3, "Home"}, {124, "Ins"}, {92, "PgUp"}, {93, "PgDn"},
    {28, "Clear"}, {5, "Call"}, {6, "End Call"},

    {21, "Left"}, {19, "Up"}, {22, "Right"}, {20, "Down"},

    {102, "L1"}, {104, "L2"}, {103, "R1"}, {105, "R2"},

    {96, "[A]"}, {97, "[B]"}, {98, "[C]"}, {99, "[X]"}, {100, "[Y]"}, {101, "[Z]"},

    {188, "b1"},  {189, "b2"},  {190, "b3"},  {191, "b4"},  {192, "b5"},  {193, "b6"},
    {194, "b7"},  {195, "b8"},  {196, "b9"},  {197, "b10"}, {198, "b11"}, {199, "b12"},
    {200, "b13"}, {201, "b14"}, {202, "b15"}, {203, "b16"},

    {108, "Start"}, {109, "Select"}, {1004, "Circle"}, {97, "Circle3"}, {23, "Cross"},
    {96, "Cross3"}, {100, "Triangle"}, {99, "Square"}, {106, "ThumbL"}, {107, "ThumbR"},
    {110, "Mode"},

    {1001, "|"},

    {154, "Num/"}, {155, "Num*"}, {157, "Num+"}, {156, "Num-"}, {158, "Num."}, {159, "Num,"},
    {160, "NumEnter"}, {161, "Num="}, {162, "Num("}, {163, "Num)"},
    {144, "Num0"}, {145, "Num1"}, {146, "Num2"}, {147, "Num3"}, {148, "Num4"},
    {149, "Num5"}, {150, "Num6"}, {151, "Num7"}, {152, "Num8"}, {153, "Num9"},

    {204, "Language"}, {205, "Manner"}, {206, "3D Mode"}, {207, "Contacts"},
    {208, "Calendar"}, {209, "Music"}, {210, "Calc"}, {211, "Zenkaku"}, {212, "Eisu"},
    {213, "Muhenkan"}, {214, "Henkan"}, {215, "Katakana"}, {216, "Yen"}, {217, "Ro"},
    {218, "Kana"}, {219, "Assist"},

    {1002, "MB1"}, {1003, "MB2"}, {1004, "MB3"}, {1008, "MWheelU"}, {1009, "MWheelD"},

    {220, "\xC2\xBF"}, {221, "{"}, {222, "}"},
};

// Codes below 0x10000 are single bits and can be combined in a mask. Those from 0x10000 up are
// consecutive numbers and cannot: 0x10001 | 0x10002 is 0x10003, which would turn "An.Down" and
// "An.Right" into "An.Up". Rows are grouped by use, so the numbers run out of order, and 0x10010
// has no row.
const std::vector<InputName> ConsoleButtonNames = {
    {0x10, "Up"},
    {0x40, "Down"},
    {0x80, "Left"},
    {0x20, "Right"},
    {0x2000, "Circle"},
    {0x4000, "Cross"},
    {0x8000, "Square"},
    {0x1000, "Triangle"},
    {0x8, "Start"},
    {0x1, "Select"},
    {0x100, "L"},
    {0x200, "R"},

    {0x10003, "An.Up"},
    {0x10001, "An.Down"},
    {0x10000, "An.Left"},
    {0x10002, "An.Right"},
    {0x10011, "Analog limiter"},
    {0x10004, "RapidFire"},
    {0x10005, "Unthrottle"},
    {0x10007, "SpeedToggle"},
    {0x10006, "Pause"},
    {0x1000C, "Rewind"},
    {0x1000D, "Save State"},
    {0x1000E, "Load State"},
    {0x1000F, "Next Slot"},
    {0x1000B, "RightAn.Up"},
    {0x10009, "RightAn.Down"},
    {0x10008, "RightAn.Left"},
    {0x1000A, "RightAn.Right"},
    {0x10012, "AxisSwap"},
    {0x10013, "DevMenu"},
};

const std::string UnnamedInputText = "??";

bool IsOuyaConsole(const std::string &deviceName) {
    return deviceName == "OUYA:OUYA Console";
}

bool IsNvidiaShield(const std::string &deviceName) {
    return deviceName == "NVIDIA:SHIELD";
}

bool IsBlackberryQwerty(const std::string &deviceName) {
    return deviceName == "Blackberry:QWERTY";
}

bool IsXperiaPlay(const std::string &deviceName) {
    static const char *const kModels[] = {
        "Sony Ericsson:R800a", "Sony Ericsson:R800i", "Sony Ericsson:R800x",
        "Sony Ericsson:R800at", "Sony Ericsson:SO-01D", "Sony Ericsson:zeus",
    };
    // Comparing a std::string with a C string compares characters, not pointers. No prefix is
    // accepted, so models whose names begin alike need a row each; the loop picks up new rows by
    // itself.
    for (const char *model : kModels) {
        if (deviceName == model) {
            return true;
        }
    }
    return false;
}

// True as soon as one of the four tests matches. A new device test has no effect on this answer
// until it is added to the chain.
bool DeviceHasPhysicalControls(const std::string &deviceName) {
    return IsOuyaConsole(deviceName) || IsXperiaPlay(deviceName) || IsNvidiaShield(deviceName) ||
           IsBlackberryQwerty(deviceName);
}
