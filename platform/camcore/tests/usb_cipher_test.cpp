// USB port calls, the module list and the handshake cipher.
#include "camcore.h"
#include "camcore_cipher.h"
#include "camcore_usb.h"

#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(CamcoreUsb, ModeCallsAreJournalledAndPhyComesFromTheBoard)
{
    zeltest::TempRoot root;
    EXPECT_EQ(0, checkUsbPhyPower()) << "no board file: off";
    root.write("/run/camcore/board/usb_phy_power", "1\n");
    EXPECT_NE(0, checkUsbPhyPower());
    EXPECT_EQ(0, usbChangeMode(1, 0));
    EXPECT_EQ(0, usbChangeMode(4, 0));
    std::string j = root.read("/run/camcore/journal");
    EXPECT_NE(std::string::npos, j.find(" usbChangeMode 1 0\n"));
    EXPECT_NE(std::string::npos, j.find(" usbChangeMode 4 0\n"));
    // The journal is appended to, so the position of an entry shows the order of the calls.
    EXPECT_LT(j.find("usbChangeMode 1 0"), j.find("usbChangeMode 4 0"));
}

TEST(CamcoreUsb, ModuleListMatchesWholeNames)
{
    zeltest::TempRoot root;
    // An unreadable list gives -1, which callers can tell from 0, a list that lacks the module.
    EXPECT_EQ(-1, isModuleLoaded("g_serial")) << "no list";
    // The first row starts with g_serial but names a longer module, so a prefix or substring
    // search would wrongly find g_serial.
    root.write("/proc/modules", "g_serial_x 100 0 - Live 0x0\n"
                                "g_multi_ser_ms 2000 1 - Live 0x0\n"
                                "usbcore 300000 3 g_multi_ser_ms, Live 0x0\n");
    EXPECT_EQ(0, isModuleLoaded("g_serial"));
    EXPECT_EQ(1, isModuleLoaded("g_multi_ser_ms"));
    EXPECT_EQ(1, isModuleLoaded("usbcore"));
    EXPECT_EQ(0, isModuleLoaded("g_mass_storage"));
    EXPECT_EQ(0, isModuleLoaded(""));
}

// SetUp runs before each test, so every test starts from the same material and a newly made
// schedule.
class Cipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pattern is fixed so that runs repeat: 3, 10, 17 and so on, wrapping at 256, so index
        // 36 gives 255 and index 37 gives 6.
        for (int i = 0; i < 64; ++i)
            material[i] = static_cast<uint8_t>(i * 7 + 3);
        ASSERT_EQ(1, zel_createKey(material, 64, schedule, sizeof schedule));
    }
    uint8_t material[64];
    uint8_t schedule[512];
};

TEST_F(Cipher, RoundTripIsPrintableAndFresh)
{
    // The lengths are the shortest text tried, a 15-character one and the longest that zel_encrypt
    // accepts.
    for (std::string text : {std::string("A"), std::string("AB12-12345-4711"), std::string(ZEL_CIPHER_PLAIN_MAX, 'x')}) {
        char enc[512], enc2[512], dec[512];
        ASSERT_EQ(1, zel_encrypt(text.c_str(), enc, sizeof enc, schedule, 0)) << text.size();
        ASSERT_EQ(1, zel_encrypt(text.c_str(), enc2, sizeof enc2, schedule, 0));
        // Equal plaintexts must not be recognisable from their ciphertexts, so callers cannot
        // compare encrypted strings to compare the texts.
        EXPECT_STRNE(enc, enc2) << "a fresh nonce each time";
        EXPECT_LE(strlen(enc), size_t(ZEL_CIPHER_TEXT_MAX));
        // The ciphertext has to travel as one text word, so a space is refused although isprint
        // accepts it.
        for (const char *p = enc; *p; ++p)
            EXPECT_TRUE(isprint(static_cast<unsigned char>(*p)) && *p != ' ') << enc;
        ASSERT_EQ(1, zel_decrypt(enc, dec, sizeof dec, schedule));
        EXPECT_EQ(text, dec);
    }
    // the same material makes the same key in another schedule
    uint8_t other[64];
    // A 64-byte schedule is enough; the 512 bytes of the fixture are only room to spare. The text
    // is encrypted with one schedule and decrypted with the other, which works only if both hold
    // the same key.
    ASSERT_EQ(1, zel_createKey(material, 64, other, sizeof other));
    char enc[512], dec[512];
    ASSERT_EQ(1, zel_encrypt("probe", enc, sizeof enc, other, 0));
    ASSERT_EQ(1, zel_decrypt(enc, dec, sizeof dec, schedule));
    EXPECT_STREQ("probe", dec);
}

TEST_F(Cipher, RefusesWhatItCannotOpenOrHold)
{
    char enc[512], dec[512];
    ASSERT_EQ(1, zel_encrypt("AB12-12345-99", enc, sizeof enc, schedule, 0));

    uint8_t material2[64];
    memcpy(material2, material, 64);
    // One flipped bit in the last byte is the smallest change, and shows that the end of the
    // material also counts towards the key.
    material2[63] ^= 1;
    uint8_t wrong[64];
    ASSERT_EQ(1, zel_createKey(material2, 64, wrong, sizeof wrong));
    EXPECT_EQ(0, zel_decrypt(enc, dec, sizeof dec, wrong)) << "wrong key";

    // Every fifth character is swapped for a different one, A for B and anything else for A, so
    // each round really alters the text. Decryption must then fail, not return a damaged
    // plaintext.
    for (size_t i = 0; i < strlen(enc); i += 5) {
        std::string t = enc;
        t[i] = t[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(0, zel_decrypt(t.c_str(), dec, sizeof dec, schedule)) << "altered at " << i;
    }
    EXPECT_EQ(0, zel_decrypt("", dec, sizeof dec, schedule));
    EXPECT_EQ(0, zel_decrypt("not base64!", dec, sizeof dec, schedule));
    EXPECT_EQ(0, zel_decrypt("QUJD", dec, sizeof dec, schedule)) << "too short";
    EXPECT_EQ(0, zel_decrypt(std::string(600, 'A').c_str(), dec, sizeof dec, schedule)) << "too long";
    // The plaintext has 13 characters, so 5 bytes cannot hold it with its terminator.
    EXPECT_EQ(0, zel_decrypt(enc, dec, 5, schedule)) << "output too small";
    // One character above the limit is refused, not cut short. From here on enc is only an output
    // buffer and its earlier ciphertext is no longer needed.
    EXPECT_EQ(0, zel_encrypt(std::string(ZEL_CIPHER_PLAIN_MAX + 1, 'x').c_str(), enc, sizeof enc, schedule, 0));
    EXPECT_EQ(0, zel_encrypt("x", enc, 10, schedule, 0)) << "output too small";
    EXPECT_EQ(0, zel_encrypt("x", enc, sizeof enc, schedule, 1)) << "unknown flags";
    uint8_t blank[64] = {};
    // This schedule was never filled by zel_createKey, and zel_encrypt has to notice that itself.
    EXPECT_EQ(0, zel_encrypt("x", enc, sizeof enc, blank, 0)) << "no key in the schedule";
    EXPECT_EQ(0, zel_createKey(material, 8, blank, sizeof blank)) << "too little material";
    // The same material succeeded with 64 bytes above, so only the size of 20 can be the reason
    // for the refusal.
    EXPECT_EQ(0, zel_createKey(material, 64, blank, 20)) << "schedule too small";
}

} // namespace
