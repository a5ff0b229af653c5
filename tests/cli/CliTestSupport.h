#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace clitest {

struct RunResult {
    int exitCode = -1;  // 128 + signal number when the program was killed
    std::string out;
    std::string err;
};

struct RunLimits {
    // Largest file the program may write (RLIMIT_FSIZE, SIGXFSZ ignored); 0 for none.
    uint64_t maxFileSize = 0;
    // Largest address space (RLIMIT_AS); 0 for none.
    uint64_t maxAddressSpace = 0;
};

// Runs argv[0] (searched in PATH) in cwd with standard input from /dev/null.
RunResult Run(const std::vector<std::string> &argv, const std::string &cwd,
              const RunLimits &limits = {});

// Starts every program before waiting for the first, so that they run at the same time.
std::vector<RunResult> RunTogether(const std::vector<std::vector<std::string>> &argvs,
                                   const std::string &cwd);

// The tool itself, named by its full path as argv[0].
std::string UpscaleBinary();
RunResult RunUpscale(const std::vector<std::string> &args, const std::string &cwd,
                     const RunLimits &limits = {});

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4 bytes, rows without gaps
};
// Decoded by ImageMagick, not by the code under test. False when it cannot decode the file.
bool DecodeWithImageMagick(const std::string &path, Image &image);
// "W,H" as ImageMagick's identify prints it, empty when it fails.
std::string IdentifySize(const std::string &path);
bool PassesPngcheck(const std::string &path);
// Encoded by libpng's simplified API.
void WritePng(const std::string &path, int width, int height, const std::vector<uint32_t> &rgba);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string &path);

struct Version {
    std::string name;
    std::string bytes;
};
// The name of the first version whose bytes the file holds; "missing" when there is no file,
// "something else" when it holds none of them.
std::string VersionOf(const std::string &path, const std::vector<Version> &versions);

class TempDir : public test_support::TempDir {
public:
    // Copies TEXTURES_DIR/texture to name inside the directory and returns the full path.
    std::string AddTexture(const std::string &texture, const std::string &name);
};

}  // namespace clitest
