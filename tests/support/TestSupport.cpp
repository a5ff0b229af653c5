/*
 * Gives tests their outside help: shell commands whose output and exit code come back as values,
 * file access, descriptor capture, temporary directories and a recording log hub. ReadStream
 * drains both the pipe of RunShell and the temporary file of CapturedFd. TempDir, CapturedFd and
 * LogCapture each change process or disk state in their constructor and undo it in their
 * destructor, so their scope decides how long the change lasts. LogCapture swaps global logging
 * state, and its query methods read the lines its sink has gathered.
 */
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Config.h"
#include "common/MsgHandler.h"

namespace test_support {

namespace {

// Reads from the current position until fread yields nothing, so a read error ends the text just
// as end of file does. The stream stays open for the caller to close.
std::string ReadStream(FILE *file) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        text.append(buf, n);
    return text;
}

// Gives the owner full rights on every directory below path, so that its entries can be removed.
void MakeRemovable(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a link to a directory stops here and the permissions of its
    // target, perhaps outside the tree, stay untouched.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Must come before the iteration: a directory without read and search rights cannot be listed.
    // A mode of 0555 becomes 0755.
    chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code error;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        MakeRemovable(it->path().string());
}

}  // namespace

std::string ShellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string RunShell(const std::string &command, int *exitCode) {
    // The braces make the redirection cover a whole list such as "a; b", and the newline ends the
    // command even when its last line is a shell comment.
    FILE *pipe = popen(("{ " + command + "\n} </dev/null").c_str(), "r");
    if (!pipe) {
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    std::string out = ReadStream(pipe);
    int status = pclose(pipe);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int ShellStatus(const std::string &command) {
    int code = 0;
    RunShell(command, &code);
    return code;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // A missing file and an empty one both give an empty string; use Exists to tell them apart.
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the check below.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
    // Text already buffered belongs to the old target; unflushed, it would land in the capture.
    fflush(nullptr);
    saved_ = dup(fd_);
    file_ = tmpfile();
    dup2(fileno(file_), fd_);
}

std::string CapturedFd::Finish() {
    // A repeated call, such as the destructor's after an explicit Finish, returns the stored text
    // and leaves the descriptors alone.
    if (saved_ < 0)
        return text_;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // The duplicated descriptor shares its file offset with file_, which therefore stands at the
    // end of the captured text.
    rewind(file_);
    text_ = ReadStream(file_);
    fclose(file_);
    return text_;
}

TempDir::TempDir(const std::string &parent) {
    std::error_code error;
    std::string base = parent.empty() ? std::filesystem::temp_directory_path(error).string() : parent;
    std::string pattern = (base.empty() ? "/tmp" : base) + "/test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the X characters in place, hence the writable, terminated buffer. On
    // failure path_ stays empty, ok() is false and the destructor removes nothing.
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // Tests may leave read-only directories behind.
    MakeRemovable(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string &name, const std::string &bytes) const {
    std::string full = *this / name;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ignored);
    WriteFile(full, bytes);
    return full;
}

void RecordingSink::Log(LogSeverity severity, const char *line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines.emplace_back(severity, line);
}

LogCapture::LogCapture(Alerts alerts)
    : hub(LogSeverity::Verbose), savedHub_(g_LogHub), savedEnabled_(g_Config.bEnableLogging),
      savedAlerts_(AlertsEnabled) {
    hub.AddSinkToAll(&sink);
    g_LogHub = &hub;
    g_Config.bEnableLogging = true;
    CurrentGuestThreadName = nullptr;
    if (alerts == Alerts::Silenced)
        AlertsEnabled = false;
}

LogCapture::~LogCapture() {
    g_LogHub = savedHub_;
    g_Config.bEnableLogging = savedEnabled_;
    AlertsEnabled = savedAlerts_;
    // Not put back: the thread it named may have been destroyed meanwhile, and a test's own name
    // must not outlive the test.
    CurrentGuestThreadName = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> out;
    for (const auto &entry : sink.lines)
        out.push_back(entry.second);
    return out;
}

std::vector<std::string> LogCapture::Bodies() const {
    std::vector<std::string> out;
    for (const auto &entry : sink.lines)
        out.push_back(entry.second.size() >= 10 ? entry.second.substr(10) : entry.second);
    return out;
}

bool LogCapture::HasLineEndingWith(const std::string &tail) const {
    for (const auto &entry : sink.lines) {
        const std::string &line = entry.second;
        // The length test comes first because the unsigned subtraction would wrap for a line
        // shorter than the tail.
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

int LogCapture::Count(const std::string &text) const {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    return static_cast<int>(std::count_if(sink.lines.begin(), sink.lines.end(), [&](const auto &entry) {
        return entry.second.find(text) != std::string::npos;
    }));
}

std::string HexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

std::string Hex8Text(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08x", value);
    return text;
}

}  // namespace test_support
