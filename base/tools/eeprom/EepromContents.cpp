// EepromContents: the identity EEPROM image.
#include "eeprom/EepromContents.h"

#include "zellib/LogClient.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <memory>

namespace {

// Keeps the whole EEPROM image in one byte array, which the getters and setters access at the
// fixed offsets below. Load fills the array from the file, checks the magic and upgrades older
// layouts; the setters change only the array, so nothing reaches the device until Save writes it
// all back. Call Load before Save, or the fields not set by hand are written as zeros.
constexpr size_t kMagicAt = 0;
constexpr size_t kBoardTypeAt = 4, kBoardTypeWidth = 8;
constexpr size_t kLayoutAt = 12;
constexpr size_t kReservedAt = 13;
constexpr size_t kSerialAt = 16, kSerialWidth = 12;
constexpr size_t kRoomAt = 28, kRoomWidth = 32;
constexpr size_t kLanMacAt = 60, kWlanMacAt = 66;
constexpr size_t kLedAt = 80;
// The last field ends at 100 + 16 = 116, exactly kSize, so a field added after it needs a larger
// image.
constexpr size_t kTopPnAt = 84, kPcbaPnAt = 100, kPnWidth = 16;

// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

} // namespace

const char *const EepromContents::kDevicePath = "/sys/bus/i2c/devices/0-0050/eeprom";

EepromContents::EepromContents(const std::string &path) : path_(path) {}

bool EepromContents::Load()
{
    std::unique_ptr<FILE, FileCloser> f(fopen(path_.c_str(), "rb"));
    if (!f) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "Unable to open i2c EEPROM data [" << path_ << "]";
        return false;
    }
    // Reading into a local array leaves image_ as it was when the read comes up short. A magic
    // mismatch is found later, after image_ has been replaced.
    std::array<uint8_t, kSize> read{};
    if (fread(read.data(), 1, kSize, f.get()) != kSize) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "Error reading " << kSize << " bytes from EEPROM";
        return false;
    }
    image_ = read;
    const uint32_t magic = U32(kMagicAt);
    if (magic != kMagic) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "EEPROM magic number mismatch " << magic << " != " << kMagic;
        return false;
    }
    Migrate();
    loaded_ = true;
    return true;
}

// Upgrades the image in memory only; the file keeps its old layout until Save.
void EepromContents::Migrate()
{
    int step;
    // A nonzero reserved byte or a layout of 0 is treated as the oldest layout, whatever else the
    // version byte says, and bytes 13 to 15 are cleared.
    if (image_[kReservedAt] != 0 || image_[kLayoutAt] == 0) {
        memset(&image_[kReservedAt], 0, 3);
        step = 1;
    } else if (image_[kLayoutAt] < kLayout) {
        step = image_[kLayoutAt];
    } else {
        return;
    }
    // Only the oldest layout gets a default brightness and an empty room id; layout 2 keeps both
    // and gains just the part numbers.
    if (step == 1) {
        PutU32(kLedAt, 255);
        image_[kRoomAt] = 0;
    }
    // Blank part numbers are 16 spaces, so their getters return 16 spaces rather than an empty
    // string.
    memset(&image_[kTopPnAt], ' ', kPnWidth);
    memset(&image_[kPcbaPnAt], ' ', kPnWidth);
    image_[kLayoutAt] = kLayout;
}

// An image that was never loaded draws a warning but is still written.
bool EepromContents::Save()
{
    if (!loaded_)
        ZEL_LOC_LOG(SystemdLogMsg, LVL_WRN) << "EEPROM has not been loaded";
    PutU32(kMagicAt, kMagic);
    std::unique_ptr<FILE, FileCloser> f(fopen(path_.c_str(), "wb"));
    if (!f) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "Unable to open i2c EEPROM data [" << path_ << "]";
        return false;
    }
    const bool written = fwrite(image_.data(), 1, kSize, f.get()) == kSize;
    // Released from the pointer so that the result of fclose can be checked: buffered bytes may
    // reach the file only then, and a write error may first show there. fclose stands first in the
    // condition so that it also runs after a short fwrite.
    FILE *raw = f.release();
    if (fclose(raw) != 0 || !written) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_ERR) << "Error reading " << kSize << " bytes from eeprom";
        return false;
    }
    return true;
}

std::string EepromContents::Text(size_t offset, size_t width) const
{
    const char *p = reinterpret_cast<const char *>(&image_[offset]);
    // A full field has no zero byte, so the length is capped at the width.
    return std::string(p, strnlen(p, width));
}

void EepromContents::SetText(size_t offset, size_t width, const std::string &text, const char *truncated)
{
    if (text.size() > width) {
        ZEL_LOC_LOG(SystemdLogMsg, LVL_WRN) << truncated;
        memcpy(&image_[offset], text.data(), width);
        return;
    }
    memcpy(&image_[offset], text.data(), text.size());
    // A text of exactly the field width gets no zero: after a 12-byte serial number at 16 it would
    // land on byte 28, the start of the room id.
    if (text.size() < width)
        image_[offset + text.size()] = 0;
}

uint32_t EepromContents::U32(size_t offset) const
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return static_cast<uint32_t>(image_[offset]) | static_cast<uint32_t>(image_[offset + 1]) << 8 |
           static_cast<uint32_t>(image_[offset + 2]) << 16 | static_cast<uint32_t>(image_[offset + 3]) << 24;
}

void EepromContents::PutU32(size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; i++)
        image_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string EepromContents::GetSerialNumber() const
{
    const std::string s = Text(kSerialAt, kSerialWidth);
    // Shorter serial numbers skip this test. The cast is needed because isalpha is undefined for
    // negative char values.
    if (s.size() == kSerialWidth && !isalpha(static_cast<unsigned char>(s[0])))
        return std::string();
    return s;
}

std::string EepromContents::GetRoomID() const
{
    return Text(kRoomAt, kRoomWidth);
}

std::string EepromContents::GetBoardType() const
{
    return Text(kBoardTypeAt, kBoardTypeWidth);
}

std::string EepromContents::GetTopPartNumber() const
{
    return Text(kTopPnAt, kPnWidth);
}

std::string EepromContents::GetPCBAPartNumber() const
{
    return Text(kPcbaPnAt, kPnWidth);
}

bool EepromContents::GetLanMAC(uint8_t mac[6]) const
{
    memcpy(mac, &image_[kLanMacAt], 6);
    return true;
}

bool EepromContents::GetWlanMAC(uint8_t mac[6]) const
{
    memcpy(mac, &image_[kWlanMacAt], 6);
    return true;
}

uint32_t EepromContents::GetLedBrightness() const
{
    return U32(kLedAt);
}

// Returns true even when the text was cut; only the log tells of it. The other text setters do the
// same.
bool EepromContents::SetSerialNumber(const std::string &text)
{
    SetText(kSerialAt, kSerialWidth, text, "Truncating serial number");
    return true;
}

bool EepromContents::SetRoomID(const std::string &text)
{
    SetText(kRoomAt, kRoomWidth, text, "Truncating Room ID");
    return true;
}

bool EepromContents::SetTopPartNumber(const std::string &text)
{
    SetText(kTopPnAt, kPnWidth, text, "Truncating part number");
    return true;
}

bool EepromContents::SetPCBAPartNumber(const std::string &text)
{
    SetText(kPcbaPnAt, kPnWidth, text, "Truncating part number");
    return true;
}

bool EepromContents::SetLanMAC(const uint8_t mac[6])
{
    memcpy(&image_[kLanMacAt], mac, 6);
    return true;
}

bool EepromContents::SetWlanMAC(const uint8_t mac[6])
{
    memcpy(&image_[kWlanMacAt], mac, 6);
    return true;
}

void EepromContents::SetLedBrightness(uint32_t value)
{
    PutU32(kLedAt, value);
}
