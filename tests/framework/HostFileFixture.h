#pragma once

// Helpers shared by the framework tests: a catcher for framework diagnostics and an asset
// source backed by a host directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/file/file_util.h"
#include "framework/file/vfs.h"
#include "platform/DebugOutput.h"
#include "tests/support/TestSupport.h"

namespace hostfile {

// Collects the framework diagnostics written while it lives.
class DiagnosticCatcher {
public:
    DiagnosticCatcher() {
        Lines().clear();
        previous_ = platform::SetDebugOutputHook(&Collect);
    }
    ~DiagnosticCatcher() { platform::SetDebugOutputHook(previous_); }
    DiagnosticCatcher(const DiagnosticCatcher &) = delete;
    DiagnosticCatcher &operator=(const DiagnosticCatcher &) = delete;

    static std::vector<std::string> &Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    void Clear() { Lines().clear(); }

private:
    static void Collect(const char *text) { Lines().push_back(text); }
    platform::DebugOutputHook previous_;
};

// Serves paths below a host directory, as a packaged asset reader would.
class DirectorySource : public AssetSource {
public:
    explicit DirectorySource(const std::string &root) : root_(root) {}
    uint8_t *ReadFile(const char *path, uint64_t *size) override {
        return ReadLocalFile((root_ + "/" + path).c_str(), size);
    }
    bool GetFileInfo(const char *path, VfsFileInfo *info) override {
        return GetLocalFileInfo((root_ + "/" + path).c_str(), info);
    }

private:
    std::string root_;
};

}  // namespace hostfile
