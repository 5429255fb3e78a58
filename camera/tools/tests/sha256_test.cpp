// SHA-256 against the FIPS 180-4 examples and against openssl, and the
// automatic card password against openssl over the masked blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zelsys/root.h>
#include <zelsys/runner.h>

#include "sdcard/sdcard.h"
#include "sdcard/sha256.h"
#include "zeltest/temp_root.h"

namespace {

// Checks the SHA-256 routines and the card password derived from them, using published digests and
// the openssl program as independent references. Digests are compared as lower-case hex so that a
// failure prints readable values, and hex constants are turned back into bytes where a calculation
// needs them. The openssl helper passes its input through a scratch file in a temporary root, so
// the program must be installed. The password and card-id tests first write a cid file below that
// root, because the code under test reads the card's identity from there.
std::string Hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> FromHex(const std::string &h)
{
    // Digits are taken in pairs and an odd last digit is dropped. Writing the bound as i + 1 keeps
    // an empty string from wrapping the unsigned size.
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// openssl's SHA-256 of data, as raw bytes.
std::vector<uint8_t> OpensslDigest(const std::string &dir, const std::vector<uint8_t> &data)
{
    std::string path = dir + "/msg.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
    std::string out;
    int st = zel::RunProgram({"openssl", "dgst", "-sha256", "-binary", path}, &out);
    EXPECT_EQ(st, 0) << "openssl dgst failed";
    return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(Sha256, FipsExamples)
{
    static const struct {
        std::string msg;
        size_t repeat;
        const char *digest;
    } rows[] = {
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &r : rows) {
        Sha256Ctx ctx;
        uint8_t d[SHA256_DIGEST_LEN];
        sha256Init(&ctx);
        // The last row feeds a million single bytes, so the context must carry partly filled
        // blocks across calls. The empty message still makes one update, of length zero.
        for (size_t i = 0; i < r.repeat; i++)
            sha256Update(&ctx, r.msg.data(), r.msg.size());
        sha256Final(&ctx, d);
        EXPECT_EQ(Hex(d, sizeof d), r.digest) << r.msg.substr(0, 16) << " x" << r.repeat;
    }
}

// Every length around the padding boundaries, fed whole and in uneven pieces.
TEST(Sha256, MatchesOpensslAcrossBlockBoundaries)
{
    zeltest::TempRoot tmp;
    // Padding adds one marker byte and an 8-byte length, so 55 bytes just fill one 64-byte block
    // (55 + 1 + 8) and 56 need a second. 119 and 120 are the same edge one block later.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        std::vector<uint8_t> data(len);
        // The multiplier is odd, so the pattern repeats only after 256 bytes and adjacent blocks
        // differ.
        for (size_t i = 0; i < len; i++)
            data[i] = static_cast<uint8_t>(i * 131 + 7);
        std::vector<uint8_t> want = OpensslDigest(tmp.path(), data);
        ASSERT_EQ(want.size(), 32u);

        uint8_t whole[32], pieces[32];
        sha256(data.data(), data.size(), whole);
        Sha256Ctx ctx;
        sha256Init(&ctx);
        // The position advances by the old step before the next one is computed, giving pieces of
        // 1, 4, 13, 40, 51, 14 and so on, which straddle block edges. The min trims the last
        // piece, and length 0 makes no update at all.
        for (size_t at = 0, step = 1; at < len; at += step, step = step * 3 % 70 + 1)
            sha256Update(&ctx, data.data() + at, std::min(step, len - at));
        sha256Final(&ctx, pieces);
        EXPECT_EQ(Hex(whole, 32), Hex(want.data(), 32)) << "length " << len;
        EXPECT_EQ(Hex(pieces, 32), Hex(want.data(), 32)) << "length " << len << " in pieces";
    }
}

// The automatic password: SHA-256 over (key ^ 0x36 | cid ^ 0x36), then over
// (key ^ 0x5c | inner digest), first 16 bytes; computed here with openssl.
TEST(GeneratePassword, MatchesOpensslOverMaskedBlocks)
{
    zeltest::TempRoot root;
    const std::vector<uint8_t> key = FromHex(ZEL_SD_DEVICE_KEY);
    // The loops below index 16 key bytes, so a key of another length has to stop the test here.
    ASSERT_EQ(key.size(), 16u);
    static const char *cids[] = {"035344534430384780ffffffff00a1c3", "1b534d3030303030108a2b3c4d0113b5"};
    std::string seen[2];
    for (int n = 0; n < 2; n++) {
        // The second pass replaces the file under the same device name, so a different password
        // can only come from reading the new id.
        root.write("/sys/block/mmcblk0/device/cid", std::string(cids[n]) + "\n");
        const std::vector<uint8_t> cid = FromHex(cids[n]);
        std::vector<uint8_t> inner, outer;
        for (int i = 0; i < 16; i++)
            inner.push_back(key[i] ^ 0x36);
        for (int i = 0; i < 16; i++)
            inner.push_back(cid[i] ^ 0x36);
        for (int i = 0; i < 16; i++)
            outer.push_back(key[i] ^ 0x5c);
        // The inner input is 32 bytes, masked key then masked id; the outer one is the 16 masked
        // key bytes followed by this 32-byte digest, 48 in all.
        std::vector<uint8_t> innerDigest = OpensslDigest(root.path(), inner);
        outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
        std::vector<uint8_t> want = OpensslDigest(root.path(), outer);
        ASSERT_EQ(want.size(), 32u);

        uint8_t pwd[16], again[16];
        ASSERT_EQ(generatePassword("/dev/mmcblk0", pwd), 16);
        ASSERT_EQ(generatePassword("/dev/mmcblk0", again), 16);
        // Only the first half of the 32-byte digest is used as the password.
        EXPECT_EQ(Hex(pwd, 16), Hex(want.data(), 16)) << cids[n];
        EXPECT_EQ(Hex(again, 16), Hex(pwd, 16)) << "same card, same password";
        seen[n] = Hex(pwd, 16);
    }
    EXPECT_NE(seen[0], seen[1]) << "different cards, different passwords";
}

// The CID file is named after the device's last path component; lower-case
// digits read as well.
TEST(GetCardId, ReadsSysfsFileOfTheNamedDevice)
{
    zeltest::TempRoot root;
    root.write("/sys/block/mmcblk1/device/cid", "00112233445566778899aabbccddeeff\n");
    uint8_t cid[16];
    ASSERT_EQ(getCardId("/dev/mmcblk1", cid), 1);
    EXPECT_EQ(Hex(cid, 16), "00112233445566778899aabbccddeeff");
    // 19 digits fall short of the 32 that 16 bytes need. The device is also named without a
    // directory here, and the parse error shows that its file was found all the same.
    root.write("/sys/block/mmcblk2/device/cid", "0011223344556677889");
    testing::internal::CaptureStderr();
    EXPECT_EQ(getCardId("mmcblk2", cid), SD_FATAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error parsing CID"), std::string::npos);
}

} // namespace
