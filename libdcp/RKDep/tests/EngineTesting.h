// A typed engine of set P connected to the scripted ECP hub of the library's
// tests on 127.0.0.1:60010 (isolated tests only), and the checks the set
// tests run through it.
#ifndef DCP_TESTS_ENGINETESTING_H
#define DCP_TESTS_ENGINETESTING_H

#include "ElementTesting.h"
#include "ecp_hub_peer.h"

#include "dcp/NameTables.h"
#include "dcp/ProtocolEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace dcp {
namespace testing {

constexpr u16 kHubPort = 60010;
constexpr int kWaitMs = 30000;

// One send and the status it must give.
struct SendCase {
    u16 id;
    DataElementFactory_t element; // null: a send without element
    Status expected;
};

template <typename P>
class EngineFixture : public ::testing::Test {
protected:
    using MsgId = typename P::MsgId;

    // Starts the engine at version and lets it subscribe.
    void Start(ProtocolVersion version)
    {
        engine_ = std::make_unique<ProtocolEngine<P>>(version, "127.0.0.1", kHubPort);
        client_ = hub_.Accept(kWaitMs);
        ASSERT_NE(client_, nullptr) << "engine did not connect";
        EcpHeader subscribe;
        ByteVector bytes;
        ASSERT_TRUE(client_->Read(subscribe, bytes, kWaitMs)) << "no subscription";
        EXPECT_EQ(subscribe.messageId, static_cast<u16>(EcpMessageId::Subscribe));
        EXPECT_EQ(subscribe.messageType, static_cast<u16>(MessageType::Admin));
        EXPECT_EQ(subscribe.protocolId, static_cast<u8>(P::kProtocolId));
        EXPECT_EQ(subscribe.protocolVersion, static_cast<u8>(version));
    }

    // The executive takes the engine online by SetVersion (with version)
    // or by TakeOnline (version ignored).
    void GoOnline(EcpMessageId how, ProtocolVersion version = ProtocolVersion::v1)
    {
        ASSERT_TRUE(client_->Send(dcptest::MakeAdmin(how, static_cast<u8>(P::kProtocolId), static_cast<u8>(version))));
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!engine_->IsOnline() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(engine_->IsOnline());
    }

    Status Send(const SendCase &c)
    {
        auto id = static_cast<MsgId>(c.id);
        if (c.element == nullptr)
            return engine_->Send(id, 0);
        return engine_->Send(id, c.element(), 0);
    }

    // Every case gives its status; the hub then receives exactly the
    // accepted ones, in order, with the set's protocol, the version and
    // the element's encoding.
    void ExpectSends(const std::vector<SendCase> &cases, ProtocolVersion version)
    {
        std::vector<const SendCase *> accepted;
        for (const SendCase &c : cases) {
            EXPECT_EQ(Send(c), c.expected) << "id " << c.id << ": " << GetCharString(c.expected);
            if (c.expected == Status::Success)
                accepted.push_back(&c);
        }
        for (const SendCase *c : accepted) {
            EcpHeader h;
            ByteVector message;
            ASSERT_TRUE(client_->Read(h, message, kWaitMs)) << "id " << c->id << " did not arrive";
            EXPECT_EQ(h.messageId, c->id);
            EXPECT_EQ(h.protocolId, static_cast<u8>(P::kProtocolId));
            EXPECT_EQ(h.protocolVersion, static_cast<u8>(version));
            EXPECT_EQ(h.messageType, static_cast<u16>(MessageType::User));
            ByteVector payload;
            if (c->element != nullptr)
                c->element()->Encode(payload);
            EXPECT_EQ(Hex(ByteVector(message.begin() + kEcpHeaderSize, message.end())), Hex(payload))
                << "id " << c->id;
        }
    }

    // A data message of the set from a peer.
    void SendData(u16 id, ProtocolVersion version, const ByteVector &payload, DeviceType_t srcType, DeviceUID_t srcUid)
    {
        ASSERT_TRUE(client_->Send(dcptest::MakeUser(static_cast<u8>(P::kProtocolId), static_cast<u8>(version), id,
                                                     payload, srcType, srcUid)));
    }

    // The next received message: its id, and its element (empty for none).
    UniqueDataElement_t ExpectReceived(MsgId id, DeviceType_t srcType, DeviceUID_t srcUid)
    {
        ReceiveInfo<MsgId> info{};
        UniqueDataElement_t element;
        EXPECT_EQ(engine_->Receive(info, element, kWaitMs), Status::Success);
        EXPECT_EQ(info.messageId, id);
        EXPECT_EQ(info.srcDeviceType, srcType);
        EXPECT_EQ(info.srcUID, srcUid);
        return element;
    }

    void ExpectNothingMoreReceived()
    {
        ReceiveInfo<MsgId> info{};
        UniqueDataElement_t element;
        EXPECT_EQ(engine_->Receive(info, element, 100), Status::E_Timeout);
        EXPECT_FALSE(engine_->MessageWaiting());
    }

    dcptest::EcpHubPeer hub_{kHubPort};
    std::unique_ptr<dcptest::HubClient> client_;
    std::unique_ptr<ProtocolEngine<P>> engine_;
};

} // namespace testing
} // namespace dcp

#endif
