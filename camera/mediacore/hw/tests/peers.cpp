/*
 * Runs three fake peer processes and turns what each receives into short text lines that a test
 * can compare. Set-up starts the peers before registering their subscriptions, and tear-down
 * clears the subscriptions before stopping the peers. Take sends a ping behind the daemon's
 * messages and reads the peer's history up to it, while seen_ remembers for each peer where the
 * next call starts.
 */
#include "peers.h"

namespace hwtest {

void PeerTest::SetUp()
{
    HwTest::SetUp();
    panel_ = std::make_unique<zeltest::FakeProc>("panelctl");
    card_ = std::make_unique<zeltest::FakeProc>("cardkeeper");
    life_ = std::make_unique<zeltest::FakeProc>("lifecycled");
    // the daemon's subscriptions, in its order
    static const struct {
        uint8_t id;
        const char *process;
    } subs[] = {
        {MSG_SENSOR_DISCONNECTED, "panelctl"},   {MSG_SENSOR_CONNECTING, "panelctl"},
        {MSG_SENSOR_CONNECTED, "panelctl"},      {MSG_SENSOR_DISCONNECTED, "cardkeeper"},
        {MSG_SENSOR_CONNECTING, "cardkeeper"},   {MSG_SENSOR_CONNECTED, "cardkeeper"},
        {MSG_REC_PRESSED, "lifecycled"},         {MSG_SENSOR_DISCONNECTED, "lifecycled"},
        {MSG_SENSOR_CONNECTED, "lifecycled"},
    };
    for (const auto &sub : subs)
        ASSERT_EQ(0, add_subscriber(sub.id, sub.process));
}

void PeerTest::TearDown()
{
    cleanSubscriptionList();
    panel_.reset();
    card_.reset();
    life_.reset();
    HwTest::TearDown();
}

Received PeerTest::Take(zeltest::FakeProc &p)
{
    size_t &seen = seen_[&p == panel_.get() ? 0 : &p == card_.get() ? 1 : 2];
    EXPECT_EQ(0, send_int_msg(p.name().c_str(), MSG_PING, 0));
    Received out;
    size_t i = seen;
    for (;;) {
        auto all = p.Received();
        for (; i < all.size(); ++i) {
            const auto &m = all[i];
            if (m.id == MSG_PING) {
                seen = i + 1;
                return out;
            }
            std::string text = camMsgName(static_cast<unsigned>(m.id));
            if (m.payload.size() == 4) {
                // The bytes are little-endian: 23 00 00 00 gives 35. The top byte is made unsigned
                // before the shift, which could otherwise reach an int's sign bit.
                int32_t v = static_cast<int32_t>(m.payload[0] | m.payload[1] << 8 | m.payload[2] << 16 |
                                                 static_cast<uint32_t>(m.payload[3]) << 24);
                text += " " + std::to_string(v);
            } else if (!m.payload.empty()) {
                text += " (" + std::to_string(m.payload.size()) + " bytes)";
            }
            out.push_back(text);
        }
        // After a timeout seen is left unmoved, so the next call returns these messages again.
        if (!p.WaitReceived(all.size() + 1)) {
            ADD_FAILURE() << "no ping back from " << p.name();
            return out;
        }
    }
}

} // namespace hwtest
