// Runs the camera tools as programs in a temporary root, among fakeproc
// receivers, and collects what each receiver got from one run.
#ifndef CAMTOOLS_TOOL_HARNESS_H
#define CAMTOOLS_TOOL_HARNESS_H

#include "fakeproc/fakeproc.h"
#include "zeltest/stubs.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace camtools_test {

// One message as a receiver saw it: process, id and payload in hex ("-"
// for none).
struct Msg {
    std::string proc;
    int id;
    std::string hex;
    bool operator==(const Msg &o) const { return proc == o.proc && id == o.id && hex == o.hex; }
};
std::ostream &operator<<(std::ostream &os, const Msg &m);

// Payload helpers: a little-endian 32-bit integer, a text with its NUL,
// raw bytes.
std::string I(int32_t v);
std::string T(const std::string &text);
std::string H(const std::vector<uint8_t> &bytes);

// A command line and what it must do: its exact standard output, or (with
// usage set) an output that starts with out and holds the usage, and the
// messages in the order sent.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    bool usage;
    std::vector<Msg> msgs;
};

class ToolTest : public ::testing::Test {
protected:
    // Starts the receivers (fakeproc under each name).
    void StartReceivers(const std::vector<std::string> &names);
    // Runs tool with args to its end; returns its standard output.
    std::string Run(const std::string &tool, const std::vector<std::string> &args);
    // The messages the receivers got since the last call, receiver by
    // receiver in the order of StartReceivers (each receiver's in order).
    std::vector<Msg> Sent();
    // Runs each case and checks output and messages.
    void Check(const std::string &tool, const std::vector<Case> &cases);
    // The camcore journal lines of tool (without the process name) since
    // the last call.
    std::vector<std::string> Journal(const std::string &tool);

    static std::string ToolPath(const std::string &tool);

    zeltest::TempRoot root;
    zeltest::StubDir stubs;

private:
    std::vector<std::string> order_;
    std::map<std::string, std::unique_ptr<zeltest::FakeProc>> procs_;
    std::map<std::string, size_t> seen_;
    size_t journalSeen_ = 0;
};

} // namespace camtools_test

#endif
