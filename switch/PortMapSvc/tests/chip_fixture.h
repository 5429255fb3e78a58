// A switch chip played by the simulator at MDIO address 17 and a driver
// object on it; the driver's log lines are captured with every level on.
#ifndef SWITCHCHIP_TESTS_CHIP_FIXTURE_H
#define SWITCHCHIP_TESTS_CHIP_FIXTURE_H

#include "log_capture.h"
#include "switchchip/MarvellSwitch.h"
#include "switchchip_sim/MdioSim.h"
#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs f with standard output captured and returns what it printed (checks
// belong after it: a failure message goes to standard output too).
template <class F> std::string CaptureStdout(F f)
{
    StdoutCapture out;
    f();
    return out.text();
}

// Cost of one indirect register access in MDIO cycles: SMI wait, (data,)
// command, SMI wait, (data).
constexpr uint64_t kRegAccessCycles = 4;

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedMask_ = LogClient::Instance()->Level();
        LogClient::Instance()->Level(0xFFFFFFFF);
    }
    void TearDown() override { LogClient::Instance()->Level(savedMask_); }

    // The captured lines without their "<LVL name> " prefix.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto &t : log.texts()) {
            size_t p = t.find("> ");
            out.push_back(p == std::string::npos ? t : t.substr(p + 2));
        }
        return out;
    }
    bool logged(const std::string &line) const
    {
        for (const auto &t : texts())
            if (t == line)
                return true;
        return false;
    }
    // The internal accesses to one device and register.
    std::vector<zeltest::MdioSim::Access> accessesTo(int device, int reg) const
    {
        std::vector<zeltest::MdioSim::Access> out;
        for (const auto &a : sim.Accesses())
            if (a.device == device && a.reg == reg)
                out.push_back(a);
        return out;
    }
    std::vector<uint16_t> writesTo(int device, int reg) const
    {
        std::vector<uint16_t> out;
        for (const auto &a : accessesTo(device, reg))
            if (a.write)
                out.push_back(a.value);
        return out;
    }

    zeltest::MdioSim sim;
    MarvellSwitch chip{zeltest::MdioSim::kChipAddress};
    SyslogCapture log;

private:
    uint32_t savedMask_ = 0;
};

#endif
