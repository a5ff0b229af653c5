#pragma once

#include <deque>
#include <istream>
#include <string>
#include <vector>

// Parts of one stored line. False when the line has no key; the outs are then untouched.
// value and comment may be null. The comment keeps the blanks before its '#'.
bool IniParseLine(const std::string &line, std::string *key, std::string *value, std::string *comment);

// One [section] with its raw lines, so that a writer can reproduce comments and layout.
class IniSection {
public:
    IniSection() = default;
    IniSection(const std::string &name, const std::string &comment) : name_(name), comment_(comment) {}
    IniSection(IniSection &&) = default;
    IniSection &operator=(IniSection &&) = default;

    const std::string &Name() const { return name_; }
    // Rest of the header line after the ']' (a CRLF file's '\r' stays in it).
    const std::string &Comment() const { return comment_; }
    const std::vector<std::string> &Lines() const { return lines_; }
    void AddLine(const std::string &line) { lines_.push_back(line); }

    // First line whose key equals `key` ignoring ASCII case, or null. The outs receive the
    // parts of every keyed line examined, so after a miss they hold the last one's.
    std::string *FindLine(const char *key, std::string *value, std::string *comment);
    const std::string *FindLine(const char *key, std::string *value, std::string *comment) const;

    // True and the value when the key is present; otherwise false, and *value becomes
    // defaultValue when one is given.
    bool Get(const char *key, std::string *value, const char *defaultValue) const;

private:
    std::vector<std::string> lines_;
    std::string name_;
    std::string comment_;
};

class IniDocument {
public:
    // Reads the whole file through the virtual file layer and appends its sections. False
    // (document unchanged) when the file cannot be read.
    bool Load(const char *path);
    bool Load(const std::string &path) { return Load(path.c_str()); }
    // Appends the sections and lines of the stream. Always true.
    bool Parse(std::istream &in);

    // First section whose name equals `name` ignoring ASCII case, or null.
    IniSection *FindSection(const char *name);
    const IniSection *FindSection(const char *name) const;
    // Never null; stays valid while the document lives, also when sections are added later.
    IniSection *GetOrCreateSection(const char *name);

    // False (keys untouched) when the section is missing; otherwise the keys of its lines in
    // order, duplicates kept.
    bool GetSectionKeys(const char *sectionName, std::vector<std::string> &keys) const;

    const std::deque<IniSection> &Sections() const { return sections_; }

private:
    // A deque keeps sections in place as it grows: callers hold on to several at once.
    std::deque<IniSection> sections_;
};
