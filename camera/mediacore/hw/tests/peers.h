// Camera peers for the isolated mediahw tests: fakeproc processes under the
// names the daemon sends to, with the daemon's subscriptions registered.
#ifndef MEDIAHW_TESTS_PEERS_H
#define MEDIAHW_TESTS_PEERS_H

#include "hw_fixture.h"

#include "fakeproc/fakeproc.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hwtest {

// A received message as "<name> <int value>" (value only for 4-byte
// payloads), e.g. "MSG_ERROR 302", "MSG_REC_PRESSED".
using Received = std::vector<std::string>;

class PeerTest : public HwTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Everything the peer received since the last call, in order: a ping is
    // sent behind it and waited for, so nothing still in flight is missed.
    Received Take(zeltest::FakeProc &p);

    std::unique_ptr<zeltest::FakeProc> panel_, card_, life_;
    size_t seen_[3] = {0, 0, 0};
};

} // namespace hwtest

#endif
