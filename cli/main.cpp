#include <string>
#include <vector>

#include "cli/Upscaler.h"
#include "common/Utf8.h"

// Linux hands the arguments over as UTF-8 bytes; the tool takes UTF-16 texts.
int main(int argc, char **argv) {
    std::vector<std::u16string> texts;
    texts.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        texts.push_back(Utf8ToWide(argv[i]));
    std::vector<const char16_t *> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::u16string &text : texts)
        pointers.push_back(text.c_str());
    pointers.push_back(nullptr);
    return CliMain(argc, pointers.data());
}
