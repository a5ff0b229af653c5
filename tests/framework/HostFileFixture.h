#pragma once

// Helpers shared by the framework tests: a scratch directory, shell oracles, a catcher for
// framework diagnostics and an asset source backed by a host directory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/file/file_util.h"
#include "framework/file/vfs.h"
#include "platform/DebugOutput.h"

namespace hostfile {

// Wraps text in single quotes for sh.
inline std::string ShellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Standard output of a shell command with trailing newlines removed; `ok` is false when
// the command did not exit with 0.
inline std::string RunCommand(const std::string &command, bool *ok = nullptr) {
    std::string output;
    FILE *pipe = popen(("{ " + command + "; } </dev/null 2>/dev/null").c_str(), "r");
    if (!pipe) {
        if (ok)
            *ok = false;
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    int status = pclose(pipe);
    if (ok)
        *ok = status == 0;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &base = "") {
        std::string parent = base.empty() ? std::filesystem::temp_directory_path().string() : base;
        std::string pattern = parent + "/vfs_test_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()))
            path_ = buffer.data();
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

    // Writes bytes exactly as given (no newline translation) and returns the full path.
    std::string Write(const std::string &name, const std::string &bytes) const {
        std::string full = File(name);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

private:
    std::string path_;
};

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
