// The base's identity EEPROM: a 116-byte little-endian image (magic,
// board type, layout version, serial number, room id, LAN and WLAN MAC
// addresses, LED brightness, part numbers), read from and written to the
// kernel's file of the device ("/sys/bus/i2c/devices/0-0050/eeprom" on the
// base; the caller roots it).
//
// Load checks the magic and migrates older layouts to layout 3 in memory;
// Save always writes the magic first. Text fields hold plain bytes: a
// shorter text ends at a zero byte, a full one has none. Errors are logged
// and reported by the result; nothing throws.
#ifndef EEPROM_EEPROMCONTENTS_H
#define EEPROM_EEPROMCONTENTS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

class EepromContents {
public:
    static constexpr size_t kSize = 116;
    static constexpr uint32_t kMagic = 0xEE3355AA;
    static constexpr uint8_t kLayout = 3;
    static const char *const kDevicePath; // "/sys/bus/i2c/devices/0-0050/eeprom"

    explicit EepromContents(const std::string &path);
    virtual ~EepromContents() = default;

    bool Load();
    bool Save();
    bool loaded() const { return loaded_; }
    const std::array<uint8_t, kSize> &image() const { return image_; }

    // Empty when all 12 bytes are used and the first is not a letter.
    std::string GetSerialNumber() const;
    std::string GetRoomID() const;
    std::string GetBoardType() const;
    std::string GetTopPartNumber() const;
    std::string GetPCBAPartNumber() const;
    bool GetLanMAC(uint8_t mac[6]) const;
    bool GetWlanMAC(uint8_t mac[6]) const;
    uint32_t GetLedBrightness() const;

    bool SetSerialNumber(const std::string &text);
    bool SetRoomID(const std::string &text);
    bool SetTopPartNumber(const std::string &text);
    bool SetPCBAPartNumber(const std::string &text);
    bool SetLanMAC(const uint8_t mac[6]);
    bool SetWlanMAC(const uint8_t mac[6]);
    void SetLedBrightness(uint32_t value);

private:
    std::string Text(size_t offset, size_t width) const;
    // Copies at most width bytes; a shorter text gets one zero after it.
    void SetText(size_t offset, size_t width, const std::string &text, const char *truncated);
    uint32_t U32(size_t offset) const;
    void PutU32(size_t offset, uint32_t value);
    void Migrate();

    std::string path_;
    std::array<uint8_t, kSize> image_{};
    bool loaded_ = false;
};

#endif
