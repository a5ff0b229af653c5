#pragma once

// System-module tables checked row by row against a table text under tests/data/, as
// oracles/system_tables.py lists it: number, NID, name, masks, flags and whether a wrapper exists.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "Core/HLE/HLE.h"
#include "Core/HLE/HLETables.h"
#include "tests/support/TestSupport.h"

namespace hle_test {

// Registers every module, then checks each listed row and that every listed table has exactly
// the listed rows. The table text is named relative to tests/data/. Returns the rows seen per
// table. The rows of "FakeSysCalls" carry no masks.
inline std::map<std::string, int> ExpectTablesMatchListing(const std::string &tableText) {
    const std::string here = __FILE__;
    const std::string tests = here.substr(0, here.rfind("/core/"));
    int status = -1;
    const std::string listing =
        test_support::RunShell("python3 " + test_support::ShellQuote(tests + "/core/oracles/system_tables.py") + " " +
                                   test_support::ShellQuote(tests + "/data/" + tableText),
                               &status);
    EXPECT_EQ(status, 0) << "python3 must be installed: " << listing;

    RegisterAllModules();
    std::istringstream lines(listing);
    std::string module, nid, name, ret, args, wrapper;
    int number = 0;
    uint32_t flags = 0;
    std::map<std::string, int> rowsSeen;
    while (lines >> module >> number >> nid >> name >> ret >> args >> flags >> wrapper) {
        SCOPED_TRACE(module + " " + name);
        rowsSeen[module]++;
        const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(module.c_str()));
        if (!record) {
            ADD_FAILURE() << "no table " << module;
            continue;
        }
        if (number >= record->numFunctions) {
            ADD_FAILURE() << "row " << number << " missing";
            continue;
        }
        const HLETableEntry &row = record->funcTable[number];
        EXPECT_EQ(row.nid, static_cast<uint32_t>(std::stoul(nid, nullptr, 16)));
        EXPECT_STREQ(row.name, name.c_str());
        if (module == "FakeSysCalls") {
            EXPECT_EQ(row.retmask, 0);
            EXPECT_EQ(row.argmask, nullptr);
        } else {
            EXPECT_EQ(row.retmask, ret[0]);
            EXPECT_STREQ(row.argmask, args == "-" ? "" : args.c_str());
        }
        EXPECT_EQ(row.flags, flags);
        EXPECT_EQ(row.func == nullptr, wrapper == "none");
    }
    for (const auto &[table, rows] : rowsSeen) {
        const ModuleTableRecord *record = GetModuleRecord(FindModuleIndex(table.c_str()));
        if (record) {
            EXPECT_EQ(record->numFunctions, rows) << table;
        }
    }
    return rowsSeen;
}

}  // namespace hle_test
