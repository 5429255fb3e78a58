// Name tables: texts, misses, stream output and the message-name registry.
#include "dcp/NameTables.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace dcp {
namespace {

// One lookup and its result, made while the table of cases is built; the loop in the test only
// compares.
struct NameCase {
    // A std::string, so that EXPECT_EQ compares characters and not addresses. It cannot be built
    // from a null pointer, so a lookup that misses has to return an empty text.
    std::string text;     // what the lookup gives
    const char *expected; // "" for a value without a row
};

TEST(NameTablesTest, TextsOfValuesAndMisses)
{
    // A name is the enumeration, "::" and the enumerator as it is spelled in the code. FileContent
    // exists in both RKDepMessageId and TestMessageId, and the prefix shows which table answered.
    // The casts make values that have no row, such as 33 for Status or 0x4003 for DeviceType;
    // these must give "" and not the name of a neighbour.
    const NameCase cases[] = {
        {GetCharString(Status::Success), "Status::Success"},
        {GetCharString(Status::E_FSM_Error), "Status::E_FSM_Error"},
        {GetCharString(Status::E_Unknown), "Status::E_Unknown"},
        {GetCharString(static_cast<Status>(33)), ""},
        {GetCharString(ProtocolId::RKDep), "ProtocolId::RKDep"},
        {GetCharString(ProtocolId::All), "ProtocolId::All"},
        {GetCharString(static_cast<ProtocolId>(3)), ""},
        {GetCharString(ProtocolVersion::Unsupported), "ProtocolVersion::Unsupported"},
        {GetCharString(MessageType::Admin), "MessageType::Admin"},
        {GetCharString(static_cast<MessageType>(7)), ""},
        {GetCharString(DeviceType::KAVROBase), "DeviceType::KAVROBase"},
        {GetCharString(DeviceType::Any), "DeviceType::Any"},
        {GetCharString(static_cast<DeviceType>(0x4003)), ""},
        {GetCharString(EngineEvent::PeerDetected), "EngineEvent::PeerDetected"},
        {GetCharString(ConnectionType::Unknown), "ConnectionType::Unknown"},
        {GetCharString(ConnectionEvent::Activate), "ConnectionEvent::Activate"},
        {GetCharString(ConnectionEvent::Close), "ConnectionEvent::Close"},
        {GetCharString(NegotiationState::Unknown), "NegotiationState::Unknown"},
        {GetCharString(ExecutiveEvent::DeviceAssociation), "ExecutiveEvent::DeviceAssociation"},
        {GetCharString(RecordingState::Recording), "RecordingState::Recording"},
        {GetCharString(IgnitionState::undefined), "IgnitionState::undefined"},
        {GetCharString(RKDepReportStatus::OtherInititated), "RKDepReportStatus::OtherInititated"},
        {GetCharString(RKDepEventContentStatus::Aborted), "RKDepEventContentStatus::Aborted"},
        {GetCharString(ResultStatus::Failure), "ResultStatus::Failure"},
        {GetCharString(RKDepMessageId::FileContent), "RKDepMessageId::FileContent"},
        {GetCharString(RKDepMessageId::Alert), "RKDepMessageId::Alert"},
        {GetCharString(static_cast<RKDepMessageId>(46)), ""},
        {GetCharString(DppUploadState::setupEncryptionPath1), "DppUploadState::setupEncryptionPath1"},
        {GetCharString(DppUploadState::defineZR8Gateway), "DppUploadState::defineZR8Gateway"},
        {GetCharString(static_cast<DppUploadState>(6)), ""},
        {GetCharString(DppIgnitionState::on), "DppIgnitionState::on"},
        {GetCharString(static_cast<DppIgnitionState>(3)), ""},
        {GetCharString(DppUploadState::uploading), "DppUploadState::uploading"},
        {GetCharString(DppShutDownState::now), "DppShutDownState::now"},
        {GetCharString(static_cast<DppShutDownState>(4)), ""},
        {GetCharString(RKBDepTransferStatus::maxTransferStatus), "RKBDepTransferStatus::maxTransferStatus"},
        {GetCharString(static_cast<RKBDepTransferStatus>(7)), ""},
        {GetCharString(RKBDepTransferStatusDetail::maxTransferStatusDetail),
         "RKBDepTransferStatusDetail::maxTransferStatusDetail"},
        {GetCharString(RKBDepKavroStatus::Associated), "RKBDepKavroStatus::Associated"},
        {GetCharString(RKBDepKavroBaseStatus::UploadFailed), "RKBDepKavroBaseStatus::UploadFailed"},
        {GetCharString(static_cast<RKBDepKavroStatus>(9)), ""},
        {GetCharString(static_cast<RKBDepKavroBaseStatus>(4)), ""},
        {GetCharString(DmpMessageId::DeviceConfiguration), "DmpMessageId::DeviceConfiguration"},
        {GetCharString(TestMessageId::FileContent), "TestMessageId::FileContent"},
        {GetCharString(Test02MessageId::DeviceStatus), "Test02MessageId::DeviceStatus"},
    };
    for (const NameCase &c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(NameTablesTest, RepeatedMissesStayEmptyAndTheTextPointerIsStable)
{
    // The same miss three times: a lookup that changed its table on the first miss would show it
    // on the second or third.
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(GetCharString(static_cast<RKDepMessageId>(46)), "");
    // EXPECT_EQ on two const char pointers compares addresses, so both calls must return the same
    // storage and not just equal text. Callers can then keep the pointer.
    const char *first = GetCharString(Status::E_Timeout);
    EXPECT_EQ(first, GetCharString(Status::E_Timeout));
}

TEST(NameTablesTest, StreamOutputWritesTheTextOrNothing)
{
    // The bars make empty output visible. ProtocolVersion 9 and Status -2 have no name and write
    // nothing, so the bar after Negotiated is followed directly by two more and the expected text
    // ends in "|||".
    std::ostringstream os;
    os << ProtocolId::Drp << "|" << Status::E_Timeout << "|" << ProtocolVersion::v2 << "|"
       << DeviceType::iPhone << "|" << ConnectionType::TCP << "|" << NegotiationState::Negotiated << "|"
       << static_cast<ProtocolVersion>(9) << "|" << static_cast<Status>(-2) << "|";
    EXPECT_EQ(os.str(), "ProtocolId::Drp|Status::E_Timeout|ProtocolVersion::v2|DeviceType::iPhone|"
                        "ConnectionType::TCP|NegotiationState::Negotiated|||");
}

// The id is a plain u16, as the mappers take it, so that a row can also hold a number that no
// enumerator has.
struct MapperCase {
    ProtocolId protocol;
    u16 id;
    const char *expected;
};

TEST(NameTablesTest, MessageNamesThroughTheRegistry)
{
    // Several rows sit on the edges of gaps in the numbering. RKBDep has a name for 9, none for
    // 0x0A and 0x0F, and names again for 0x10 and 0x11, so a table indexed without regard to the
    // gap would fail here.
    static const MapperCase cases[] = {
        {ProtocolId::Dcp, 4, "DcpMessageId::DeclaringDiscoverable"},
        {ProtocolId::Dcp, 5, ""},
        {ProtocolId::Ecp, 1, "EcpMessageId::Subscribe"},
        {ProtocolId::Ecp, 8, "EcpMessageId::PeerReset"},
        {ProtocolId::Drp, 1, "DrpMessageId::DeviceStatus"},
        {ProtocolId::Drp, 7, "DrpMessageId::VehicleStatus"},
        {ProtocolId::Dpp, 0, ""},
        {ProtocolId::Dpp, 4, "DppMessageId::ShutDown"},
        {ProtocolId::Dpp, 5, "DppMessageId::ShutDownAck"},
        {ProtocolId::Dmp, 1, "DmpMessageId::SoftwareUpgrade"},
        {ProtocolId::Dmp, 3, ""},
        {ProtocolId::RKDep, 28, "RKDepMessageId::GetEventContent"},
        {ProtocolId::RKDep, 46, ""},
        {ProtocolId::RKBDep, 9, "RKBDepMessageId::AddKavroEx"},
        {ProtocolId::RKBDep, 0x0A, ""},
        {ProtocolId::RKBDep, 0x0F, ""},
        {ProtocolId::RKBDep, 0x10, "RKBDepMessageId::DeleteKavroEx"},
        {ProtocolId::RKBDep, 0x11, "RKBDepMessageId::UpdateKavroEx"},
        {ProtocolId::Test, 8, "TestMessageId::Ping"},
        {ProtocolId::Test, 1, ""},
        {ProtocolId::Test02, 1, "Test02MessageId::SendStatus"},
    };
    for (const MapperCase &c : cases) {
        MsgIdMapperFn mapper = FindMsgIdMapper(static_cast<ProtocolId_t>(c.protocol));
        // Stops the test before a null function pointer is called in the next check.
        ASSERT_NE(mapper, nullptr) << GetCharString(c.protocol);
        EXPECT_EQ(mapper(c.id), c.expected) << GetCharString(c.protocol) << " " << c.id;
        // MessageName finds the mapper by itself and must agree with it. An unnamed id in a
        // protocol that has a mapper gives "", for example Dcp 5, and not "Unknown".
        EXPECT_EQ(MessageName(static_cast<ProtocolId_t>(c.protocol), c.id), c.expected);
    }
    // The template form takes the message set as a type and needs no registry lookup by number; it
    // must give the same names as the rows above.
    EXPECT_EQ(MsgIdMapper<RKBDep>(0x10), "RKBDepMessageId::DeleteKavroEx");
    EXPECT_EQ(MsgIdMapper<Drp>(1), "DrpMessageId::DeviceStatus");
}

TEST(NameTablesTest, RegistryHasExactlyTheNineSetsWithNames)
{
    // Comparing whole sets of keys catches an extra protocol as well as a missing one. A new set
    // with names has to be added to expected below.
    std::set<ProtocolId> keys;
    for (const auto &entry : MsgIdMapperRegistry())
        keys.insert(entry.first);
    const std::set<ProtocolId> expected = {ProtocolId::Dcp, ProtocolId::Ecp, ProtocolId::Drp,
                                           ProtocolId::Dpp, ProtocolId::Dmp, ProtocolId::RKDep,
                                           ProtocolId::RKBDep, ProtocolId::Test, ProtocolId::Test02};
    EXPECT_EQ(keys, expected);
    // These protocols have no mapper, so the search gives null and MessageName answers "Unknown".
    // That keeps an unnamed protocol apart from an unnamed message in a known one, which gives "".
    for (ProtocolId without : {ProtocolId::Mmp, ProtocolId::Dap, ProtocolId::RKBDbp, ProtocolId::All}) {
        EXPECT_EQ(FindMsgIdMapper(static_cast<ProtocolId_t>(without)), nullptr);
        EXPECT_EQ(MessageName(static_cast<ProtocolId_t>(without), 1), "Unknown");
    }
}

TEST(NameTablesTest, RawValuesOutsideTheEnumerationHaveNoName)
{
    // A 16-bit messageType of 0x010B must not be read as Admin (0x0B).
    EXPECT_STREQ(GetCharStringOfRaw<MessageType>(0x010B), "");
    EXPECT_STREQ(GetCharStringOfRaw<MessageType>(0x0B), "MessageType::Admin");
    // ShortName drops everything up to and including the "::". A text without one, such as
    // "Unknown" below, comes back whole.
    EXPECT_STREQ(ShortName("ProtocolId::RKDep"), "RKDep");
    // Status is signed: E_Unknown is -1, below Success.
    EXPECT_EQ(static_cast<long>(Status::E_Unknown), -1L);
    // With an unsigned underlying type, -1 would become the largest value and this comparison
    // would fail.
    EXPECT_LT(Status::E_Unknown, Status::Success);
    EXPECT_STREQ(ShortName("Unknown"), "Unknown");
}

TEST(NameTablesTest, ConcurrentLookupsOfMissesAgree)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is not resized while they run, so no
    // lock is needed. The main thread reads the counts only after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // Of the 2000 ids 11 have names: 1 to 9, 0x10 and 0x11. The other 1989 are misses, so
            // the four threads mostly ask for the same unnamed ids at about the same time.
            for (u16 id = 0; id < 2000; ++id) {
                // Holds a reference, so the string must stay valid and unchanged while the other
                // threads make their own lookups.
                const std::string &name = MsgIdMapper<RKBDep>(id);
                bool listed = (id >= 1 && id <= 9) || id == 0x10 || id == 0x11;
                // Equal means wrong: either a listed id came back empty or an unlisted one has a
                // name. For id 10, empty is true and listed is false, so nothing is counted.
                if (name.empty() == listed)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
}

} // namespace
} // namespace dcp
