// Field access of MfgData and DevStatus (see records.h).
#include "records.h"

#include "camcore.h"
#include "camcore_tools.h"
#include "stash.h"
#include "toolkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace records {

// Reads and edits two fixed-layout persistent records through tables that map short keys to byte
// offsets. PairLists splits a comma-separated list, looks up each key and calls the getter or
// setter it was built with, passing the table index as the field number. Each setter loads the
// whole record, changes one field and saves it, so every pair is stored before the next is parsed.
// The first bad key or missing value sets a flag that silences the rest of the run.
const Field kMfgFields[] = {
    {"sn", "Serial Number", MFG_SERIAL_NUMBER, 16, kSerial},
    {"pp", "PCBA Part Number", MFG_PCBA_PART, 16, kText},
    {"ps", "PCBA Serial Number", MFG_PCBA_SERIAL, 16, kText},
    {"pr", "PCBA Revision", MFG_PCBA_REV, 1, kRevision},
    {"ip", "Interface Part Number", MFG_IF_PART, 16, kText},
    {"is", "Interface Serial Number", MFG_IF_SERIAL, 16, kText},
    {"ir", "Interface Revision", MFG_IF_REV, 1, kRevision},
    {"tp", "Top Part Number", MFG_TOP_PART, 16, kText},
    {"w0", "Wlan0 MAC Address", MFG_WLAN0_MAC, 18, kMac},
    {"w1", "Wlan1 MAC Address", MFG_WLAN1_MAC, 18, kMac},
};
const size_t kMfgFieldCount = sizeof kMfgFields / sizeof kMfgFields[0];

// The accessors use only the offset and treat each field as a 32-bit little-endian number.
// setDevStatusData addresses these rows as 0 and 1, so their order must not change.
const Field kDevStatusFields[] = {
    {"sd", "SD Card Age", 0, 4, kText},
    {"ba", "Battery Age", 4, 4, kText},
};
const size_t kDevStatusFieldCount = sizeof kDevStatusFields / sizeof kDevStatusFields[0];

namespace {

uint32_t getLe(const unsigned char *p)
{
    // The casts come before the shifts, because a byte promoted to int and shifted by 24 could run
    // into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The record as read, or zero-filled when no location holds a valid one
// (never what the last location left in the buffer, such as an erased
// EEPROM's 0xFF bytes).
void readMfg(unsigned char *rec)
{
    memset(rec, 0, STASH_MFGDATA_LEN);
    // Any result other than 1 counts as no valid record, and the buffer is cleared again because
    // the call may have filled it.
    if (PersistGetMfgData(rec) != 1)
        memset(rec, 0, STASH_MFGDATA_LEN);
}

void readDevStatus(unsigned char *rec)
{
    memset(rec, 0, STASH_DEVSTATUS_LEN);
    if (PersistGetDevStatus(rec) != 1)
        memset(rec, 0, STASH_DEVSTATUS_LEN);
}

// At most width bytes of value, NUL-padded.
void putText(unsigned char *field, size_t width, const char *value)
{
    // A value as long as the field is stored without a terminator, which is why readers bound
    // their scan by the width. Clearing first removes the tail of a longer old value.
    size_t n = strnlen(value, width);
    memset(field, 0, width);
    memcpy(field, value, n);
}

} // namespace

void getMfgData(int field, char *out, size_t outSize)
{
    unsigned char rec[STASH_MFGDATA_LEN];
    readMfg(rec);
    // Emptied before the field check, so that a caller still gets a valid string after a bad
    // number.
    out[0] = '\0';
    if (field < 0 || static_cast<size_t>(field) >= kMfgFieldCount) {
        printf("Bad choice %d\n", field);
        return;
    }
    const Field &f = kMfgFields[field];
    const char *text = reinterpret_cast<const char *>(rec + f.offset);
    // A revision is a single byte with no terminator behind it; the other kinds end at a NUL or at
    // the field width.
    size_t n = f.kind == kRevision ? 1 : strnlen(text, f.width);
    // Cuts the text to leave room for the NUL, so outSize must be at least 1.
    if (n >= outSize)
        n = outSize - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

void setMfgData(int field, const char *value)
{
    unsigned char rec[STASH_MFGDATA_LEN];
    readMfg(rec);
    if (field < 0 || static_cast<size_t>(field) >= kMfgFieldCount) {
        printf("Bad choice: %d\n", field);
    } else {
        const Field &f = kMfgFields[field];
        unsigned char *at = rec + f.offset;
        switch (f.kind) {
        case kSerial: {
            // Starts from the stored code; it and the number are written together, and only if the
            // format check passes, so the two stay in step.
            uint32_t code = getLe(rec + MFG_SERIAL_CHECK);
            if (isSerialNumberFormatValid(value, &code)) {
                putLe(rec + MFG_SERIAL_CHECK, code);
                putText(at, f.width, value);
            } else {
                puts("Serial number must be in the form CCCC-XXXXX or CCCC-XXXXXX");
            }
            break;
        }
        case kText:
            putText(at, f.width, value);
            break;
        case kRevision:
            // Only the first character is kept: "B2" stores 'B', and an empty value stores NUL.
            at[0] = static_cast<unsigned char>(value[0]);
            break;
        case kMac:
            if (isMacAddressFormatValid(value))
                putText(at, f.width, value); // 17 characters and the NUL
            else
                puts("ERROR: Mac address must be in the form xx:xx:xx:xx:xx:xx where 'x' is a valid hex digit");
            break;
        }
    }
    PersistSaveMfgData(rec);
}

void getDevStatusData(int field, char *out, size_t outSize)
{
    unsigned char rec[STASH_DEVSTATUS_LEN];
    readDevStatus(rec);
    out[0] = '\0';
    if (field < 0 || static_cast<size_t>(field) >= kDevStatusFieldCount) {
        printf("Bad choice %d\n", field);
        return;
    }
    snprintf(out, outSize, "%u", getLe(rec + kDevStatusFields[field].offset));
}

void setDevStatusData(int field, const char *value)
{
    unsigned char rec[STASH_DEVSTATUS_LEN];
    readDevStatus(rec);
    if (field < 0 || static_cast<size_t>(field) >= kDevStatusFieldCount)
        printf("Bad choice: %d\n", field);
    else
        putLe(rec + kDevStatusFields[field].offset, static_cast<uint32_t>(atoi(value)));
    PersistSaveDevStatus(rec);
    // The segment is updated from the same buffer that was just saved, so both ages match it. If
    // the segment cannot be opened, the stored record still has the change.
    if (open_dev_status_shared_mem()) {
        setSdAgeShm(getLe(rec + kDevStatusFields[0].offset));
        setBatteryAgeShm(getLe(rec + kDevStatusFields[1].offset));
        close_dev_status_shared_mem();
    }
}

int PairLists::find(const char *key) const
{
    // Keys must match exactly, including case. The index found is the field number that the getter
    // and setter expect.
    for (size_t i = 0; i < count_; ++i)
        if (strcmp(fields_[i].key, key) == 0)
            return static_cast<int>(i);
    return -1;
}

namespace {

// Calls each(item, offset of the item in list) for the comma-separated
// items of list in order, until each returns false.
template <typename F> void forEachItem(const char *list, F each)
{
    std::string text(list);
    size_t at = 0;
    // For "sn=AB,pp=" the items are "sn=AB" at 0 and "pp=" at 6. An empty list or a trailing comma
    // yields no further item, but two commas in a row yield an empty one.
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!each(item, at) || comma == std::string::npos)
            return;
        at = comma + 1;
    }
}

} // namespace

// Pairs "key=value" separated by commas, handled in order.
void PairLists::Set(const char *list)
{
    if (ended_)
        return;
    forEachItem(list, [&](const std::string &item, size_t at) {
        size_t eq = item.find('=');
        // Without '=' the whole item serves as the key, so an unknown key is reported ahead of a
        // missing value.
        int field = find(item.substr(0, eq).c_str());
        if (field < 0) {
            // Prints from the bad item to the end of the list, whereas Show prints the item alone.
            printf("No match found for :%s\n", list + at);
            ended_ = true;
        } else if (eq == std::string::npos) {
            puts("No value given");
            ended_ = true;
        } else {
            // Splits at the first '=' only, so "pp=A=B" stores "A=B". A value the setter rejects
            // does not set the flag, and later pairs still run.
            set_(field, item.substr(eq + 1).c_str());
        }
        return !ended_;
    });
}

// Keys separated by commas: "<label> <value>" for each.
void PairLists::Show(const char *list)
{
    if (ended_)
        return;
    forEachItem(list, [&](const std::string &item, size_t) {
        int field = find(item.c_str());
        if (field < 0) {
            printf("No match found for :%s\n", item.c_str());
            ended_ = true;
            return false;
        }
        // Must exceed the widest text field, 18 bytes, or the getter would cut the value.
        char value[32];
        get_(field, value, sizeof value);
        printf("%s %s\n", fields_[field].label, value);
        return true;
    });
}

void PairLists::PrintUsage(const char *program, const char *const head[]) const
{
    camtool::PrintUsage(program, head);
    puts("\t-s XX=YY: set XX to YY where XX is");
    PrintKeys();
    puts("\t-g XX: display XX");
    PrintKeys();
}

void PairLists::PrintKeys() const
{
    for (size_t i = 0; i < count_; ++i)
        printf("\t\t %s : %s\n", fields_[i].key, fields_[i].label);
}

} // namespace records
