#pragma once

// Collects the log lines (alerts are logged before they are shown) of one test and keeps
// Information and Warning alerts from being shown.
#include <string>
#include <vector>

#include "common/Config.h"
#include "common/LogHub.h"
#include "common/MsgHandler.h"

class LoggedAlerts : public LogSink {
public:
    LoggedAlerts()
        : savedHub_(g_LogHub), savedLogging_(g_Config.bEnableLogging), savedAlerts_(AlertsEnabled),
          hub_(LogSeverity::Verbose) {
        hub_.AddSinkToAll(this);
        g_LogHub = &hub_;
        g_Config.bEnableLogging = true;
        AlertsEnabled = false;
    }
    ~LoggedAlerts() override {
        g_LogHub = savedHub_;
        g_Config.bEnableLogging = savedLogging_;
        AlertsEnabled = savedAlerts_;
        hub_.RemoveSinkFromAll(this);
    }

    void Log(LogSeverity, const char *line) override { lines.push_back(line); }

    bool Contains(const std::string &text) const {
        for (const std::string &line : lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::vector<std::string> lines;

private:
    LogHub *savedHub_;
    bool savedLogging_;
    bool savedAlerts_;
    LogHub hub_;
};
