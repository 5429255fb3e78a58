// libzelupg needs only the run-time libraries: libzellib's calls and the
// XML wrapper names are bound in the program that loads it.
#include "archives.h"

#include "zelsys/runner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs argv and splits its standard output into lines. A failing program is reported with EXPECT,
// because ASSERT cannot be used in a function that returns a value; the lines it did print are
// still returned.
std::vector<std::string> outputLines(const std::vector<std::string> &argv)
{
    std::string out;
    EXPECT_EQ(zel::RunProgram(argv, &out), 0) << argv[0];
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Demangled names of the dynamic symbols, defined or undefined.
std::vector<std::string> dynamicSymbols(bool undefined)
{
    // nm reads the dynamic symbol table with -D and prints C++ names in source form with -C, so
    // the tests can compare readable names.
    std::vector<std::string> names;
    for (const auto &line : outputLines({"nm", "-D", "-C", undefined ? "--undefined-only" : "--defined-only",
                                         ZELUPG_LIBRARY})) {
        // "<address or blanks> <type> <name>"
        if (line.empty())
            continue;
        // An undefined symbol has blanks in place of an address, so its type is the first
        // character that is not blank. A defined one starts with the address, and its type follows
        // the first blank.
        size_t type = line[0] == ' ' ? line.find_first_not_of(' ') : line.find(' ') + 1;
        if (type == std::string::npos || type + 2 > line.size())
            continue;
        // Skips the type letter and the blank after it: "U xml_free" gives "xml_free".
        names.push_back(line.substr(type + 2));
    }
    return names;
}

// Comparing prefixes lets a caller stop at the opening bracket and leave out the parameter types.
bool hasPrefix(const std::vector<std::string> &names, const std::string &prefix)
{
    for (const auto &n : names)
        if (n.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// The C and C++ run-times, and the sanitizer run-times of those builds.
bool runtimeLibrary(const std::string &lib)
{
    static const char *const kRuntime[] = {"libc.so",   "libm.so",    "libstdc++.so", "libgcc_s.so",
                                           "libasan.so", "libubsan.so", "libtsan.so",   "ld-linux-x86-64.so"};
    for (const char *r : kRuntime) {
        const std::string prefix = r;
        // The name must end after the prefix or go on with a dot, so "libc.so.6" matches "libc.so"
        // but "libc.so2" would not.
        if (lib.compare(0, prefix.size(), prefix) == 0 && (lib.size() == prefix.size() || lib[prefix.size()] == '.'))
            return true;
    }
    return false;
}

TEST(ZelupgLinking, NeedsOnlyTheRunTimeLibraries)
{
    std::vector<std::string> libs;
    for (const auto &line : outputLines({"readelf", "-d", ZELUPG_LIBRARY})) {
        // " 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]"
        size_t open = line.find("[");
        // Other entries of the dynamic section, such as the library's own name, can have brackets
        // too, so the tag is checked as well.
        if (line.find("(NEEDED)") == std::string::npos || open == std::string::npos)
            continue;
        libs.push_back(line.substr(open + 1, line.find("]", open) - open - 1));
    }
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(libs.empty());
    for (const auto &lib : libs)
        EXPECT_TRUE(runtimeLibrary(lib)) << "needs " << lib;
}

TEST(ZelupgLinking, TakesItsCallsFromTheLoadingProgram)
{
    const std::vector<std::string> undefined = dynamicSymbols(true);
    const std::vector<std::string> defined = dynamicSymbols(false);
    static const char *const kTaken[] = {
        "xml_parse_string",
        "xml_get_child",
        "xml_get_attr",
        "xml_free",
        "Process::SpawnProcess(",
        "NetworkUtils::GetIpAddressString(",
        "NetworkUtils::GetMacAddressString(",
        "NetworkUtils::GetDefaultGatewayString(",
        "zel::RootPath(",
        "LogClient::Instance()",
        "LogLocation", // [abi:cxx11](...)
        "SysLogMsg::~SysLogMsg()",
    };
    // Both lists are checked, because a name that is merely absent from the defined ones might not
    // be used at all.
    for (const char *name : kTaken) {
        EXPECT_TRUE(hasPrefix(undefined, name)) << name << " is not taken from the program";
        EXPECT_FALSE(hasPrefix(defined, name)) << name << " is defined in the library";
    }
    // The library's own names must show up as defined, which also proves that the list searched
    // above was not empty.
    for (const char *own : {"UpgradePackage::isValid()", "DmpHelper::retrieveDeviceConfiguration("})
        EXPECT_TRUE(hasPrefix(defined, own)) << own;
}

TEST(ZelupgLinking, AProgramWithZellibAndTheXmlNamesValidatesAPackage)
{
    upgtest::ArchiveDir archives;
    std::string out;
    EXPECT_EQ(zel::RunProgram({ZELUPG_PROBE, archives.Zip("pkg.zip", upgtest::Manifest("01-4-0-042"))}, &out), 0);
    // The probe prints the parsed numbers, so the leading zeros of "01-4-0-042" are gone.
    EXPECT_EQ(out, "1-4-0-42\n");
    // unzip finds no "manifest.xml" in this archive, so isValid fails and the probe exits with a
    // status other than 0.
    EXPECT_NE(zel::RunProgram({ZELUPG_PROBE, archives.Zip("other.zip", "<x/>", "other.xml")}, &out), 0);
}

} // namespace
