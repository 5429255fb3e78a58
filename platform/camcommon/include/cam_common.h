/*
 * Camera common definitions: the message numbering every camera process
 * shares, the message layout a receiver sees, the configuration record in
 * the "cfg" segment and the records that travel as message payloads.
 *
 * Everything here crosses process boundaries, so each record is laid out
 * byte by byte with fixed-width types; the offsets are checked at compile
 * time below. Integers are little-endian (the camera and this host both
 * are). Text fields are NUL-padded byte arrays; a reader takes a text as
 * ending at its first NUL or at the end of the field, whichever comes first.
 */
#ifndef CAM_COMMON_H
#define CAM_COMMON_H

#include <stddef.h>
#include <stdint.h>

/* GCC and Clang predefine both macros. A compiler without them stops here with an error, whereas
   in an #if two unknown names would both count as 0 and compare equal. The records are used
   without byte swapping: on a big-endian host a port of 80, stored as 50 00, would read as 20480. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "camera records are little-endian");

/* The camera message ids, in number order; never renumber (outside
 * processes use the same numbers). */
#define CAM_MSG_IDS(X) \
    X(MSG_PROC_RDY) /* 0 */ \
    X(MSG_PROC_DONE) /* 1 */ \
    X(MSG_PROC_WRT_DONE) /* 2 */ \
    X(MSG_STO_PARAMS) /* 3 */ \
    X(MSG_CFG_REQUEST) /* 4 */ \
    X(MSG_CFG_START) /* 5 */ \
    X(MSG_CFG_DONE) /* 6 */ \
    X(MSG_CFG_UPDATE) /* 7 */ \
    X(MSG_CFG_UPDATE_DONE) /* 8 */ \
    X(MSG_EVT_CAT_NAME) /* 9 */ \
    X(MSG_EVT_CAT_REID) /* 10 */ \
    X(MSG_RESTART) /* 11 */ \
    X(MSG_PWR_UP) /* 12 */ \
    X(MSG_PWR_DOWN) /* 13 */ \
    X(MSG_SYS_SHUTDOWN) /* 14 */ \
    X(MSG_REC_PRESSED) /* 15 */ \
    X(MSG_BACKLIGHT_RELEASED) /* 16 */ \
    X(MSG_BACKLIGHT_LONG_PRESSED) /* 17 */ \
    X(MSG_REC_START) /* 18 */ \
    X(MSG_REC_STOP) /* 19 */ \
    X(MSG_MTD_NAME) /* 20 */ \
    X(MSG_NUMBER_OF_RECORDINGS) /* 21 */ \
    X(MSG_STORAGE) /* 22 */ \
    X(MSG_STATE_CAPTURE) /* 23 */ \
    X(MSG_STATE_CAPTURE_DONE) /* 24 */ \
    X(MSG_REPAIR_FAT) /* 25 */ \
    X(MSG_REPAIR_FAT_DONE) /* 26 */ \
    X(MSG_DOCK_CHECK) /* 27 */ \
    X(MSG_DOCKED) /* 28 */ \
    X(MSG_UNDOCKED) /* 29 */ \
    X(MSG_BATT_OK) /* 30 */ \
    X(MSG_BATT_LOW) /* 31 */ \
    X(MSG_BATT_FULL) /* 32 */ \
    X(MSG_STM_LOG) /* 33 */ \
    X(MSG_STM_UPGRADE) /* 34 */ \
    X(MSG_STM_UPGRADE_ON_DOCK) /* 35 */ \
    X(MSG_STM_UPGRADE_DONE) /* 36 */ \
    X(MSG_STM_UPGRADE_FAILED) /* 37 */ \
    X(MSG_KAVRO_DOWNLOAD) /* 38 */ \
    X(MSG_KAVRO_DOWNLOAD_DONE) /* 39 */ \
    X(MSG_KAVRO_UPGRADE) /* 40 */ \
    X(MSG_KAVRO_UPGRADE_DONE) /* 41 */ \
    X(MSG_EVENT_MFD) /* 42 */ \
    X(MSG_MFD) /* 43 */ \
    X(MSG_MFD_DONE) /* 44 */ \
    X(MSG_RATF) /* 45 */ \
    X(MSG_RATF_DONE) /* 46 */ \
    X(MSG_CHECKOUT_ALERT) /* 47 */ \
    X(MSG_CHECKOUT_ALERT_TIMEOUT) /* 48 */ \
    X(MSG_USB_EJECT) /* 49 */ \
    X(MSG_PARSE_CMD_FILE) /* 50 */ \
    X(MSG_PARSE_CMD_FILE_DONE) /* 51 */ \
    X(MSG_CREATE_JPG_THUMBNAIL) /* 52 */ \
    X(MSG_UI_CLI_REC_BUTTON_PRESS) /* 53 */ \
    X(MSG_UI_CLI_PWR_BUTTON_PRESS) /* 54 */ \
    X(MSG_UI_CLI_PWR_BUTTON_LONG_PRESS) /* 55 */ \
    X(MSG_UI_CLI_DOCK) /* 56 */ \
    X(MSG_UI_CLI_UNDOCK) /* 57 */ \
    X(MSG_UI_CLI_PLAYACTION) /* 58 */ \
    X(MSG_UI_CLI_MODE) /* 59 */ \
    X(MSG_ERROR) /* 60 */ \
    X(MSG_ERROR_CLEARED) /* 61 */ \
    X(MSG_ALERTMODE_OFF) /* 62 */ \
    X(MSG_ALERTMODE_BEEP) /* 63 */ \
    X(MSG_ALERTMODE_VIBE) /* 64 */ \
    X(MSG_ALERTMODE_BOTH) /* 65 */ \
    X(MSG_PWR_CHG_WARNING) /* 66 */ \
    X(MSG_PWR_CHG_WARNING_CANCEL) /* 67 */ \
    X(MSG_UI_CLI_ACTION_RELOAD) /* 68 */ \
    X(MSG_GOTO_SERIAL_MODE) /* 69 */ \
    X(MSG_EXIT_SERIAL_MODE) /* 70 */ \
    X(MSG_GOTO_MASS_STORAGE_MODE) /* 71 */ \
    X(MSG_EXIT_MASS_STORAGE_MODE) /* 72 */ \
    X(MSG_GOTO_NETWORK_MODE) /* 73 */ \
    X(MSG_EXIT_NETWORK_MODE) /* 74 */ \
    X(MSG_COVERT_ON) /* 75 */ \
    X(MSG_COVERT_OFF) /* 76 */ \
    X(MSG_EVT_DONE) /* 77 */ \
    X(MSG_TZ_SET) /* 78 */ \
    X(MSG_STAGING) /* 79 */ \
    X(MSG_STAGING_DONE) /* 80 */ \
    X(MSG_PING) /* 81 */ \
    X(MSG_PING_RESP) /* 82 */ \
    X(MSG_SHUTDOWN_WAIT) /* 83 */ \
    X(MSG_SHUTDOWN_WAIT_DONE) /* 84 */ \
    X(MSG_DISPLAY_SERIAL) /* 85 */ \
    X(MSG_TXR_STATION_DOCK) /* 86 */ \
    X(MSG_TXR_STATION_UNDOCK) /* 87 */ \
    X(MSG_TXR_SET_ETH_ADDR) /* 88 */ \
    X(MSG_TXR_RECV_XML) /* 89 */ \
    X(MSG_TXR_DEVICE_FOUND) /* 90 */ \
    X(MSG_READY_TO_STAGE) /* 91 */ \
    X(MSG_TXR_CRIT_EVENTS_DONE) /* 92 */ \
    X(MSG_TXR_EVENTS_DONE) /* 93 */ \
    X(MSG_TXR_FILE_EXP_START) /* 94 */ \
    X(MSG_TXR_FILE_EXP_DONE) /* 95 */ \
    X(MSG_KAVRO_UPGRADE_FAILED) /* 96 */ \
    X(MSG_SYS_SLEEP) /* 97 */ \
    X(MSG_SYS_WAKEUP) /* 98 */ \
    X(MSG_MUTE_AUDIO) /* 99 */ \
    X(MSG_AUDIO_MUTED) /* 100 */ \
    X(MSG_UNMUTE_AUDIO) /* 101 */ \
    X(MSG_AUDIO_UNMUTED) /* 102 */ \
    X(MSG_MIC_STATE_CHANGED) /* 103 */ \
    X(MSG_LOG_LEVEL) /* 104 */ \
    X(MSG_WIFI_CONNECTED) /* 105 */ \
    X(MSG_WIFI_NOT_CONNECTED) /* 106 */ \
    X(MSG_WIFI_SIGNAL_STRENGTH) /* 107 */ \
    X(MSG_WIFI_SIGNAL_STRENGTH_DBM) /* 108 */ \
    X(MSG_WIFI_SSID) /* 109 */ \
    X(MSG_WIFI_BSSID) /* 110 */ \
    X(MSG_WIFI_START_HOTSPOT) /* 111 */ \
    X(MSG_WIFI_HOTSPOT_MODE) /* 112 */ \
    X(MSG_REMOTE_REC_STARTED) /* 113 */ \
    X(MSG_REMOTE_REC_STOPPED) /* 114 */ \
    X(MSG_REMOTE_APP_CONNECTED) /* 115 */ \
    X(MSG_REMOTE_APP_DISCONNECTED) /* 116 */ \
    X(MSG_GPS_DATA) /* 117 */ \
    X(MSG_REC_STOP_CONF) /* 118 */ \
    X(MSG_REC_STOP_CONF_FAILED) /* 119 */ \
    X(MSG_REC_STOP_IGNORED) /* 120 */ \
    X(MSG_REPAIR_NILFS_DONE) /* 121 */ \
    X(MSG_BACKEND_CONNECTED) /* 122 */ \
    X(MSG_BACKEND_DISCONNECTED) /* 123 */ \
    X(MSG_START_LIVE_STREAMING) /* 124 */ \
    X(MSG_STOP_LIVE_STREAMING) /* 125 */ \
    X(MSG_MEDIACORE_PERF) /* 126 */ \
    X(MSG_MEDIACORE_GPS_DBG) /* 127 */ \
    X(MSG_SENSOR_RESET) /* 128 */ \
    X(MSG_SENSOR_PEEK) /* 129 */ \
    X(MSG_SENSOR_POKE) /* 130 */ \
    X(MSG_GRP_EVT_INFO) /* 131 */ \
    X(MSG_REMOTE_EVT_TAG) /* 132 */ \
    X(MSG_WIFI_ASSOCIATE) /* 133 */ \
    X(MSG_ALLOW_ENCODE) /* 134 */ \
    X(MSG_DENY_ENCODE) /* 135 */ \
    X(MSG_STATUS_REQ) /* 136 */ \
    X(MSG_NTP_UPDATE) /* 137 */ \
    X(MSG_LOCAL_TAGGING_DONE) /* 138 */ \
    X(MSG_XFR_CONFIG_COMPLETE) /* 139 */ \
    X(MSG_METRICS_START) /* 140 */ \
    X(MSG_METRICS_FILE_READY) /* 141 */ \
    X(MSG_METRICS_FILE_TXR_FAILED) /* 142 */ \
    X(MSG_METRICS_MAX_ENTRIES_PER_FILE) /* 143 */ \
    X(MSG_EXTERNAL_INPUT_ACTION) /* 144 */ \
    X(MSG_MASS_STORAGE_IGNORED) /* 145 */ \
    X(MSG_ALLOW_SLEEP) /* 146 */ \
    X(MSG_DENY_SLEEP) /* 147 */ \
    X(MSG_EVENT_UPLOAD_INFO) /* 148 */ \
    X(MSG_EVENT_UPLOAD_STATUS) /* 149 */ \
    X(MSG_FPGA_AVAILABLE) /* 150 */ \
    X(MSG_SENSOR_DISCONNECTED) /* 151 */ \
    X(MSG_SENSOR_CONNECTING) /* 152 */ \
    X(MSG_SENSOR_CONNECTED) /* 153 */ \
    X(MSG_SENSOR_LED_BRIGHTNESS_UPDATED) /* 154 */ \
    X(MSG_MOBILE_CHARGER_DISCONNECTED) /* 155 */ \
    X(MSG_MOBILE_CHARGER_CONNECTED) /* 156 */ \
    X(MSG_NIGHT_TIME) /* 157 */ \
    X(MSG_UI_CLI_BL_BUTTON_LONG_PRESS) /* 158 */ \
    X(MSG_UI_CLI_BL_BUTTON_PRESS) /* 159 */ \
    X(MSG_HOTSPOT_CLIENTS_ACTIVE) /* 160 */ \
    X(MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_TIME) /* 161 */ \
    X(MSG_UI_CLI_UPDATE_UNDOCK_CHARGE_CHECK_MIN_VOLTAGE) /* 162 */ \
    X(MSG_GPS_SIM_DATA) /* 163 */ \
    X(MSG_STORAGE_CLI_SIM_FULL) /* 164 */ \
    X(MSG_TEST_SUPPORT) /* 165 */ \
    X(MSG_SENSOR_POWER) /* 166 */ \
    X(MSG_ALLOW_FAT_ACCESS) /* 167 */ \
    X(MSG_MEDIACORE_EXTRA_DEBUG) /* 168 */ \
    X(MSG_METADATA_SIM_BATT_ABNORMAL) /* 169 */

/* Each list entry becomes an enumerator without a value of its own, so an id's number is its
   position in CAM_MSG_IDS, counted from 0; the numbers in the list's comments are not compiled.
   The uint8_t base matches the single id byte of a message. Append new ids at the end: an entry
   put in the middle would shift every id after it by one. */
enum CamMsgId : uint8_t {
#define CAM_MSG_ENUM(name) name,
    CAM_MSG_IDS(CAM_MSG_ENUM)
#undef CAM_MSG_ENUM
};

/* Also the length of camMsgNames. Raise it with each id added, and put the new last name in the
   assert below. */
enum { CAM_MSG_ID_COUNT = 170 };
/* Catches an entry inserted or removed ahead of the last one. Two entries swapped in the middle go
   unseen, because the last number stays the same. */
static_assert(MSG_METADATA_SIM_BATT_ABNORMAL == CAM_MSG_ID_COUNT - 1, "170 consecutive ids");

/* The name text of each id, indexed by id (the text is the enumerator
 * name). */
extern "C" const char *const camMsgNames[CAM_MSG_ID_COUNT];

/* The name of id, or "" for an id without one (170 and above). */
extern "C" const char *camMsgName(unsigned id);

/*
 * A message as receive_msg() delivers it into a 520-byte buffer:
 * byte 0 the id, bytes 1-5 the queue layer's header (bytes 1-2: payload
 * length little-endian; 3-5 zero), the payload from byte 6.
 */
enum {
    /* The payload limit follows from the other two: 520 - 6 = 514 bytes. The largest payload
       record in this header, remoteEvtTag_t with 418 bytes, fits with 96 to spare; configParams_t
       with 48652 bytes would not. */
    CAM_IPC_MSG_SIZE = 520,
    CAM_IPC_HEADER_SIZE = 6,
    CAM_IPC_PAYLOAD_MAX = CAM_IPC_MSG_SIZE - CAM_IPC_HEADER_SIZE,
};

/* Made of bytes alone, so the compiler adds no padding and the struct may lie at any address. The
   payload starts at byte 6, not a multiple of 4, so wider values in it need byte-wise reads, a
   copy or a packed record. */
struct CamIpcMsg {
    uint8_t id;
    /* The payload length is header[0] + 256 * header[1]: a grpMemberEventInfo_t of 345 bytes gives
       0x59, 0x01. Compare it with the size of the expected record before reading the payload. */
    uint8_t header[5];
    uint8_t payload[CAM_IPC_PAYLOAD_MAX];
};
static_assert(sizeof(CamIpcMsg) == CAM_IPC_MSG_SIZE, "CamIpcMsg is 520 bytes");
static_assert(offsetof(CamIpcMsg, payload) == 6, "payload at byte 6");

/* The signed 32-bit value of an integer message (payload bytes 0-3). */
static inline int32_t camMsgIntValue(const CamIpcMsg *m)
{
    /* Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
       more shifted by 24 would run into the sign bit. 2E 01 00 00 gives 302 and FF FF FF FF gives
       -1. The header's length is not looked at, so the message must carry at least four payload
       bytes. */
    return (int32_t)((uint32_t)m->payload[0] | (uint32_t)m->payload[1] << 8 |
                     (uint32_t)m->payload[2] << 16 | (uint32_t)m->payload[3] << 24);
}

/* MSG_ERROR / MSG_ERROR_CLEARED codes. */
enum {
    /* The values are explicit, so adding a code does not move the others. 302 and 402 need more
       than one byte: kept in a uint8_t, 302 would turn into 46. */
    CAM_ERR_RECORD_LOCATION = 1,
    CAM_ERR_BOOT_FLASH = 30,
    CAM_ERR_SENSOR_CONFIG = 35,
    CAM_ERR_NO_MIC_INPUT = 36,
    CAM_ERR_TXR_NO_USB_NET = 37,
    CAM_ERR_FAT_REPAIR_TIMEOUT = 38,
    CAM_ERR_IPC_NOT_STARTED = 100,
    CAM_ERR_UPGRADE_FAILED = 120,
    CAM_ERR_NO_VIDEO_FRAMES = 302,
    CAM_ERR_NO_AUDIO_FRAMES = 402,
};

/*
 * configParams_t: the camera configuration, filled by the configuration
 * process and read in place by every daemon. Gaps are fields no program
 * of ours reads yet; name them when a program needs them, keeping every
 * offset (the asserts below hold them).
 */
struct configParams_t {
    /* A reserved name carries its own offset, and its length reaches the next named field:
       reserved776[4] covers 776 to 779, up to buttonSleepTime at 780. To name a field inside a
       gap, split the gap: a byte at 1855 turns reserved1853[7] into reserved1853[2], the new byte
       and reserved1856[4]. The struct is not packed and has no hidden padding because each
       uint32_t sits at a multiple of 4. */
    uint8_t reserved0[256];
    /* A text may fill its field with no NUL, so bound each read by the array size, as strncmp with
       sizeof hashType does; strlen could run on into audioDisabled and beyond. */
    char hashType[256];                 /* 256: "none" = no hash codes */
    uint8_t audioDisabled;              /* 512 */
    uint8_t preEventAudio;              /* 513 */
    uint8_t muteButtonEnabled;          /* 514 */
    uint8_t covertMode;                 /* 515 */
    uint32_t preEventSetting;           /* 516 */
    char timezone[256];                 /* 520 */
    uint8_t reserved776[4];
    uint32_t buttonSleepTime;           /* 780: seconds */
    uint32_t motionSleepTime;           /* 784 */
    uint32_t buttonPowerOffTime;        /* 788 */
    uint32_t motionPowerOffTime;        /* 792 */
    uint8_t remoteRecordStart;          /* 796 */
    uint8_t remoteRecordStop;           /* 797 */
    uint8_t lightsTrigger;              /* 798 */
    uint8_t sirenTrigger;               /* 799 */
    uint8_t auxTrigger;                 /* 800 */
    uint8_t reserved801[7];
    uint32_t lightsTriggerDelay;        /* 808: seconds */
    uint32_t sirenTriggerDelay;         /* 812 */
    uint32_t auxTriggerDelay;           /* 816 */
    uint8_t snapshotsAllowed;           /* 820 */
    uint8_t gpsDisabled;                /* 821 */
    char metricsUploadUrl[256];         /* 822 */
    uint8_t usbMassStorageDisabled;     /* 1078 */
    uint8_t reserved1079[2];
    uint8_t lowPowerModeAlert;          /* 1081 */
    uint8_t reserved1082[2];
    char deviceId[256];                 /* 1084 */
    char agencyName[512];               /* 1340 */
    uint8_t categorySelectA;            /* 1852: category selection switch */
    uint8_t reserved1853[7];
    uint8_t selectionTimerOff;          /* 1860 */
    uint8_t categorySelectB;            /* 1861: category selection switch */
    char reserved1862[256];
    char defaultCategoryName[258];      /* 2118 */
    uint32_t selectionTimeout;          /* 2376: seconds */
    uint8_t reserved2380[13];
    /* Entry i starts at 2393 + 264 * i: entry 1 at 2657 and the last, 24, at 8729, ending at 8993
       where the next gap begins. Step by the full 264 bytes, since the name is only the first part
       of an entry. */
    char categoryNames[25][264];        /* 2393: name text first in each entry */
    uint8_t reserved8993[35675];
    char officerId[261];                /* 44668 */
    char badgeId[259];                  /* 44929 */
    uint32_t displayBrightness;         /* 45188 */
    uint32_t sensorLedBrightness;       /* 45192: 0 (off) to 9 */
    uint8_t autoAdjust;                 /* 45196 */
    uint8_t reserved45197[3];
    /* Test the bits singly: 0 is neither, 1 tones, 2 vibration and 3 both. */
    uint32_t alertMode;                 /* 45200: bit 0 tones, bit 1 vibration */
    uint32_t beepSetting;               /* 45204: alert type / beep preference */
    uint8_t reserved45208[516];
    uint32_t videoQuality;              /* 45724: codes 2 to 7 */
    /* These are codes, not rates, and they follow no formula, so map them with a table: 10 fps is
       code 3, and 2 stands for none of the listed rates. */
    uint32_t videoFrameRate;            /* 45728: 0 = 30, 1 = 15, 3 = 10, 4 = 5 fps */
    uint8_t alwaysRecordToStorage;      /* 45732 */
    uint8_t reserved45733[3];
    /* Here and in maxEventTime, test for 0 before using the value as a limit; taken literally, a
       maximum of 0 seconds would be over at once. */
    uint32_t alertPeriod;               /* 45736: seconds, 0 = none */
    uint32_t maxEventTime;              /* 45740: seconds, 0 = none */
    uint8_t reserved45744[8];
    uint8_t remoteStopAllowed;          /* 45752 */
    uint8_t reserved45753[263];
    char cameraUid[256];                /* 46016 */
    char softwareVersion[256];          /* 46272 */
    char displayVersion[772];           /* 46528 */
    char configVersion[512];            /* 47300 */
    uint32_t maxTsFiles;                /* 47812 */
    uint32_t sensorType;                /* 47816: 1 = no head, 3 = shirt head */
    uint8_t usbCompositeActive;         /* 47820 */
    uint8_t reserved47821[264];
    uint8_t liveStreamAlert;            /* 48085: alert when live streaming starts */
    uint8_t reserved48086[2];
    /* Six raw bytes, not text: a zero byte is a valid part of an address, so copy all six by
       count. The text form below needs 17 characters and a NUL, 18 of its 36 bytes. */
    uint8_t macAddress[6];              /* 48088 */
    char macAddressText[36];            /* 48094: "xx:xx:xx:xx:xx:xx" */
    char serialNumber[262];             /* 48130 */
    uint32_t deviceType;                /* 48392 */
    char batteryInfo[256];              /* 48396 */
};

/* Turns a field and its expected offset into one compile-time check whose message names both, such
   as "timezone at 520". */
#define CAM_CFG_AT(field, offset) \
    static_assert(offsetof(configParams_t, field) == (offset), #field " at " #offset)
/* A field added, removed or resized can shift the ones behind it, so look for the cause just ahead
   of the first line that fails. The gaps have no line of their own; a wrong length shows at the
   next named field. Give each newly named field a line here. */
CAM_CFG_AT(hashType, 256);
CAM_CFG_AT(audioDisabled, 512);
CAM_CFG_AT(preEventAudio, 513);
CAM_CFG_AT(muteButtonEnabled, 514);
CAM_CFG_AT(covertMode, 515);
CAM_CFG_AT(preEventSetting, 516);
CAM_CFG_AT(timezone, 520);
CAM_CFG_AT(buttonSleepTime, 780);
CAM_CFG_AT(motionSleepTime, 784);
CAM_CFG_AT(buttonPowerOffTime, 788);
CAM_CFG_AT(motionPowerOffTime, 792);
CAM_CFG_AT(remoteRecordStart, 796);
CAM_CFG_AT(remoteRecordStop, 797);
CAM_CFG_AT(lightsTrigger, 798);
CAM_CFG_AT(sirenTrigger, 799);
CAM_CFG_AT(auxTrigger, 800);
CAM_CFG_AT(lightsTriggerDelay, 808);
CAM_CFG_AT(sirenTriggerDelay, 812);
CAM_CFG_AT(auxTriggerDelay, 816);
CAM_CFG_AT(snapshotsAllowed, 820);
CAM_CFG_AT(gpsDisabled, 821);
CAM_CFG_AT(metricsUploadUrl, 822);
CAM_CFG_AT(usbMassStorageDisabled, 1078);
CAM_CFG_AT(lowPowerModeAlert, 1081);
CAM_CFG_AT(deviceId, 1084);
CAM_CFG_AT(agencyName, 1340);
CAM_CFG_AT(categorySelectA, 1852);
CAM_CFG_AT(selectionTimerOff, 1860);
CAM_CFG_AT(categorySelectB, 1861);
CAM_CFG_AT(defaultCategoryName, 2118);
CAM_CFG_AT(selectionTimeout, 2376);
CAM_CFG_AT(categoryNames, 2393);
CAM_CFG_AT(officerId, 44668);
CAM_CFG_AT(badgeId, 44929);
CAM_CFG_AT(displayBrightness, 45188);
CAM_CFG_AT(sensorLedBrightness, 45192);
CAM_CFG_AT(autoAdjust, 45196);
CAM_CFG_AT(alertMode, 45200);
CAM_CFG_AT(beepSetting, 45204);
CAM_CFG_AT(videoQuality, 45724);
CAM_CFG_AT(videoFrameRate, 45728);
CAM_CFG_AT(alwaysRecordToStorage, 45732);
CAM_CFG_AT(alertPeriod, 45736);
CAM_CFG_AT(maxEventTime, 45740);
CAM_CFG_AT(remoteStopAllowed, 45752);
CAM_CFG_AT(cameraUid, 46016);
CAM_CFG_AT(softwareVersion, 46272);
CAM_CFG_AT(displayVersion, 46528);
CAM_CFG_AT(configVersion, 47300);
CAM_CFG_AT(maxTsFiles, 47812);
CAM_CFG_AT(sensorType, 47816);
CAM_CFG_AT(usbCompositeActive, 47820);
CAM_CFG_AT(liveStreamAlert, 48085);
CAM_CFG_AT(macAddress, 48088);
CAM_CFG_AT(macAddressText, 48094);
CAM_CFG_AT(serialNumber, 48130);
CAM_CFG_AT(deviceType, 48392);
CAM_CFG_AT(batteryInfo, 48396);
#undef CAM_CFG_AT
/* batteryInfo starts at 48396 and takes 256 bytes, which gives 48652, a multiple of 4, so there is
   no tail padding. The offset checks cannot see a change in the length of this last field; the
   size check does. */
static_assert(sizeof(configParams_t) == 48652, "configParams_t size");

#pragma pack(push, 1)

/* Recording-event record: payload of MSG_REC_START, MSG_REC_STOP,
 * MSG_REMOTE_REC_STARTED and MSG_GRP_EVT_INFO. */
struct grpMemberEventInfo_t {
    /* Packing is what puts startTime at 290; with natural alignment it would go to 292 and move
       the fields behind it. As the integers here can lie at unaligned offsets, such as
       srcDeviceUid at 301, read them through the struct and do not take a uint32_t or uint64_t
       pointer to them. */
    uint16_t deviceType;                /* 0 */
    char unitId[256];                   /* 2 */
    char reid[32];                      /* 258 */
    uint32_t startTime;                 /* 290 */
    uint32_t stopTime;                  /* 294 */
    uint8_t eventCreated;               /* 298 */
    uint16_t srcDeviceType;             /* 299 */
    uint64_t srcDeviceUid;              /* 301 */
    char srcReid[32];                   /* 309 */
    uint32_t srcStartTime;              /* 341 */
};

/* One answered event tag: payload of MSG_REMOTE_EVT_TAG. */
struct remoteEvtTag_t {
    char tag[256];                      /* 0 */
    char answer[128];                   /* 256 */
    char reid[32];                      /* 384 */
    uint8_t critical;                   /* 416 */
    /* A report with three answers comes as three messages, with last 0, 0 and 1. */
    uint8_t last;                       /* 417: 1 on a report's last answer */
};

/* A vehicle-input change: payload of MSG_EXTERNAL_INPUT_ACTION. */
struct externalInputAction_t {
    /* Both codes start at 1, so a zeroed record matches no input and no change. A siren that was
       switched off arrives as input 2, change 2. */
    uint32_t input;                     /* 1 lights, 2 siren, 3 aux, 4 brakes, 5 ignition */
    uint32_t change;                    /* 1 became active, 2 became inactive */
};

/* Where live view goes: payload of MSG_START_LIVE_STREAMING. */
struct liveStreamTarget_t {
    /* The longest dotted IPv4 text has 15 characters, 16 bytes with its NUL, so four are spare.
       port is little-endian like the other integers and needs htons before it goes into a
       sockaddr_in. */
    char address[20];                   /* 0: dotted IPv4 text, NUL-terminated */
    uint16_t port;                      /* 20 */
    uint8_t enable;                     /* 22: always 1 */
};

/* Position and time quality: payload of MSG_GPS_DATA and MSG_GPS_SIM_DATA. */
struct gpsLocationData_t {
    uint8_t fix;                        /* 0: 1 position valid */
    uint8_t source;                     /* 1: 1 own receiver, 0 in-car recorder */
    char latHemisphere;                 /* 2: 'N' or 'S' */
    uint8_t latDegrees;                 /* 3 */
    uint8_t latMinutes;                 /* 4 */
    /* Degrees 51, minutes 30 and fraction 1234 mean 30.1234 minutes past 51 degrees, or 51 +
       30.1234 / 60 = 51.50206 degrees. Pad the fraction to four digits when printing: 5 is .0005,
       not .5. Packing holds the field at the odd offset 5. */
    uint16_t latFraction;               /* 5: ten-thousandths of a minute */
    char lonHemisphere;                 /* 7: 'E' or 'W' */
    uint8_t lonDegrees;                 /* 8 */
    uint8_t lonMinutes;                 /* 9 */
    uint16_t lonFraction;               /* 10 */
    uint32_t timeFix;                   /* 12 */
    /* The numbers are not in order of quality: 1 is lost and 2 is available, so compare with 2
       instead of testing for non-zero. */
    uint32_t timeSourceState;           /* 16: 0 never, 2 available, 1 lost */
    uint32_t ntpOffset;                 /* 20: microseconds, 0x7FFFFFF = none */
    uint8_t timeQuality;                /* 24: 1 to 5 */
    uint8_t reserved25[3];
    uint32_t timeAccuracyScore;         /* 28 */
};

/* A finished metrics file: payload of MSG_METRICS_FILE_READY. */
struct metricsFileReady_t {
    uint32_t lastSysTick;               /* SysTick of the file's last record */
    /* The path may fill all 256 bytes, so copy it into a buffer of 257 and terminate it there
       before handing it to a call that expects a C string. */
    char path[256];
};

/* The transfer station's configuration: payload of MSG_XFR_CONFIG_COMPLETE. */
struct xferStationCfg {
    uint8_t dhcp;                       /* 0: 1 DHCP, 0 static address */
    char cameraAddress[17];             /* 1 */
    char netmask[17];                   /* 18 */
    char gateway[17];                   /* 35 */
    char serverAddress[20];             /* 52 */
    /* Wider than the 16 bits of a TCP or UDP port, so check the range before narrowing it: 65616
       would become 80. */
    int32_t serverPort;                 /* 72 */
    char roomNumber[32];                /* 76 */
    char stationNumber[32];             /* 108 */
    uint8_t slotId;                     /* 140 */
    /* Written out because packing keeps the compiler from adding tail padding; without these bytes
       the record would be 141 bytes long, not 144. */
    uint8_t padding[3];                 /* 141 */
};

/* An after-the-fact recording window: payload of MSG_RATF. */
struct ratfTimes_t {
    /* Check that stop is not before start prior to subtracting, as the unsigned difference wraps:
       100 - 160 gives 4294967236. */
    uint32_t start;                     /* 0: seconds since 1970 UTC */
    uint32_t stop;                      /* 4 */
};

#pragma pack(pop)

/* The pop above affects only later definitions, so the records keep their packed layout here. Some
   of these values hold only through packing: without it liveStreamTarget_t would grow from 23 to
   24 bytes and latFraction would move from 5 to 6. */
static_assert(sizeof(xferStationCfg) == 144, "xferStationCfg size");
static_assert(offsetof(xferStationCfg, cameraAddress) == 1, "cameraAddress at 1");
static_assert(offsetof(xferStationCfg, serverAddress) == 52, "serverAddress at 52");
static_assert(offsetof(xferStationCfg, serverPort) == 72, "serverPort at 72");
static_assert(offsetof(xferStationCfg, roomNumber) == 76, "roomNumber at 76");
static_assert(offsetof(xferStationCfg, stationNumber) == 108, "stationNumber at 108");
static_assert(offsetof(xferStationCfg, slotId) == 140, "slotId at 140");
static_assert(sizeof(ratfTimes_t) == 8, "ratfTimes_t size");
static_assert(offsetof(ratfTimes_t, stop) == 4, "stop at 4");
static_assert(sizeof(grpMemberEventInfo_t) == 345, "grpMemberEventInfo_t size");
static_assert(offsetof(grpMemberEventInfo_t, reid) == 258, "reid at 258");
static_assert(offsetof(grpMemberEventInfo_t, startTime) == 290, "startTime at 290");
static_assert(offsetof(grpMemberEventInfo_t, stopTime) == 294, "stopTime at 294");
static_assert(offsetof(grpMemberEventInfo_t, eventCreated) == 298, "eventCreated at 298");
static_assert(offsetof(grpMemberEventInfo_t, srcDeviceType) == 299, "srcDeviceType at 299");
static_assert(offsetof(grpMemberEventInfo_t, srcDeviceUid) == 301, "srcDeviceUid at 301");
static_assert(offsetof(grpMemberEventInfo_t, srcReid) == 309, "srcReid at 309");
static_assert(offsetof(grpMemberEventInfo_t, srcStartTime) == 341, "srcStartTime at 341");
/* last has no offset check of its own, but critical at 416 and a size of 418 leave only byte 417
   for it. */
static_assert(sizeof(remoteEvtTag_t) == 418, "remoteEvtTag_t size");
static_assert(offsetof(remoteEvtTag_t, critical) == 416, "critical at 416");
static_assert(sizeof(externalInputAction_t) == 8, "externalInputAction_t size");
static_assert(sizeof(liveStreamTarget_t) == 23, "liveStreamTarget_t size");
static_assert(offsetof(liveStreamTarget_t, port) == 20, "port at 20");
static_assert(sizeof(gpsLocationData_t) == 32, "gpsLocationData_t size");
static_assert(offsetof(gpsLocationData_t, latFraction) == 5, "latFraction at 5");
static_assert(offsetof(gpsLocationData_t, lonFraction) == 10, "lonFraction at 10");
static_assert(offsetof(gpsLocationData_t, timeFix) == 12, "timeFix at 12");
static_assert(offsetof(gpsLocationData_t, ntpOffset) == 20, "ntpOffset at 20");
static_assert(offsetof(gpsLocationData_t, timeQuality) == 24, "timeQuality at 24");
static_assert(offsetof(gpsLocationData_t, timeAccuracyScore) == 28, "score at 28");
/* A 4-byte tick and a 256-byte path leave no room for padding in 260 bytes, so this also holds
   path at offset 4. */
static_assert(sizeof(metricsFileReady_t) == 260, "metricsFileReady_t size");

#endif
