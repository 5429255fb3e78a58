// DCP and ECP headers: offsets, exact bytes, round trips, length rules and
// both dumps.
#include "dcp/DcpHeader.h"
#include "dcp/EcpHeader.h"
#include "dcp/NameTables.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace dcp {
namespace {

// Two uppercase digits a byte without separators, so expected values can be written as adjacent
// literals, one for each field.
std::string Hex(const ByteVector &bytes)
{
    std::string s;
    // Two digits and the terminating null that snprintf writes.
    char two[3];
    for (u8 b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

// An administrative DCP message shared by the layout, length and dump tests. Synchronization and
// packetCrc16 keep their defaults, which the layout test expects as C0DEC0DE and 0000.
DcpHeader Discoverable()
{
    DcpHeader h;
    h.dcpVer = 1;
    // Counted in 4-byte words: 10 words are the 40 bytes of the header.
    h.hLen = 10;
    h.ttlFlags = 0xF000;
    h.dProt = static_cast<ProtocolId_t>(ProtocolId::Dcp);
    h.dProtVer = 1;
    // The top four bits hold the message class, 11 for Admin, and the rest holds the id, 4.
    h.mTypeMessageId = 0xB004;
    h.sequenceId = 7;
    h.srcDeviceType = static_cast<DeviceType_t>(DeviceType::KAVROBase);
    h.dstDeviceType = static_cast<DeviceType_t>(DeviceType::Any);
    h.srcUID = 0x0000A0B1C2D3E4F5ull;
    h.dstUID = kAllDevicesUID;
    // Administrative messages carry 10 here, the header length in words, not the 40 bytes they
    // occupy.
    h.totalLength = 10;
    return h;
}

// The subscription an RKDep engine sends. Its 8 header words are 32 bytes, and totalLength holds a
// placeholder until PatchEcpLength runs, so tests that dump the header without patching set 32
// themselves.
EcpHeader RKDepSubscribe()
{
    EcpHeader h;
    h.messageId = static_cast<u16>(EcpMessageId::Subscribe);
    h.hLen = 8;
    h.protocolId = static_cast<ProtocolId_t>(ProtocolId::RKDep);
    h.protocolVersion = static_cast<ProtocolVersion_t>(ProtocolVersion::v1);
    h.messageType = static_cast<u16>(MessageType::Admin);
    h.crc16 = kEcpCrc16;
    h.totalLength = kEcpAdminLengthPlaceholder;
    return h;
}

// Compares field by field because a memory comparison would also see padding. A field added to the
// header must be added here too, or the round trip no longer covers it.
bool SameDcp(const DcpHeader &a, const DcpHeader &b)
{
    return a.synchronization == b.synchronization && a.dcpVer == b.dcpVer && a.hLen == b.hLen &&
           a.ttlFlags == b.ttlFlags && a.dProt == b.dProt && a.dProtVer == b.dProtVer &&
           a.mTypeMessageId == b.mTypeMessageId && a.sequenceId == b.sequenceId &&
           a.packetCrc16 == b.packetCrc16 && a.srcDeviceType == b.srcDeviceType &&
           a.dstDeviceType == b.dstDeviceType && a.srcUID == b.srcUID && a.dstUID == b.dstUID &&
           a.totalLength == b.totalLength;
}

bool SameEcp(const EcpHeader &a, const EcpHeader &b)
{
    return a.messageId == b.messageId && a.hLen == b.hLen && a.protocolId == b.protocolId &&
           a.protocolVersion == b.protocolVersion && a.messageType == b.messageType && a.txFlags == b.txFlags &&
           a.srcDeviceType == b.srcDeviceType && a.srcUID == b.srcUID && a.libAddr == b.libAddr &&
           a.libPort == b.libPort && a.crc16 == b.crc16 && a.totalLength == b.totalLength;
}

TEST(DcpHeaderTest, SerializeFillsTheOffsetsAndWritesTheWireLayout)
{
    ByteVector buffer;
    DcpHeaderOffsets o;
    EXPECT_EQ(Serialize(buffer, Discoverable(), o), 40u);
    const u32 offsets[] = {o.synchronization, o.dcpVer, o.hLen, o.ttlFlags, o.dProt, o.dProtVer,
                           o.mTypeMessageId, o.sequenceId, o.packetCrc16, o.srcDeviceType,
                           o.dstDeviceType, o.srcUID, o.dstUID, o.totalLength, o.end};
    // Each offset is the previous one plus that field's size: srcUID starts at 20 and takes 8
    // bytes, so dstUID starts at 28. The last entry is the end of the header, equal to the value
    // Serialize returns.
    const u32 expected[] = {0, 4, 5, 6, 8, 9, 10, 12, 14, 16, 18, 20, 28, 36, 40};
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(offsets[i], expected[i]) << "field " << i;

    // Numbers go out with the most significant byte first, so sequenceId 7 becomes 0007 and
    // totalLength 10 becomes 0000000A.
    EXPECT_EQ(Hex(buffer), "C0DEC0DE"   // synchronization
                           "01" "0A"    // dcpVer, hLen
                           "F000"       // ttlFlags
                           "00" "01"    // dProt, dProtVer
                           "B004"       // mTypeMessageId
                           "0007"       // sequenceId
                           "0000"       // packetCrc16
                           "4001" "FFFF" // src, dst device type
                           "0000A0B1C2D3E4F5"
                           "FFFFFFFFFFFFFFFF"
                           "0000000A");
}

TEST(DcpHeaderTest, DecodeGivesBackEveryFieldFromAnyOffset)
{
    // Serialize appends behind what the buffer holds, and Deserialize returns the position after
    // the header, counted from the buffer's start: 43 for a prefix of 3, which also puts the
    // fields at odd addresses.
    for (u32 prefix : {0u, 3u, 40u}) {
        ByteVector buffer(prefix, 0x5A);
        DcpHeaderOffsets o;
        DcpHeader sent = Discoverable();
        sent.packetCrc16 = 0x1234;
        Serialize(buffer, sent, o);
        DcpHeader got;
        // The default already equals the sent value and would hide a decoder that skips this
        // field. The nonzero packetCrc16 above serves the same purpose.
        got.synchronization = 0;
        EXPECT_EQ(Deserialize(buffer, got, prefix), prefix + 40);
        EXPECT_TRUE(SameDcp(got, sent)) << "prefix " << prefix;
    }
}

TEST(DcpHeaderTest, ShortBufferIsNotDecoded)
{
    ByteVector full;
    DcpHeaderOffsets o;
    Serialize(full, Discoverable(), o);
    // An empty buffer, a single byte and one byte less than the header needs.
    for (u32 size : {0u, 1u, 39u}) {
        ByteVector buffer(full.begin(), full.begin() + size);
        DcpHeader got;
        // A marker value: a failed decode must leave the caller's header as it was, not half
        // filled.
        got.sequenceId = 0x4242;
        EXPECT_EQ(Deserialize(buffer, got, 0), kDeserializeError);
        EXPECT_EQ(got.sequenceId, 0x4242);
    }
    DcpHeader got;
    // The buffer is full size, but from offset 1 just 39 bytes remain. What counts is the room
    // behind the offset.
    EXPECT_EQ(Deserialize(full, got, 1), kDeserializeError);
    // The error value used as an offset gives the error again, so a failed decode stays failed
    // when its result is passed on to the next one.
    EXPECT_EQ(Deserialize(full, got, kDeserializeError), kDeserializeError);
}

struct LengthCase {
    const char *what;
    MTypeMessageId_t mTypeMessageId;
    std::size_t payload;
    // Words of the header for administrative messages, and bytes of header plus payload for data
    // messages.
    u32 totalLength;
};

TEST(DcpHeaderTest, LengthRuleForAdministrativeAndDataMessages)
{
    static const LengthCase cases[] = {
        {"DeclaringVersion", 0xB001, 0, 10},
        {"DeclaringDiscoverable", 0xB004, 0, 10},
        {"data without payload", MakeMTypeMessageId(MessageType::Report, 5), 0, 40},
        {"data with 5 bytes", MakeMTypeMessageId(MessageType::Report, 5), 5, 45},
    };
    for (const LengthCase &c : cases) {
        DcpHeader h = Discoverable();
        // Both lengths start at zero, so the values found later must come from PatchDcpLengths.
        h.hLen = 0;
        h.totalLength = 0;
        h.mTypeMessageId = c.mTypeMessageId;
        ByteVector buffer;
        DcpHeaderOffsets o;
        Serialize(buffer, h, o);
        buffer.insert(buffer.end(), c.payload, 0xCC);
        // The payload has to be in the buffer by now, since the data length is taken from its
        // size: 40 + 5 = 45. For class Admin the result is 10.
        EXPECT_EQ(PatchDcpLengths(buffer, h, o), c.totalLength) << c.what;

        // Decoding the buffer again shows that the bytes were patched in place, while the check on
        // h shows that the caller's header was updated with them. The checksum stays 0 and the
        // buffer keeps its size.
        DcpHeader sent;
        ASSERT_EQ(Deserialize(buffer, sent, 0), 40u);
        EXPECT_EQ(sent.hLen, 10) << c.what;
        EXPECT_EQ(sent.totalLength, c.totalLength) << c.what;
        EXPECT_EQ(sent.packetCrc16, 0) << c.what;
        EXPECT_EQ(h.totalLength, c.totalLength) << c.what;
        EXPECT_EQ(buffer.size(), 40 + c.payload) << c.what;
    }
    // 0xB004 splits into 11, its top four bits, and 4, the rest.
    EXPECT_EQ(MessageClassOf(0xB004), 11);
    EXPECT_EQ(MessageIdOf(0xB004), 4);
}

TEST(EcpHeaderTest, SubscribeOfAnRKDepEngineByteForByte)
{
    ByteVector buffer;
    EcpHeaderOffsets o;
    EcpHeader h = RKDepSubscribe();
    EXPECT_EQ(Serialize(buffer, h, o), 32u);
    const u32 offsets[] = {o.messageId, o.hLen, o.protocolId, o.protocolVersion, o.reserved,
                           o.messageType, o.txFlags, o.srcDeviceType, o.srcUID, o.libAddr,
                           o.libPort, o.crc16, o.totalLength, o.end};
    // The single byte at offset 5 is the reserved one. It puts messageType at the even offset 6.
    const u32 expected[] = {0, 2, 3, 4, 5, 6, 8, 10, 12, 20, 24, 26, 28, 32};
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(offsets[i], expected[i]) << "field " << i;

    // ECP counts bytes even for an Admin message, unlike DCP: 32 replaces the placeholder and
    // shows up as 00000020 at the end of the dump below.
    EXPECT_EQ(PatchEcpLength(buffer, h, o), 32u);
    EXPECT_EQ(Hex(buffer), "0001" "08" "80" "01" "00" "000B" "0000" "0000"
                           "0000000000000000" "00000000" "0000" "FFFF" "00000020");
}

TEST(EcpHeaderTest, DecodeRoundTripAndDataLength)
{
    // The fields get differing values where possible, so that two swapped fields can't pass
    // unnoticed. A port of 60010 also needs the full 16 bits.
    EcpHeader sent;
    sent.messageId = 29;
    sent.hLen = 8;
    sent.protocolId = static_cast<ProtocolId_t>(ProtocolId::RKDep);
    sent.protocolVersion = 2;
    sent.messageType = static_cast<u16>(MessageType::User);
    sent.txFlags = 0x0ABC;
    sent.srcDeviceType = 0x6101;
    sent.srcUID = 0x1122334455667788ull;
    sent.libAddr = 0x7F000001;
    sent.libPort = 60010;
    sent.crc16 = kEcpCrc16;

    // Five bytes stand before the header, so each offset below is 5 higher than in a buffer of its
    // own, and the end is 32 + 5 = 37.
    ByteVector buffer(5, 0);
    EcpHeaderOffsets o;
    EXPECT_EQ(Serialize(buffer, sent, o), 37u);
    const u32 offsets[] = {o.messageId, o.hLen,    o.protocolId, o.protocolVersion, o.reserved,
                           o.messageType, o.txFlags, o.srcDeviceType, o.srcUID, o.libAddr,
                           o.libPort,   o.crc16,   o.totalLength, o.end};
    const u32 expected[] = {5, 7, 8, 9, 10, 11, 13, 15, 17, 25, 29, 31, 33, 37};
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(offsets[i], expected[i]) << "field " << i;
    buffer.insert(buffer.end(), 9, 0x77);
    ByteVector message(buffer.begin() + 5, buffer.end());
    // The length is patched in a second buffer that begins with the header, where header and
    // payload give 32 + 9 = 41.
    EcpHeaderOffsets fromZero;
    ByteVector rebuilt;
    Serialize(rebuilt, sent, fromZero);
    rebuilt.insert(rebuilt.end(), 9, 0x77);
    // This also updates sent, which the comparison below needs because SameEcp includes
    // totalLength.
    EXPECT_EQ(PatchEcpLength(rebuilt, sent, fromZero), 41u);

    EcpHeader got;
    EXPECT_EQ(Deserialize(rebuilt, got, 0), 32u);
    EXPECT_TRUE(SameEcp(got, sent));
    // The returned position is absolute again, 5 + 32, and the 9 payload bytes behind the header
    // don't count.
    EXPECT_EQ(Deserialize(buffer, got, 5), 37u);
    EXPECT_EQ(got.libPort, 60010);

    // The reserved byte is written as 0 and not read back.
    rebuilt[5] = 0x99;
    EXPECT_EQ(Deserialize(rebuilt, got, 0), 32u);
    EXPECT_TRUE(SameEcp(got, sent));

    // One byte less than the header is refused, as with DCP.
    ByteVector shortBuffer(rebuilt.begin(), rebuilt.begin() + 31);
    EXPECT_EQ(Deserialize(shortBuffer, got, 0), kDeserializeError);
}

TEST(HeaderDumpTest, FullDcpDump)
{
    // The dump starts with a line break but doesn't end with one. Numbers with a known name show
    // it in angle brackets, and mTypeMessageId is split into two names, one for the class and one
    // for the id.
    const std::string expected = "\n"
                                 "===========================================\n"
                                 "----------------- Declaring...\n"
                                 "synchronization : 0xC0DEC0DE\n"
                                 "dcpVer          : 1         <ProtocolVersion::v1>\n"
                                 "hLen            : 10\n"
                                 "ttlFlags        : 0xF000\n"
                                 "dProt           : 0x00      <ProtocolId::Dcp>\n"
                                 "dProtVer        : 1         <ProtocolVersion::v1>\n"
                                 "mTypeMessageId  : 0xB004    <MessageType::Admin><DcpMessageId::DeclaringDiscoverable>\n"
                                 "sequenceId      : 7\n"
                                 "packetCrc16     : 0x0000\n"
                                 "srcDeviceType   : 0x4001    <DeviceType::KAVROBase>\n"
                                 "dstDeviceType   : 0xFFFF    <DeviceType::Any>\n"
                                 "srcUID          : 0x0000A0B1C2D3E4F5\n"
                                 "dstUID          : 0xFFFFFFFFFFFFFFFF\n"
                                 "totalLength     : 10\n"
                                 "===========================================";
    EXPECT_EQ(LogDcpHeader(Discoverable(), "Declaring..."), expected);
}

TEST(HeaderDumpTest, DcpDumpsOfUnnamedValuesAndSetsWithoutNames)
{
    DcpHeader h = Discoverable();
    h.dProt = static_cast<ProtocolId_t>(ProtocolId::Mmp); // no message names
    h.dProtVer = 9;                                        // no version name
    // Gives 0x2003. An id that can't be named shows as Unknown, whereas an unnamed version or
    // device type leaves the brackets empty.
    h.mTypeMessageId = MakeMTypeMessageId(MessageType::Report, 3);
    h.dstDeviceType = 0x1234;
    std::string full = LogDcpHeader(h, "t");
    EXPECT_NE(full.find("dProtVer        : 9         <>\n"), std::string::npos) << full;
    EXPECT_NE(full.find("mTypeMessageId  : 0x2003    <MessageType::Report><Unknown>\n"), std::string::npos) << full;
    EXPECT_NE(full.find("dstDeviceType   : 0x1234    <>\n"), std::string::npos) << full;

    // The same 0x2003 now has a name, because the message names are chosen by dProt: id 3 is
    // ConnectionResponse in the RKDep set.
    h.dProt = static_cast<ProtocolId_t>(ProtocolId::RKDep);
    EXPECT_NE(LogDcpHeader(h, "t").find("<MessageType::Report><RKDepMessageId::ConnectionResponse>"),
              std::string::npos);
}

TEST(HeaderDumpTest, CompactDcpDump)
{
    // The first line holds the names without their enum prefixes. The second has the address and
    // the 40 header bytes in hex, the same ones the layout test expects. This form does end with a
    // line break.
    EXPECT_EQ(LogRawDcpHeader(Discoverable(), "HUB[Out]", kDcpBroadcastAddress),
              "\nHUB[Out]<v1><0xF000><Dcp><v1><Admin><DeclaringDiscoverable><7><KAVROBase><Any>"
              "\nDcpMsgHdr[255.255.255.255]:C0DEC0DE010AF0000001B00400070000"
              "4001FFFF0000A0B1C2D3E4F5FFFFFFFFFFFFFFFF0000000A\n");
}

TEST(HeaderDumpTest, FullEcpDump)
{
    EcpHeader h = RKDepSubscribe();
    // No buffer is built or patched here, so the placeholder has to be replaced by hand.
    h.totalLength = 32;
    // Printed from the most significant byte down: 7F, 00, 00, 01 becomes 127.0.0.1.
    h.libAddr = 0x7F000001;
    h.srcDeviceType = 0x0004;
    const std::string expected = "\n"
                                 "===========================================\n"
                                 "----------------- Subscribe...\n"
                                 "messageId       : 0x0001    <EcpMessageId::Subscribe>\n"
                                 "hLen            : 8\n"
                                 "protocolId      : 0x80      <ProtocolId::RKDep>\n"
                                 "protocolVersion : 1         <ProtocolVersion::v1>\n"
                                 "messageType     : 0x000B    <MessageType::Admin>\n"
                                 "txFlags         : 0x0000\n"
                                 "srcDeviceType   : 0x0004    <DeviceType::OnePieceWKAVRO>\n"
                                 "srcUID          : 0x0000000000000000\n"
                                 "libAddr         : 127.0.0.1\n"
                                 "libPort         : 0\n"
                                 "crc16           : 0xFFFF\n"
                                 "totalLength     : 32\n"
                                 "===========================================";
    EXPECT_EQ(LogEcpHeader(h, "Subscribe..."), expected);
}

TEST(HeaderDumpTest, CompactEcpDump)
{
    EcpHeader h = RKDepSubscribe();
    h.totalLength = 32;
    // The empty brackets at the end of the first line are the source device type, which is 0 here
    // and has no name. Unlike the DCP form, no address stands before the raw bytes.
    EXPECT_EQ(LogRawEcpHeader(h, "ENG[Subscribe]"),
              "\nENG[Subscribe]<Subscribe><RKDep><v1><Admin><0x0000><>"
              "\nEcpMsgHdr:" "0001" "08" "80" "01" "00" "000B" "0000" "0000" "0000000000000000" "00000000" "0000"
              "FFFF" "00000020" "\n");

    // Data messages are named by their own set; a set without names shows Unknown.
    h.messageType = static_cast<u16>(MessageType::User);
    // With type User the id is looked up in the RKDep set, where 45 is FileContent. As Admin, the
    // names came from EcpMessageId.
    h.messageId = 45;
    EXPECT_NE(LogRawEcpHeader(h, "x").find("<FileContent><RKDep><v1><User>"), std::string::npos);
    h.protocolId = static_cast<ProtocolId_t>(ProtocolId::Dap);
    EXPECT_NE(LogRawEcpHeader(h, "x").find("<Unknown><Dap>"), std::string::npos);
    // Its low byte equals Admin's 0x0B, so the full 16 bits must be compared to leave it unnamed.
    h.messageType = 0x010B; // not a MessageType, not Admin
    EXPECT_NE(LogEcpHeader(h, "x").find("messageType     : 0x010B    <>\n"), std::string::npos);
}

} // namespace
} // namespace dcp
