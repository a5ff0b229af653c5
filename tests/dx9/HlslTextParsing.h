#pragma once

// Readers of the declarations in generated HLSL texts, written by hand: GCC's <regex> warns
// inside its own headers in the sanitizer build.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct HlslConstantDeclaration {
    std::string type, name;
    int reg = -1;
};

// One line "floatN name : register(cN);" and nothing else; false for any other line.
inline bool ParseHlslConstantDeclaration(const std::string &line, HlslConstantDeclaration &out) {
    char type[16], name[64], end[2];
    int reg = -1, used = 0;
    if (std::sscanf(line.c_str(), "%15s %63s : register(c%d%1[)]%n", type, name, &reg, end, &used) != 4)
        return false;
    if (std::strncmp(type, "float", 5) != 0 || line.compare(size_t(used), std::string::npos, ";") != 0)
        return false;
    out = {type, name, reg};
    return true;
}

inline std::vector<HlslConstantDeclaration> HlslConstantDeclarations(const std::string &text) {
    std::vector<HlslConstantDeclaration> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        HlslConstantDeclaration declaration;
        if (ParseHlslConstantDeclaration(text.substr(start, end - start), declaration))
            out.push_back(declaration);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// A structure member line "  floatN name : SEMANTIC;": type, name and semantic.
inline bool ParseHlslMember(const std::string &line, std::string &type, std::string &name, std::string &semantic) {
    char t[16], n[64], s[32];
    int used = 0;
    if (std::sscanf(line.c_str(), " %15s %63[A-Za-z0-9_] : %31[A-Za-z0-9_];%n", t, n, s, &used) != 3 || used == 0)
        return false;
    if (std::strncmp(t, "float", 5) != 0)
        return false;
    type = t;
    name = n;
    semantic = s;
    return true;
}
