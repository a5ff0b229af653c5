/*
 * Runs programs as child processes and captures what they print, and supplies the image and
 * directory helpers the command-line tests check results with. Start forks the child with its
 * output sent to temporary files, and Finish waits for it and reads them back. Each Start needs
 * one Finish, which reaps the child and closes the files. Run pairs the two directly, while
 * RunTogether finishes only after all have started. The ImageMagick and pngcheck helpers go
 * through Run, so a tool that cannot be started shows up as a nonzero exit code.
 */
#include "tests/cli/CliTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace clitest {

namespace {

// Appends by count, so zero bytes survive; raw pixels from convert pass through here.
std::string ReadWhole(FILE *file) {
    std::string text;
    rewind(file);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        text.append(buf, n);
    return text;
}

// execv needs a path; searching PATH in the child would not be safe after fork.
std::string ResolveProgram(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // An empty PATH entry stands for the current directory.
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // With no match the bare name goes to execv, which looks it up in cwd; if that fails, the
    // child exits with 127.
    return name;
}

}  // namespace

namespace {

// A pid of -1 means there is no child to wait for; the files may still be open and need closing.
struct Started {
    pid_t pid = -1;
    FILE *out = nullptr;
    FILE *err = nullptr;
};

Started Start(const std::vector<std::string> &argv, const std::string &cwd,
              const RunLimits &limits) {
    Started started;
    // Files, unlike pipes, cannot fill up and block a child while the parent is still waiting for
    // another one.
    started.out = tmpfile();
    started.err = tmpfile();
    if (!started.out || !started.err || argv.empty())
        return started;
    const std::string program = ResolveProgram(argv[0]);
    // These pointers borrow from argv and program, and are built before the fork so that the child
    // need not allocate.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    fflush(nullptr);
    started.pid = fork();
    if (started.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(started.out), 1) < 0 ||
            dup2(fileno(started.err), 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        if (limits.maxFileSize != 0) {
            struct rlimit limit = {limits.maxFileSize, limits.maxFileSize};
            // An ignored signal stays ignored across execv, so a write past the limit fails with
            // EFBIG instead of killing the program.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (limits.maxAddressSpace != 0) {
            struct rlimit limit = {limits.maxAddressSpace, limits.maxAddressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        execv(program.c_str(), args.data());
        _exit(127);
    }
    return started;
}

RunResult Finish(Started &started) {
    RunResult result;
    int status = 0;
    // Waiting comes before reading, so the output is complete. Without a child, exitCode keeps its
    // -1.
    if (started.pid > 0 && waitpid(started.pid, &status, 0) == started.pid) {
        // A program killed by SIGKILL (9) gives 137.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (started.out) {
        result.out = ReadWhole(started.out);
        fclose(started.out);
    }
    if (started.err) {
        result.err = ReadWhole(started.err);
        fclose(started.err);
    }
    return result;
}

}  // namespace

RunResult Run(const std::vector<std::string> &argv, const std::string &cwd,
              const RunLimits &limits) {
    Started started = Start(argv, cwd, limits);
    return Finish(started);
}

std::vector<RunResult> RunTogether(const std::vector<std::vector<std::string>> &argvs,
                                   const std::string &cwd) {
    std::vector<Started> started;
    for (const std::vector<std::string> &argv : argvs)
        started.push_back(Start(argv, cwd, {}));
    std::vector<RunResult> results;
    // Finished in starting order, so results[i] belongs to argvs[i] whichever program ends first.
    for (Started &one : started)
        results.push_back(Finish(one));
    return results;
}

std::string UpscaleBinary() {
    return BINARY_DIR "/upscale";
}

RunResult RunUpscale(const std::vector<std::string> &args, const std::string &cwd,
                     const RunLimits &limits) {
    std::vector<std::string> argv = {UpscaleBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd, limits);
}

bool DecodeWithImageMagick(const std::string &path, Image &image) {
    // Raw RGBA output carries no dimensions, so they are asked for separately; an empty answer
    // fails the sscanf.
    std::string size = IdentifySize(path);
    if (sscanf(size.c_str(), "%d,%d", &image.width, &image.height) != 2)
        return false;
    RunResult run = Run({"/usr/bin/convert", path, "-depth", "8", "rgba:-"}, "/");
    // An 8 x 8 image must give exactly 256 bytes.
    if (run.exitCode != 0 ||
        run.out.size() != static_cast<size_t>(image.width) * image.height * 4)
        return false;
    image.rgba.assign(run.out.begin(), run.out.end());
    return true;
}

std::string IdentifySize(const std::string &path) {
    RunResult run = Run({"/usr/bin/identify", "-format", "%w,%h", path}, "/");
    return run.exitCode == 0 ? run.out : std::string();
}

bool PassesPngcheck(const std::string &path) {
    return Run({"pngcheck", "-q", path}, "/").exitCode == 0;
}

void WritePng(const std::string &path, int width, int height, const std::vector<uint32_t> &rgba) {
    png_image image;
    // libpng requires the unused fields, its opaque pointer among them, to be zero.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.format = PNG_FORMAT_RGBA;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // A row stride of 0 means rows without gaps, so rgba must hold width * height pixels. Bytes
    // are taken in memory order: on a little-endian machine 0xFF0000FF is opaque red.
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
    png_image_free(&image);
}

std::vector<std::string> ListDir(const std::string &path) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error argument, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string VersionOf(const std::string &path, const std::vector<Version> &versions) {
    if (!test_support::Exists(path))
        return "missing";
    const std::string bytes = test_support::ReadFile(path);
    for (const Version &version : versions) {
        if (version.bytes == bytes)
            return version.name;
    }
    return "something else";
}

std::string TempDir::AddTexture(const std::string &texture, const std::string &name) {
    std::string target = *this / name;
    test_support::WriteFile(target, test_support::ReadFile(std::string(TEXTURES_DIR) + "/" + texture));
    return target;
}

}  // namespace clitest
