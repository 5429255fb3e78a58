// Field access of the persistent records the editors change: MfgData
// (mfgrecord) and DevStatus (statusrecord). Every change reads the whole
// record, changes one field and writes it back through libstash, which
// stores a fresh CRC-32 at every location.
#ifndef CAMTOOLS_RECORDS_H
#define CAMTOOLS_RECORDS_H

#include <stddef.h>

namespace records {

enum FieldKind { kText, kRevision, kSerial, kMac };

struct Field {
    const char *key;
    const char *label;
    size_t offset;
    size_t width;
    FieldKind kind;
};

// MfgData fields in table order (field number = index).
extern const Field kMfgFields[];
extern const size_t kMfgFieldCount;
// DevStatus fields: SD card age, battery age.
extern const Field kDevStatusFields[];
extern const size_t kDevStatusFieldCount;

// The field as text into out (outSize bytes); another number prints
// "Bad choice %d\n" and leaves out empty.
void getMfgData(int field, char *out, size_t outSize);
void setMfgData(int field, const char *value);
void getDevStatusData(int field, char *out, size_t outSize);
// Also copies both ages into the device-status segment.
void setDevStatusData(int field, const char *value);

// The -s and -g pair lists of both editors over a field table. Once a list
// was ended by an error, later lists of the same invocation do nothing.
class PairLists {
public:
    PairLists(const Field *fields, size_t count, void (*get)(int, char *, size_t), void (*set)(int, const char *))
        : fields_(fields), count_(count), get_(get), set_(set)
    {
    }
    void Set(const char *list);
    void Show(const char *list);
    // "Usage %s: \n", the lines of head (ended by nullptr), then the -s and
    // -g lines, each followed by the keys.
    void PrintUsage(const char *program, const char *const head[]) const;
    // "\t\t %s : %s\n" for each key and label.
    void PrintKeys() const;

private:
    int find(const char *key) const;

    const Field *fields_;
    size_t count_;
    void (*get_)(int, char *, size_t);
    void (*set_)(int, const char *);
    bool ended_ = false;
};

} // namespace records

#endif
