#pragma once

// Finding rows of the function replacement table by name.

#include <gtest/gtest.h>

#include <cstring>

#include "Core/HLE/ReplaceTables.h"

namespace guest_test {

// The index of the replacement row with that name; -1, with a test failure, when there is none.
inline int ReplacementRowOf(const char *name) {
    for (int i = 0; i < GetReplacementFuncCount(); ++i) {
        if (strcmp(GetReplacementEntry(i)->name, name) == 0)
            return i;
    }
    ADD_FAILURE() << "no row " << name;
    return -1;
}

}  // namespace guest_test
