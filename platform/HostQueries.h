#pragma once

#include <cstdint>
#include <string>

// Property ids of the host queries.
enum SystemTextId : int32_t {
    SystemTextDeviceName = 0,  // "maker:model"
    SystemTextLangRegion = 1,  // language-region code such as "en_US"
};

enum SystemIntId : int32_t {
    SystemIntDeviceType = 10,  // 0 for a handheld touch device
};

// This host knows neither its device name nor its language: every text id gives the empty text.
std::string QuerySystemText(int32_t id);
// Every id gives -1 here.
int32_t QuerySystemInt(int32_t id);
