/*
 * Plays the programmable logic device for cpldload: the tool's I2C transfers are handed to an
 * object here instead of the kernel. Transfer checks the framing and address, logs the command,
 * applies any failure the test has set up, then acts on the device state. Commands depend on each
 * other: enable comes before programming, an address command selects flash and page, and each page
 * programmed or read moves that page on. Only one object can receive transfers at a time.
 */
#include "fake_cpld.h"

#include <cerrno>
#include <cstring>

#include "cpldload.h"

namespace {

FakeCpld *current;

int Seam(int fd, struct i2c_rdwr_ioctl_data *data)
{
    return current->Transfer(fd, data);
}

uint32_t Be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

} // namespace

FakeCpld::FakeCpld()
{
    // Set before the hook goes in, since Seam uses it without a null test. The newest object takes
    // over from an older one.
    current = this;
    cpldSetI2cRdwr(Seam);
}

FakeCpld::~FakeCpld()
{
    cpldSetI2cRdwr(nullptr);
    current = nullptr;
}

std::vector<uint8_t> FakeCpld::Ops() const
{
    std::vector<uint8_t> ops;
    for (const auto &c : log)
        ops.push_back(c.op);
    return ops;
}

size_t FakeCpld::Count(uint8_t op) const
{
    size_t n = 0;
    for (const auto &c : log)
        n += c.op == op;
    return n;
}

std::vector<uint8_t> FakeCpld::ReadPage(uint32_t n) const
{
    const auto &flash = userSpace_ ? ufm : cfg;
    auto it = flash.find(n);
    // A page never programmed reads as zeros and is not added to the map, so the tests can count
    // programmed pages by size.
    return it == flash.end() ? std::vector<uint8_t>(16, 0) : it->second;
}

std::vector<uint8_t> &FakeCpld::Page(uint32_t n)
{
    auto &flash = userSpace_ ? ufm : cfg;
    auto &p = flash[n];
    p.resize(16, 0);
    return p;
}

int FakeCpld::Transfer(int, void *arg)
{
    auto *data = static_cast<struct i2c_rdwr_ioctl_data *>(arg);
    if (data->nmsgs < 1 || data->nmsgs > 2 || data->msgs[0].flags & I2C_M_RD) {
        errno = EINVAL;
        return -1;
    }
    const i2c_msg &m0 = data->msgs[0];
    for (unsigned i = 0; i < data->nmsgs; i++) {
        if (data->msgs[i].addr != addr) {
            errno = ENXIO; // nobody acknowledges
            return -1;
        }
    }
    CpldCommand c{m0.buf[0], 0, {}, 0, (m0.flags & I2C_M_IGNORE_NAK) != 0};
    uint8_t op = c.op;
    bool twoByte = op == 0x74 || op == 0xC6;
    if (m0.len != (twoByte ? 3 : 4)) {
        errno = EINVAL;
        return -1;
    }
    // The two-byte operand fills the upper bytes, so 08 00 is logged as 0x080000.
    c.operand = uint32_t(m0.buf[1]) << 16 | uint32_t(m0.buf[2]) << 8 | (twoByte ? 0 : m0.buf[3]);
    uint8_t *rd = nullptr;
    size_t len = 0;
    if (data->nmsgs == 2) {
        len = data->msgs[1].len;
        if (data->msgs[1].flags & I2C_M_RD) {
            rd = data->msgs[1].buf;
            c.readLen = len;
        } else {
            c.written.assign(data->msgs[1].buf, data->msgs[1].buf + len);
        }
    }
    // Logged before any injected failure, so failed attempts count; wrong framing or address
    // returned earlier and leaves no trace.
    log.push_back(c);

    int &n = seen_[op];
    n++;
    auto after = failOpAfter.find(op);
    auto fail = failOp.find(op);
    // A positive count is used up one failure at a time, a negative one never runs out, and
    // failOpAfter lets that many calls through first.
    if (fail != failOp.end() && fail->second != 0 && (after == failOpAfter.end() || n > after->second)) {
        if (fail->second > 0)
            fail->second--;
        errno = EIO;
        return -1;
    }

    // The command itself still succeeds; the failure stays set and shows at the next 0x3C.
    if (statusFailOn != 0 && op == statusFailOn)
        statusFails = true;
    const std::vector<uint8_t> &w = c.written;
    switch (op) {
    case 0xE0: PutBe32(rd, id); break;
    case 0xF0:
        rd[0] = alwaysBusy || busyLeft_ > 0;
        if (busyLeft_ > 0)
            busyLeft_--;
        break;
    case 0x3C: PutBe32(rd, statusFails ? 0x2000 : 0); break;
    case 0xC6:
    case 0x74: enabled = true; break;
    case 0x0E:
        cfg.clear(), ufm.clear();
        memset(featureRow, 0, sizeof featureRow), memset(featureBits, 0, sizeof featureBits);
        userCode = 0, done = false, erases++;
        Busy();
        break;
    case 0xB4:
        userSpace_ = w.at(0) == 0x40;
        page_ = uint32_t(w.at(2)) << 8 | w.at(3);
        break;
    case 0x70:
        if (!enabled)
            statusFails = true;
        Page(page_) = w;
        page_++;
        Busy();
        break;
    case 0x73: {
        // one page: its 16 bytes; more: 32 lead bytes, then each page but
        // the last asked for, 16 bytes and 4 filler bytes
        uint32_t pages = c.operand;
        std::vector<uint8_t> out;
        if (pages == 1) {
            out = ReadPage(page_);
            page_++;
        } else {
            out.assign(32, 0xA5);
            for (uint32_t i = 0; i + 1 < pages; i++) {
                std::vector<uint8_t> p = ReadPage(page_);
                // p is a copy, so the stored page stays intact; single-page reads are not changed.
                if (!userSpace_ && int(page_) == corruptCfgPage)
                    p[3] ^= 0x10;
                out.insert(out.end(), p.begin(), p.end());
                out.insert(out.end(), 4, 0x5A);
                page_++;
            }
        }
        // Fitted to the length asked for: 4 pages give 32 + 3 * 20 = 92 bytes, shorter reads are
        // cut and longer ones filled.
        out.resize(len, 0xEE);
        memcpy(rd, out.data(), len);
        break;
    }
    case 0xE4: memcpy(featureRow, w.data(), 8); break;
    case 0xE7: memcpy(rd, featureRow, 8); break;
    case 0xF8: memcpy(featureBits, w.data(), 2); break;
    case 0xFB: memcpy(rd, featureBits, 2); break;
    case 0xC2:
        userCode = Be32(w.data());
        Busy();
        break;
    case 0xC0: PutBe32(rd, userCode + userCodeDelta); break;
    case 0x5E:
        done = true;
        Busy();
        break;
    case 0x79:
        refreshes++;
        enabled = false;
        break;
    default: errno = EINVAL; return -1;
    }
    // Like the I2C_RDWR ioctl, success returns the number of messages done.
    return int(data->nmsgs);
}
