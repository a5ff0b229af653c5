#pragma once

// Placeholder until the full setting tables land; member names are final.
#include <string>

struct Config {
    bool bEnableLogging;
    bool bFirstRun;
    std::string sLanguage;
    int iNumWorkerThreads;
    int iTexScalingLevel;
    int iTexScalingType;
    bool bTexDeposterize;
};

extern Config g_Config;
