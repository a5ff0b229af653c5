#pragma once

#include <string>
#include <string_view>

// Builds an application/x-www-form-urlencoded body: key=value pairs joined by "&".
class FormEncoder {
public:
    FormEncoder();

    // Appends one pair, "&" before every pair but the first.
    virtual void Add(std::string_view key, std::string_view value);
    // Nothing is left to do when the last pair is added.
    virtual void Finish();
    virtual const char *MimeType() const;
    virtual ~FormEncoder();

    void AddText(const char *key, const char *value);
    // The value is formatted into 64 bytes (at most 63 characters) and added.
    void AddFormattedInt(const char *key, const char *format, int value);
    void AddFormattedFloat(const char *key, const char *format, double value);

    // Keeps ASCII letters, digits and "-_.~"; every other byte becomes "%XX" (upper-case).
    void AppendEscaped(std::string_view text);

    const std::string &Body() const { return body_; }
    int PairCount() const { return pairCount_; }

private:
    std::string body_;
    int pairCount_ = 0;
};
