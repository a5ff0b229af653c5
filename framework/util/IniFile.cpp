/*
 * Splits INI text into sections of raw lines and takes those lines apart on each query. Loading
 * hands the whole file to the stream parser, which starts a section at each [header] and stores
 * the lines that follow under it. Keys, values and comments are parsed only when a lookup asks for
 * them, so a line changed in place counts from the next lookup on. Lookups scan in stored order
 * and ignore ASCII case, so the first section or key of a name hides later ones.
 */
#include "framework/util/IniFile.h"

#include <cstdint>
#include <sstream>

#include "framework/file/vfs.h"
#include "framework/util/StringUtil.h"

namespace {

// Longest line kept; a longer one is dropped whole and reading goes on after it.
constexpr size_t kMaxLineBytes = 32767;

// b's NUL is tested before anything else, so b is not read past its end: "Key" against "ke" fails
// there at i = 2. "ke" against "KEY" leaves the loop and fails on the final test instead. Bytes
// above 127 must match exactly.
bool EqualsIgnoreAsciiCase(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (cb == 0) {
            return false;
        }
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb) {
            return false;
        }
    }
    return b[i] == 0;
}

// The shortest keyed line is "a=", two bytes. Only a ';' in the first column marks a comment line.
bool MayHaveKey(const std::string &line) {
    return line.size() >= 2 && line[0] != ';';
}

// Key up to the first '=' not hidden behind an unescaped '#'; "\#" stands for '#'. On success
// pos is just past the '=' (or at the end of a line whose key ends right after "\#").
bool ParseLineKey(const std::string &line, size_t &pos, std::string *key) {
    std::string text;
    while (pos < line.size()) {
        size_t next = line.find_first_of("=#", pos);
        // A line that starts with '=' or '#' has no key; refusing it here also keeps next - 1
        // below in range.
        if (next == std::string::npos || next == 0) {
            return false;
        }
        if (line[next] == '#') {
            if (line[next - 1] != '\\') {
                return false;
            }
            // For "a\#b = 1" this round adds "a#" and sets pos to 3; the next one adds "b " and
            // leaves pos at 6, so the trimmed key is "a#b".
            text += line.substr(pos, next - pos - 1);
            text += '#';
            pos = next + 1;
        } else {
            text += line.substr(pos, next - pos);
            pos = next + 1;
            break;
        }
    }
    *key = TrimWhitespace(text);
    return true;
}

}  // namespace

bool IniParseLine(const std::string &line, std::string *key, std::string *value, std::string *comment) {
    if (!MayHaveKey(line)) {
        return false;
    }
    size_t pos = 0;
    std::string parsedKey;
    if (!ParseLineKey(line, pos, &parsedKey)) {
        return false;
    }

    // After "a =", the rest " x\#1 # note" collects " x#1 " and stops at the second '#': the value
    // is "x#1" and the comment " # note".
    std::string text;
    size_t commentStart = std::string::npos;
    while (pos < line.size()) {
        size_t next = line.find('#', pos);
        if (next == std::string::npos) {
            text += line.substr(pos);
            break;
        }
        // The key's '=' lies before pos, so next is at least 1. When next equals pos, the byte
        // before it is that '=' or an earlier '#', never a backslash, so next - pos - 1 cannot
        // wrap.
        if (line[next - 1] == '\\') {
            text += line.substr(pos, next - pos - 1);
            text += '#';
            pos = next + 1;
        } else {
            text += line.substr(pos, next - pos);
            commentStart = next;
            break;
        }
    }

    if (key) {
        *key = parsedKey;
    }
    // Trimming comes first so that the quotes stand at the ends; blanks inside them survive.
    if (value) {
        *value = UnquoteString(TrimWhitespace(text));
    }
    if (comment) {
        if (commentStart == std::string::npos) {
            comment->clear();
        } else {
            // Stops at the key's '=' at the latest, since that byte is above 32.
            while (commentStart > 0 && static_cast<unsigned char>(line[commentStart - 1]) <= 32) {
                --commentStart;
            }
            *comment = line.substr(commentStart);
        }
    }
    return true;
}

std::string *IniSection::FindLine(const char *key, std::string *value, std::string *comment) {
    std::string lineKey;
    for (std::string &line : lines_) {
        if (IniParseLine(line, &lineKey, value, comment) && EqualsIgnoreAsciiCase(lineKey, key)) {
            return &line;
        }
    }
    return nullptr;
}

const std::string *IniSection::FindLine(const char *key, std::string *value, std::string *comment) const {
    return const_cast<IniSection *>(this)->FindLine(key, value, comment);
}

bool IniSection::Get(const char *key, std::string *value, const char *defaultValue) const {
    if (FindLine(key, value, nullptr)) {
        return true;
    }
    if (defaultValue) {
        *value = defaultValue;
    }
    return false;
}

bool IniDocument::Load(const char *path) {
    uint64_t size = 0;
    uint8_t *data = ReadVirtualFile(path, &size);
    if (!data) {
        return false;
    }
    // The text is copied before the buffer, which is ours to release, goes away.
    std::string contents(reinterpret_cast<const char *>(data), static_cast<size_t>(size));
    delete[] data;
    std::istringstream in(std::move(contents));
    return Parse(in);
}

bool IniDocument::Parse(std::istream &in) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxLineBytes) {
            continue;
        }
        // Tested on every line, before the '[' test, which a leading UTF-8 byte order mark would
        // otherwise defeat.
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        if (line.empty()) {
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.find(']');
            // "[Dialog] # x" gives the name "Dialog" and the comment " # x". Without a ']' the
            // line is dropped, and the lines after it still go to the previous section.
            if (close != std::string::npos) {
                sections_.emplace_back(line.substr(1, close - 1), line.substr(close + 1));
            }
            continue;
        }
        // Lines ahead of the first header belong to no section and are dropped.
        if (!sections_.empty()) {
            sections_.back().AddLine(line);
        }
    }
    return true;
}

IniSection *IniDocument::FindSection(const char *name) {
    for (IniSection &section : sections_) {
        if (EqualsIgnoreAsciiCase(section.Name(), name)) {
            return &section;
        }
    }
    return nullptr;
}

const IniSection *IniDocument::FindSection(const char *name) const {
    return const_cast<IniDocument *>(this)->FindSection(name);
}

IniSection *IniDocument::GetOrCreateSection(const char *name) {
    if (IniSection *section = FindSection(name)) {
        return section;
    }
    sections_.emplace_back(name, std::string());
    return &sections_.back();
}

bool IniDocument::GetSectionKeys(const char *sectionName, std::vector<std::string> &keys) const {
    const IniSection *section = FindSection(sectionName);
    if (!section) {
        return false;
    }
    keys.clear();
    for (const std::string &line : section->Lines()) {
        if (!MayHaveKey(line)) {
            continue;
        }
        size_t pos = 0;
        std::string key;
        // A line such as " = 1" parses but its key is blank after trimming, so it is not listed.
        if (ParseLineKey(line, pos, &key) && !key.empty()) {
            keys.push_back(key);
        }
    }
    return true;
}
