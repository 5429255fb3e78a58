// The base message vocabulary: names of every type and charge state, and the
// upload-progress message's layout.
#include "log_capture.h"

#include "basecommon/KavroBaseIpc.h"

#include "zellib/LogClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Pins down the numeric values, names and byte layout that the base messages share between
// processes. Names are looked up for known and unknown values while the log is captured, because a
// miss must add exactly one error line and a hit none. The progress tests start from one record
// with known numbers, turn it into a message and read it back through raw bytes, getters and a
// plain base message.
TEST(KavroBaseIpc, EveryMessageTypeHasItsName)
{
    // The position is the expected numeric value, so this list fixes the numbers 0 to 43 as well
    // as the spelling. Inserting a type in the middle breaks every row after it.
    static const char *const kNames[] = {
        "NO_TYPE",
        "KAVRO_DOCKED",
        "KAVRO_UNDOCKED",
        "UPLOAD_SERVER_ADDRESS",
        "ERROR_ACTIVE",
        "ERROR_CLEARED",
        "KAVRO_ASSOCIATE_SUCCESS",
        "KAVRO_ASSOCIATE_ERROR",
        "PERFORM_STATE_CAPTURE",
        "KAVRO_ADD_ASSOCIATION",
        "KAVRO_DEL_ASSOCIATION",
        "UPLOAD_PROGRESS_ZR8",
        "UPLOAD_SERVER_AVAILABLE",
        "UPLOAD_SERVER_UNAVAILABLE",
        "TERMINATE",
        "DEVICE_CHANGE",
        "KAVRO_SWITCHED",
        "WIRELESS_CONFIGURATION",
        "DEBUG_MESSAGE",
        "SHUTTING_DOWN",
        "WIRELESS_CLIENTS_CONNECTED",
        "KAVRODB_COMMAND",
        "KAVRODB_RESET",
        "POWERPROTOCOL_COMMAND",
        "KAVRO_UPLOAD_IN_PROGRESS",
        "KAVRO_MARK_FOR_DELETION",
        "KAVRO_UPLOAD_CRIT_DONE",
        "DISCOVERED_DVR",
        "DISCOVERED_POEHUB",
        "KAVRO_MASS_STORAGE_AVAIL",
        "KAVRO_MASS_STORAGE_REQ",
        "SHUTDOWN_PENDING_STATUS",
        "KRB_TIMEOUT",
        "KAVRO_CHARGE_PERCENT",
        "KAVRO_CHARGE_STATE",
        "KAVRO_STORAGE_PERCENT",
        "POEHUB_UPGRADE_AVAILABLE",
        "KAVRO_APPROVED_WIFI_MAC",
        "DEVICE_UPGRADE_STATUS",
        "UPDATE_DEVICE_CONFIG_STATE",
        "UPLOAD_SERVER_ADDRESS_SECONDARY",
        "UPLOAD_SERVER_NAME",
        "UPLOAD_SERVER_NAME_SECONDARY",
        "UPLOAD_SERVER_ENCRYPTION",
    };
    static_assert(sizeof kNames / sizeof kNames[0] == 44, "44 types");
    SyslogCapture log;
    for (uint16_t t = 0; t < 44; ++t)
        EXPECT_EQ(IpcMsgTypeToString(t), kNames[t]) << t;
    EXPECT_EQ(IpcMsgTypeToString(UPDATE_DEVICE_CONFIG_STATE), "UPDATE_DEVICE_CONFIG_STATE");
    EXPECT_TRUE(log.lines().empty());

    // 44 is the first value past the last type, 0x802C is 44 with the top bit set, and 0xFFFF is
    // the largest 16-bit value.
    for (uint16_t t : {44, 100, 0x802C, 0xFFFF}) {
        log.clear();
        EXPECT_EQ(IpcMsgTypeToString(t), "MessageTypeInvalid") << t;
        ASSERT_EQ(log.lines().size(), 1u);
        // 3 is the syslog number of the error level.
        EXPECT_EQ(log.lines()[0].first, 3) << "ERR";
        EXPECT_EQ(log.count("Mismatch in IpcMsgString"), 1u);
    }
}

TEST(KavroBaseIpc, ChargeStateNames)
{
    struct Row {
        int32_t state;
        const char *name;
        size_t errLines;
    };
    // 3 lies just past Full and -1 below Low; both must give the fallback name and one log line.
    static const Row kRows[] = {
        {0, "Low", 0}, {1, "Charging", 0}, {2, "Full", 0}, {3, "InvalidChargeState", 1}, {-1, "InvalidChargeState", 1},
    };
    for (const auto &row : kRows) {
        // A new capture for each row keeps the line counts from adding up.
        SyslogCapture log;
        EXPECT_EQ(ChargeStateToString(static_cast<KavroChargeState>(row.state)), row.name);
        EXPECT_EQ(log.count("Mismatch in ChargeStateToString"), row.errLines);
    }
}

KavroUploadProgress numbered()
{
    // The values follow the field order, so a swapped slot shows up as a wrong number. uploadType
    // is 2 and not 11, because the getter passes only 1 and 2.
    KavroUploadProgress p;
    p.eventIndex = 1;
    p.eventCount = 2;
    p.eventFileIndex = 3;
    p.eventFileCount = 4;
    p.totalFileIndex = 5;
    p.totalFileCount = 6;
    p.transferredMB = 7;
    p.totalMB = 8;
    p.rateKBPerS = 9;
    p.filePercent = 10;
    p.uploadType = 2;
    p.transferredKB = 12;
    return p;
}

TEST(KavroBaseIpc, UploadProgressLayout)
{
    ZelMsgUploadProgress msg(numbered());
    EXPECT_EQ(msg.type, UPLOAD_PROGRESS_ZR8);
    // The length covers the 44 bytes of the eleven integers and the 6 bytes in front of the
    // payload.
    EXPECT_EQ(msg.length, 50);
    // eleven 32-bit values at payload bytes 0, 4, ..., 40, in the
    // processor's byte order; the twelfth is not carried
    const int32_t expected[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2};
    for (size_t i = 0; i < 11; ++i) {
        int32_t v;
        // memcpy reads the integer without asking for an aligned payload address.
        memcpy(&v, msg.payload + 4 * i, 4);
        EXPECT_EQ(v, expected[i]) << i;
    }
    // The unused rest of the payload must be zero, so no stray memory is sent along.
    for (size_t i = 44; i < 128; ++i)
        EXPECT_EQ(msg.payload[i], 0) << i;

    EXPECT_EQ(msg.getEvents(), std::make_pair(1, 2));
    EXPECT_EQ(msg.getEventFileCounts(), std::make_pair(3, 4));
    EXPECT_EQ(msg.getTotalFileCounts(), std::make_pair(5, 6));
    EXPECT_EQ(msg.getSizesMB(), std::make_pair(7, 8));
    EXPECT_EQ(msg.getTransferRateKBPerS(), 9);
    EXPECT_EQ(msg.getFilePercentComplete(), 10);

    struct Row {
        int32_t stored;
        int reported;
    };
    static const Row kTypes[] = {{1, 1}, {2, 2}, {0, 0}, {3, 0}, {7, 0}, {-1, 0}};
    for (const auto &row : kTypes) {
        KavroUploadProgress p = numbered();
        p.uploadType = row.stored;
        ZelMsgUploadProgress m(p);
        EXPECT_EQ(m.getUploadType(), row.reported) << row.stored;
        // a receiver reads the same from a plain message
        ZelMsgBase received;
        // Copies only the bytes that would be sent, so the type must be readable from those alone.
        memcpy(received.Bytes(), m.Bytes(), static_cast<size_t>(m.length));
        EXPECT_EQ(ZelMsgUploadProgress::UploadType(received), row.reported);
    }
}

TEST(KavroBaseIpc, ProgressRecordsCompareAllTwelveValues)
{
    KavroUploadProgress a = numbered(), b = numbered();
    EXPECT_FALSE(a != b);
    b.transferredKB = 13;
    EXPECT_TRUE(a != b) << "the twelfth value counts";
    // Both messages are built after transferredKB was changed to 13, which shows that the field
    // stays out of the 50 bytes.
    ZelMsgUploadProgress ma(a), mb(b);
    EXPECT_EQ(memcmp(ma.Bytes(), mb.Bytes(), 50), 0) << "although the messages are the same";
    b.clear();
    // A default record equals a cleared one, so a new record starts with all zeros.
    EXPECT_FALSE(b != KavroUploadProgress());
}

} // namespace
