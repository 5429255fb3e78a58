// The dock handshake and the mass-storage gate, in process, against a base
// end written here on the same cipher calls.
#include "serial_harness.h"

#include "stash.h"

namespace {

using namespace usbtest;
using Frames = std::vector<Frame>;

// The base's side of the handshake.
struct Base {
    uint8_t schedule[512];
    explicit Base(const uint8_t *material = kDefaultHandshakeKey)
    {
        EXPECT_EQ(1, zel_createKey(material, kHandshakeKeyLen, schedule, sizeof schedule));
    }
    std::string encrypt(const std::string &text)
    {
        char out[512];
        EXPECT_EQ(1, zel_encrypt(text.c_str(), out, sizeof out, schedule, 0));
        return out;
    }
    std::string decrypt(const std::string &text)
    {
        char out[512];
        return zel_decrypt(text.c_str(), out, sizeof out, schedule) ? out : "<fail>";
    }
};

class Handshake : public SerialHarness {
protected:
    void SetUp() override
    {
        SerialHarness::SetUp();
        setTick(1000);
        root.file("/var/zel/device_config"); // the record's directory
    }
    void setTick(unsigned t) { root.write("/sys/bus/i2c/drivers/stm32/1-0042/systick", std::to_string(t) + "\n"); }
    void requireHandshake(uint32_t on)
    {
        uint8_t rec[STASH_DEVCFG_LEN] = {};
        rec[4] = static_cast<uint8_t>(on);
        ASSERT_EQ(0, PersistSaveDevCfg(rec));
    }
    uint32_t savedRequirement()
    {
        uint8_t rec[STASH_DEVCFG_LEN] = {};
        if (PersistGetDevCfg(rec) != 1)
            return 0xFFFFFFFF;
        return rec[4];
    }
    // Runs the whole exchange; the camera's local key as the base saw it.
    std::string handshake(Base &base)
    {
        feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt("BASE-CHALLENGE-17")));
        EXPECT_EQ((Frames{Ack(), Data(DECRYPTED_PAYLOAD, "BASE-CHALLENGE-17")}), sent());
        feed(FrameBytes(KEY_MATCH_SUCCESS, ""));
        Frames f = sent();
        EXPECT_EQ(2u, f.size());
        if (f.size() != 2 || f[1].command != ENCRYPTED_PAYLOAD)
            return "";
        std::string local = base.decrypt(f[1].payload);
        feed(FrameBytes(DECRYPTED_PAYLOAD, local));
        EXPECT_EQ((Frames{Ack(), Data(KEY_MATCH_SUCCESS)}), sent());
        return local;
    }
    Base base;
};

TEST_F(Handshake, NotRequiredMassStorageWithoutHandshake)
{
    initSerialModeHandshakeParms();
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    EXPECT_EQ((Frames{Ack()}), sent());
    EXPECT_EQ(USB_MODE_MASS_STORAGE, usbModeRequest);
    EXPECT_EQ(SERIAL_STATE_DONE, serialGetState());
    EXPECT_EQ(0xFFFFFFFFu, savedRequirement()) << "nothing saved";
    EXPECT_TRUE(log.contains("No valid dev cfg struct found in persistent storage"));
}

TEST_F(Handshake, CompletedHandshakeThrowsTheOneWaySwitch)
{
    initSerialModeHandshakeParms();
    EXPECT_TRUE(log.contains("zel_createKey success"));
    std::string local = handshake(base);
    EXPECT_EQ("AB12-12345-1000", local);
    EXPECT_TRUE(handshakeComplete());
    feed(FrameBytes(GO_TO_READ_ONLY_MS, ""));
    EXPECT_EQ((Frames{Ack()}), sent());
    EXPECT_EQ(USB_MODE_READ_ONLY, usbModeRequest);
    EXPECT_EQ(SERIAL_STATE_DONE, serialGetState());
    EXPECT_EQ(1u, savedRequirement());
    EXPECT_TRUE(log.contains("Throwing one-way switch to transition to permanent secure serial mode"));
    EXPECT_FALSE(handshakeInProgress());
    // no key material, local key or sealed text reaches the log
    for (const auto &t : log.texts()) {
        EXPECT_EQ(std::string::npos, t.find("AB12-12345-1000")) << t;
        EXPECT_EQ(std::string::npos, t.find("BASE-CHALLENGE")) << t;
    }

    // the switch holds for the rest of this power cycle too
    usbModeRequest = 0;
    serialSetState(SERIAL_STATE_IDLE);
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    EXPECT_EQ(0, usbModeRequest);
    EXPECT_NE(SERIAL_STATE_DONE, serialGetState());
}

TEST_F(Handshake, RequiredRefusesUntilAHandshakeCompletes)
{
    requireHandshake(1);
    initSerialModeHandshakeParms();
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    EXPECT_EQ((Frames{Ack()}), sent());
    EXPECT_EQ(0, usbModeRequest);
    EXPECT_TRUE(log.contains("Not going into mass storage mode: encryptedHandshakeEnabled: 1, "
                             "encryptedHandshakeInProgress: 0, encryptedHandshakeComplete: 0"));
    EXPECT_NE(SERIAL_STATE_DONE, serialGetState()) << "the serial phase goes on";

    // a handshake under way is not enough
    feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt(kMatchProbe)));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTED_PAYLOAD, kMatchProbe)}), sent());
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    sent();
    EXPECT_EQ(0, usbModeRequest);
    EXPECT_TRUE(handshakeInProgress()) << "flags unchanged";
    EXPECT_TRUE(log.contains("encryptedHandshakeInProgress: 1, encryptedHandshakeComplete: 0"));

    handshake(base);
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    EXPECT_EQ(USB_MODE_MASS_STORAGE, usbModeRequest);
    EXPECT_EQ(1u, savedRequirement());
}

TEST_F(Handshake, ProbesAndFailures)
{
    initSerialModeHandshakeParms();
    feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt(kNoMatchProbe)));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTED_PAYLOAD, kAlteredProbe)}), sent());
    EXPECT_EQ(14u, strlen(kAlteredProbe));
    EXPECT_EQ(0, strncmp(kAlteredProbe, kNoMatchProbe, 10));

    // a base on another key: decryption failure, handshake ended
    uint8_t other[kHandshakeKeyLen];
    memcpy(other, kDefaultHandshakeKey, sizeof other);
    other[0] ^= 0x80;
    Base stranger(other);
    feed(FrameBytes(ENCRYPTED_PAYLOAD, stranger.encrypt("BASE-CHALLENGE")));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTION_FAILURE)}), sent());
    EXPECT_FALSE(handshakeInProgress());
    EXPECT_TRUE(log.contains("Payload decrypt failure, resetting protocol"));

    // out of order: logged, nothing sent
    feed(FrameBytes(KEY_MATCH_SUCCESS, "") + FrameBytes(DECRYPTED_PAYLOAD, "x"));
    EXPECT_EQ((Frames{Ack(), Ack()}), sent());
    EXPECT_TRUE(log.contains("Received KEY_MATCH_SUCCESS (0x8010) while encrypted handshake not in-progress"));
    EXPECT_TRUE(log.contains("Received DECRYPTED_PAYLOAD (0x800D) while encrypted handshake not in-progress"));

    // a wrong answer to the camera's challenge
    feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt("C1")));
    feed(FrameBytes(KEY_MATCH_SUCCESS, ""));
    sent();
    feed(FrameBytes(DECRYPTED_PAYLOAD, "AB12-12345-999"));
    EXPECT_EQ((Frames{Ack(), Data(KEY_MATCH_FAILURE)}), sent());
    EXPECT_FALSE(handshakeInProgress());

    // the base's failure frames end a handshake; an unknown code too
    for (uint16_t end : {uint16_t(KEY_MATCH_FAILURE), uint16_t(DECRYPTION_FAILURE), uint16_t(0x800A)}) {
        feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt("C2")));
        sent();
        EXPECT_TRUE(handshakeInProgress());
        feed(FrameBytes(end, ""));
        EXPECT_EQ((Frames{Ack()}), sent());
        EXPECT_FALSE(handshakeInProgress()) << std::hex << end;
    }
    // and so does a frame time-out
    feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt("C3")) + std::string("\x02zel", 4));
    sent();
    clock.Advance(std::chrono::milliseconds(2100));
    ASSERT_TRUE(waitTimeout(0));
    EXPECT_FALSE(handshakeInProgress());
}

TEST_F(Handshake, TwoHandshakesMakeTwoLocalKeys)
{
    initSerialModeHandshakeParms();
    std::string first = handshake(base);
    setTick(1234);
    std::string second = handshake(base);
    EXPECT_EQ("AB12-12345-1000", first);
    EXPECT_EQ("AB12-12345-1234", second);
}

// A base without the key must not pass by sending the camera's own
// challenge back, nor by answering before a challenge exists.
TEST_F(Handshake, ReflectionAndEmptyAnswerDoNotComplete)
{
    initSerialModeHandshakeParms();
    // a replayed base challenge gets the camera to issue its own
    std::string replay = base.encrypt("BASE-CHALLENGE-OLD");
    feed(FrameBytes(ENCRYPTED_PAYLOAD, replay));
    sent();
    feed(FrameBytes(KEY_MATCH_SUCCESS, ""));
    Frames f = sent();
    ASSERT_EQ(2u, f.size());
    std::string sealedLocal = f[1].payload;
    // reflect it: the camera refuses to open its own challenge
    feed(FrameBytes(ENCRYPTED_PAYLOAD, sealedLocal));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTION_FAILURE)}), sent());
    EXPECT_FALSE(handshakeComplete());
    EXPECT_TRUE(log.contains("Payload is a challenge of this camera, resetting protocol"));

    // an empty answer right after a (replayed) challenge: no key issued yet
    feed(FrameBytes(ENCRYPTED_PAYLOAD, replay));
    sent();
    feed(FrameBytes(DECRYPTED_PAYLOAD, ""));
    EXPECT_EQ((Frames{Ack(), Data(KEY_MATCH_FAILURE)}), sent());
    EXPECT_FALSE(handshakeComplete());

    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    sent();
    EXPECT_EQ(USB_MODE_MASS_STORAGE, usbModeRequest) << "not required, nothing in progress";
    EXPECT_EQ(0xFFFFFFFFu, savedRequirement()) << "no switch without a completed handshake";
}

TEST_F(Handshake, MassStorageDisabledRefusesAfterAHandshakeToo)
{
    initSerialModeHandshakeParms();
    usbCfg->usbMassStorageDisabled = 1;
    handshake(base);
    feed(FrameBytes(GO_TO_MASS_STORAGE, ""));
    EXPECT_EQ((Frames{Ack()}), sent());
    EXPECT_EQ(0, usbModeRequest);
    EXPECT_NE(SERIAL_STATE_DONE, serialGetState());
    EXPECT_TRUE(log.contains("Ignoring mass storage transition"));
    EXPECT_FALSE(handshakeInProgress()) << "the handshake is ended";
    EXPECT_EQ(1u, savedRequirement()) << "the switch is still thrown";
}

TEST_F(Handshake, KeyMaterialSetting)
{
    // a setting with other material: the default base no longer matches
    std::string hex;
    for (size_t i = 0; i < kHandshakeKeyLen; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", static_cast<unsigned>(i));
        hex += b;
    }
    root.write(kHandshakeKeyFile, hex + "\n");
    initSerialModeHandshakeParms();
    feed(FrameBytes(ENCRYPTED_PAYLOAD, base.encrypt("X")));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTION_FAILURE)}), sent());
    uint8_t material[kHandshakeKeyLen];
    for (size_t i = 0; i < kHandshakeKeyLen; ++i)
        material[i] = static_cast<uint8_t>(i);
    Base configured(material);
    handshake(configured);
    EXPECT_TRUE(handshakeComplete());

    // a malformed setting leaves no key at all
    root.write(kHandshakeKeyFile, "00zz\n");
    initSerialModeHandshakeParms();
    EXPECT_TRUE(log.contains("zel_createKey FAILURE"));
    feed(FrameBytes(ENCRYPTED_PAYLOAD, configured.encrypt("X")));
    EXPECT_EQ((Frames{Ack(), Data(DECRYPTION_FAILURE)}), sent());
}

} // namespace
