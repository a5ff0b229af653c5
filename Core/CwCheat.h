#pragma once

// The cheat engine: CWCheat memory codes from the game's file under the memory stick's cheat
// folder, run in one pass over the token list at every "CheatEvent".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CheatEngine {
public:
    // Reads the file's cheat lines; names are appended, the tokens replaced. An unreadable file
    // gives no codes. Whether codes under the last cheat line are collected carries over.
    void ParseCheats(const std::string &path);
    // One pass over every code, from the first token.
    void Run();
    // The next two tokens as words (A, B); none when fewer than two are left.
    std::optional<std::pair<uint32_t, uint32_t>> GetNextCode();
    // Skips up to n codes; a code whose first word is 0 ends the skip.
    void SkipCodes(uint32_t n);

    bool HasCodes() const { return !tokens_.empty(); }
    const std::vector<std::string> &Names() const { return names_; }

private:
    void RunCode(uint32_t a, uint32_t b);
    void RunPointerCode(uint32_t address, uint32_t value);
    void RunCondition(uint32_t a, uint32_t b);
    void RunMultiSkip(uint32_t a, uint32_t b);

    bool codeEnabled_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> lines_;
    std::vector<std::string> tokens_;
    uint64_t position_ = 0;
};

// True while cheats run; reports from such a configuration are worthless.
bool CheatEngineActive();
// (Re)creates the engine from the running game's cheat file, creating the file when missing.
void CheatInit();
// The engine while cheats are on, else null.
CheatEngine *CurrentCheatEngine();
// The file the engine reads; empty while none is in use.
const std::string &CurrentCheatFilePath();

void __CheatStartup();
void __CheatTeardown();
