// The dock handshake (a mutual challenge on the shared key) and the gate
// that mass-storage requests pass. Handlers run in the serial receive
// thread; the flags are also cleared from the frame timer's thread and by
// the thread that stops the receiver.
#include "usblinkd.h"

#include "camcore.h"
#include "camcore_cipher.h"
#include "stash.h"
#include "zelsys/root.h"

#include <cctype>
#include <cstring>
#include <fstream>

// Decides whether a base may switch the camera to mass storage. The base opens with an encrypted
// text, which the camera decrypts and returns; KEY_MATCH_SUCCESS from the base then makes the
// camera send its own encrypted challenge, and the right answer to that sets
// encryptedHandshakeComplete. handleMassStorageMode spends this result on one request.
// initSerialModeHandshakeParms must have loaded the device record and the key schedule before. A
// failed decryption or a wrong answer clears the progress flags, so the base has to begin again.
const uint8_t kDefaultHandshakeKey[kHandshakeKeyLen] = {
    0x4b, 0x1d, 0x93, 0x2e, 0x77, 0xc0, 0x5a, 0x18, 0xe6, 0x3f, 0x81, 0xd4, 0x29, 0xb7, 0x60, 0x0c,
    0x95, 0x4a, 0xf2, 0x3b, 0x6d, 0x17, 0xa8, 0xce, 0x52, 0x09, 0xbe, 0x74, 0xe1, 0x36, 0x8f, 0xd0,
    0x2c, 0x67, 0x9a, 0x13, 0xf5, 0x48, 0xbb, 0x06, 0x71, 0xdc, 0x35, 0x8e, 0xa2, 0x5f, 0xc9, 0x1a,
    0xe8, 0x43, 0x7c, 0xb1, 0x0f, 0x96, 0x2d, 0x68, 0xd3, 0x5e, 0x84, 0x19, 0xfa, 0x27, 0xac, 0x61,
};

namespace {

// Byte offsets in the stored record; each field is a 32-bit number, low byte first, read with
// rd32.
enum { DEVCFG_DISABLE_MS = 0, DEVCFG_HANDSHAKE = 4, DEVCFG_CRC = 8 };

uint8_t devCfg[STASH_DEVCFG_LEN];
std::atomic<uint8_t> encryptedHandshakeInProgress{0};
std::atomic<uint8_t> encryptedHandshakeComplete{0};
std::atomic<uint32_t> handshakeRequired{0};
uint8_t keySchedule[512];
// The receive thread's own: the challenge this camera sent, "" when none
// is outstanding.
std::string localSerialKey;
char encryptedLocalKey[512];

uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The key material: the setting file's 128 hexadecimal digits, else the
// built-in default. false when the setting exists but is malformed.
bool loadKeyMaterial(uint8_t out[kHandshakeKeyLen])
{
    std::ifstream in(zel::RootPath(kHandshakeKeyFile));
    if (!in) {
        memcpy(out, kDefaultHandshakeKey, kHandshakeKeyLen);
        return true;
    }
    // Blanks and line ends are dropped, so the digits may be spread over several lines; what
    // remains must be exactly two digits per key byte.
    std::string text, word;
    while (in >> word)
        text += word;
    if (text.size() != 2 * kHandshakeKeyLen)
        return false;
    for (size_t i = 0; i < kHandshakeKeyLen; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        // Both characters are tested because strtoul alone would take a pair such as +5 as 5.
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return true;
}

std::string serialNumberText()
{
    if (!usbCfg)
        return "";
    return std::string(usbCfg->serialNumber, strnlen(usbCfg->serialNumber, sizeof usbCfg->serialNumber));
}

// A text of the form this camera's challenges take ("<serial>-<tick>"):
// only this camera makes them, so a base that sends one back reflects it.
bool isOwnChallenge(const char *text)
{
    // With serial number AB12-12345 the text AB12-12345-778 matches, while AB12-12345- and
    // AB12-12345-77x do not.
    std::string prefix = serialNumberText() + "-";
    if (strncmp(text, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char *digits = text + prefix.size();
    if (!*digits)
        return false;
    for (const char *p = digits; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

void handleEncryptedPayload(const char *payload)
{
    zlog_notice(cat, "Processing ENCRYPTED_PAYLOAD (0x800E)");
    // Set before the decryption, since resetEncryptedHandshakeProtocol does nothing unless a
    // handshake is in progress. A new opening text also takes back an earlier completion.
    encryptedHandshakeInProgress = 1;
    encryptedHandshakeComplete = 0;
    localSerialKey.clear(); // a restart forgets the earlier challenge
    char plain[512];
    if (zel_decrypt(payload, plain, sizeof plain, keySchedule) == 0) {
        zlog_error(cat, "Payload decrypt failure, resetting protocol");
        sendSerialTxPacket(DECRYPTION_FAILURE, nullptr, 0);
        resetEncryptedHandshakeProtocol();
        return;
    }
    if (isOwnChallenge(plain)) {
        zlog_error(cat, "Payload is a challenge of this camera, resetting protocol");
        memset(plain, 0, sizeof plain);
        sendSerialTxPacket(DECRYPTION_FAILURE, nullptr, 0);
        resetEncryptedHandshakeProtocol();
        return;
    }
    // For the text kNoMatchProbe the base gets kAlteredProbe instead of its own text. answer may
    // point into plain, so the memset below has to follow the send.
    const char *answer = strcmp(plain, kNoMatchProbe) == 0 ? kAlteredProbe : plain;
    sendSerialTxPacket(DECRYPTED_PAYLOAD, answer, strlen(answer));
    zlog_notice(cat, "Sent DECRYPTED_PAYLOAD (0x800D)");
    memset(plain, 0, sizeof plain);
}

void handleKeyMatchSuccess()
{
    zlog_notice(cat, "Processing KEY_MATCH_SUCCESS (0x8010)");
    if (!encryptedHandshakeInProgress) {
        zlog_error(cat, "Received KEY_MATCH_SUCCESS (0x8010) while encrypted handshake not in-progress");
        return;
    }
    // Serial number and tick form the challenge, such as AB12-12345-778, kept in plain for
    // comparison with the answer. A repeated KEY_MATCH_SUCCESS replaces it, and then only the
    // latest one can be answered.
    localSerialKey = serialNumberText() + "-" + std::to_string(getSysTick());
    if (zel_encrypt(localSerialKey.c_str(), encryptedLocalKey, sizeof encryptedLocalKey, keySchedule, 0) == 0) {
        zlog_error(cat, "Local key encrypt failure, resetting protocol");
        localSerialKey.clear();
        resetEncryptedHandshakeProtocol();
        return;
    }
    sendSerialTxPacket(ENCRYPTED_PAYLOAD, encryptedLocalKey, strlen(encryptedLocalKey));
}

void handleDecryptedPayload(const char *payload)
{
    zlog_notice(cat, "Processing DECRYPTED_PAYLOAD (0x800D)");
    if (!encryptedHandshakeInProgress) {
        zlog_error(cat, "Received DECRYPTED_PAYLOAD (0x800D) while encrypted handshake not in-progress");
        return;
    }
    // one answer per challenge, and none before a challenge was sent
    bool match = !localSerialKey.empty() && localSerialKey == payload;
    // Cleared whether or not it matched. A second answer finds it empty and is refused, which also
    // drops a handshake already complete.
    localSerialKey.clear();
    if (match) {
        zlog_notice(cat, "Local key decrypted by the base: handshake complete");
        sendSerialTxPacket(KEY_MATCH_SUCCESS, nullptr, 0);
        encryptedHandshakeComplete = 1;
    } else {
        zlog_error(cat, "Local key not decrypted by the base: handshake failed");
        sendSerialTxPacket(KEY_MATCH_FAILURE, nullptr, 0);
        resetEncryptedHandshakeProtocol();
    }
}

} // namespace

void initSerialModeHandshakeParms()
{
    // Without a valid record the fields read as 0, so no handshake is demanded at first.
    if (PersistGetDevCfg(devCfg) != 1) {
        zlog_warn(cat, "No valid dev cfg struct found in persistent storage");
        memset(devCfg, 0, sizeof devCfg);
    }
    handshakeRequired = rd32(devCfg + DEVCFG_HANDSHAKE);
    zlog_notice(cat, "devCfg.bDisableUsbMassStorage: %d. devCfg.bEncryptedHandshakeEnabled: %d, devCfg.crc: %d",
                static_cast<int>(rd32(devCfg + DEVCFG_DISABLE_MS)), static_cast<int>(rd32(devCfg + DEVCFG_HANDSHAKE)),
                static_cast<int>(rd32(devCfg + DEVCFG_CRC)));
    uint8_t material[kHandshakeKeyLen];
    // Cleared first, so that a malformed setting does not leave the schedule of an earlier load in
    // use.
    memset(keySchedule, 0, sizeof keySchedule);
    if (!loadKeyMaterial(material)) {
        zlog_error(cat, "Handshake key setting %s is malformed: no key", kHandshakeKeyFile);
        zlog_error(cat, "zel_createKey FAILURE");
        return;
    }
    if (zel_createKey(material, kHandshakeKeyLen, keySchedule, sizeof keySchedule) == 0)
        zlog_error(cat, "zel_createKey FAILURE");
    else
        zlog_notice(cat, "zel_createKey success");
    memset(material, 0, sizeof material);
}

// The complete flag is set only while a handshake is in progress, so clearing both under this one
// test leaves neither behind.
void resetEncryptedHandshakeProtocol()
{
    if (encryptedHandshakeInProgress) {
        encryptedHandshakeInProgress = 0;
        encryptedHandshakeComplete = 0;
    }
}

bool handshakeInProgress()
{
    return encryptedHandshakeInProgress != 0;
}

bool handshakeComplete()
{
    return encryptedHandshakeComplete != 0;
}

// payload must end in a NUL, which the receiver appends, because the handlers read it as a C
// string; the length is not used.
void handleHandshakeCommand(uint16_t command, const char *payload, size_t)
{
    switch (command) {
    case ENCRYPTED_PAYLOAD:
        handleEncryptedPayload(payload);
        break;
    case KEY_MATCH_SUCCESS:
        handleKeyMatchSuccess();
        break;
    case DECRYPTED_PAYLOAD:
        handleDecryptedPayload(payload);
        break;
    case KEY_MATCH_FAILURE:
        zlog_notice(cat, "Processing KEY_MATCH_FAILURE (0x8011), resetting protocol");
        resetEncryptedHandshakeProtocol();
        break;
    case DECRYPTION_FAILURE:
        zlog_notice(cat, "Processing DECRYPTION_FAILURE (0x800F), resetting protocol");
        resetEncryptedHandshakeProtocol();
        break;
    default:
        break;
    }
}

void handleMassStorageMode(uint16_t command)
{
    uint32_t required = handshakeRequired;
    uint8_t inProgress = encryptedHandshakeInProgress;
    uint8_t complete = encryptedHandshakeComplete;
    // Refused when a handshake is demanded, or merely begun, but not complete. If it is demanded
    // and none was begun, the subscribers are told; with one under way the request is dropped with
    // a log line only, and the base can still finish. With none demanded and none begun the
    // request passes.
    if ((required || inProgress) && !complete) {
        zlog_warn(cat,
                  "Not going into mass storage mode: encryptedHandshakeEnabled: %d, encryptedHandshakeInProgress: %d, "
                  "encryptedHandshakeComplete: %d",
                  static_cast<int>(required), inProgress, complete);
        if (required && !inProgress)
            send_msg_to_subsc(MSG_MASS_STORAGE_IGNORED, nullptr, 0);
        return;
    }
    // The base completed a handshake that was not demanded; from here on it is. The stored record
    // is read afresh and one field changed, so its other fields keep their values.
    if (complete && !required) {
        zlog_notice(cat, "Throwing one-way switch to transition to permanent secure serial mode");
        uint8_t record[STASH_DEVCFG_LEN];
        if (PersistGetDevCfg(record) != 1)
            memset(record, 0, sizeof record);
        wr32(record + DEVCFG_HANDSHAKE, 1);
        if (PersistSaveDevCfg(record) != 0)
            zlog_error(cat, "Saving the device configuration failed");
        // later requests in this power cycle need the handshake too
        memcpy(devCfg, record, sizeof devCfg);
        handshakeRequired = 1;
    }
    // A completed handshake is good for one request, even one that is ignored below; the next
    // needs a new handshake.
    resetEncryptedHandshakeProtocol();
    if (usbCfg && usbCfg->usbMassStorageDisabled) {
        zlog_notice(cat, "Ignoring mass storage transition");
        send_msg_to_subsc(MSG_MASS_STORAGE_IGNORED, nullptr, 0);
        return;
    }
    // A mode chosen earlier in this serial phase stays, but the phase still ends.
    if (usbModeRequest != USB_MODE_NONE) {
        zlog_notice(cat, "Ignoring additional mode command");
    } else {
        zlog_notice(cat, "SERIAL DONE");
        usbModeRequest = command == GO_TO_READ_ONLY_MS ? USB_MODE_READ_ONLY : USB_MODE_MASS_STORAGE;
    }
    // The main loop leaves serial mode once it sees DONE, so the request has to be stored before
    // this.
    serialSetState(SERIAL_STATE_DONE);
}
