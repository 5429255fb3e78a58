// Field codec: byte layouts, results, reads past the end, in-place patching,
// and a data element built from the codec.
#include "dcp/DataElement.h"
#include "dcp/MessageSetTypes.h"
#include "dcp/Serialize.h"
#include "zel/UniquePtr.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dcp {
namespace {

// Two lower-case digits a byte with single spaces between: {0x00, 0x0A} gives "00 0a" and an empty
// buffer gives "". Comparing such texts makes a failed layout check readable.
std::string Hex(const ByteVector &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u8 b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// One row of the layout table. The write is a function, so a row can also chain several fields; it
// returns the result of its last Serialize.
struct WriteCase {
    const char *what;
    std::function<u32(ByteVector &)> write;
    const char *bytes;
};

TEST(SerializeTest, WritesBigEndianAndReturnsTheNewSize)
{
    // A plain number needs the type spelled out, as in Serialize<u16>(b, 258), because the literal
    // alone is an int; 258 is 0x0102 and gives 01 02. Texts, lists and byte blocks start with a
    // four-byte count of members, not of bytes: the u16 list has count 2 and four bytes behind it.
    // Enumerations keep their own width, two bytes for RecordingState and one for IgnitionState.
    // The text with a zero byte is built with its length, as it would otherwise end at the zero.
    static const WriteCase cases[] = {
        {"u8", [](ByteVector &b) { return Serialize(b, u8{0xAB}); }, "ab"},
        {"u16 258", [](ByteVector &b) { return Serialize<u16>(b, 258); }, "01 02"},
        {"u32 10", [](ByteVector &b) { return Serialize<u32>(b, 10); }, "00 00 00 0a"},
        {"u64", [](ByteVector &b) { return Serialize<u64>(b, 0x0102030405060708ull); }, "01 02 03 04 05 06 07 08"},
        {"u16 then u32",
         [](ByteVector &b) {
             Serialize<u16>(b, 0x1234);
             return Serialize<u32>(b, 1);
         },
         "12 34 00 00 00 01"},
        {"bool true", [](ByteVector &b) { return Serialize(b, true); }, "01"},
        {"bool false", [](ByteVector &b) { return Serialize(b, false); }, "00"},
        {"empty text", [](ByteVector &b) { return Serialize(b, std::string()); }, "00 00 00 00"},
        {"text abc", [](ByteVector &b) { return Serialize(b, std::string("abc")); }, "00 00 00 03 61 62 63"},
        {"literal text", [](ByteVector &b) { return Serialize(b, "ab"); }, "00 00 00 02 61 62"},
        {"bytes as they are", [](ByteVector &b) { return Serialize(b, std::string("\xff\0z", 3)); }, "00 00 00 03 ff 00 7a"},
        {"RecordingState", [](ByteVector &b) { return Serialize(b, RecordingState::Recording); }, "00 02"},
        {"IgnitionState", [](ByteVector &b) { return Serialize(b, IgnitionState::on); }, "02"},
        {"ResultStatus", [](ByteVector &b) { return Serialize(b, ResultStatus::Failure); }, "02"},
        {"u16 list", [](ByteVector &b) { return Serialize(b, std::vector<u16>{1, 0xABCD}); }, "00 00 00 02 00 01 ab cd"},
        {"byte block", [](ByteVector &b) { return Serialize(b, ByteVector{9, 8, 7}); }, "00 00 00 03 09 08 07"},
        {"empty list", [](ByteVector &b) { return Serialize(b, std::vector<std::string>{}); }, "00 00 00 00"},
    };
    for (const WriteCase &c : cases) {
        // A new buffer for each row, so the returned size and the number of bytes written are the
        // same here; the next test tells them apart.
        ByteVector buffer;
        u32 size = c.write(buffer);
        EXPECT_EQ(Hex(buffer), c.bytes) << c.what;
        EXPECT_EQ(size, buffer.size()) << c.what;
    }
}

TEST(SerializeTest, ResultIsTheTotalSizeNotTheBytesWritten)
{
    // Starts with 40 bytes so that the two meanings differ: 40 + 1 is 41, + 2 is 43, and the text
    // adds its count and two characters, 4 + 2, for 49.
    ByteVector buffer(40, 0xEE);
    EXPECT_EQ(Serialize(buffer, u8{1}), 41u);
    EXPECT_EQ(Serialize<u16>(buffer, 2), 43u);
    EXPECT_EQ(Serialize(buffer, std::string("xy")), 49u);
}

TEST(SerializeTest, ReadsBackWhatWasWritten)
{
    ByteVector buffer;
    Serialize<u64>(buffer, 0xFFFFFFFFFFFFFFFFull);
    Serialize<u16>(buffer, 0xB004);
    Serialize(buffer, std::string());
    Serialize(buffer, std::string("abc"));
    Serialize(buffer, true);
    Serialize(buffer, RecordingState::Blocked);
    Serialize(buffer, std::vector<std::string>{"a", "bc"});

    u64 a = 0;
    u16 b = 0;
    // Starts with content, so that reading an empty text has to clear it and cannot pass by doing
    // nothing.
    std::string empty = "junk", text;
    bool flag = false;
    RecordingState state{};
    std::vector<std::string> list{"kept"};
    // Each read returns the offset behind its field, which is where the next one starts. Fields
    // must be read in the order they were written, since the bytes do not say what they hold.
    u32 at = Deserialize(buffer, a, 0);
    EXPECT_EQ(at, 8u);
    at = Deserialize(buffer, b, at);
    EXPECT_EQ(at, 10u);
    at = Deserialize(buffer, empty, at);
    EXPECT_EQ(at, 14u); // the string's offset + 4
    at = Deserialize(buffer, text, at);
    at = Deserialize(buffer, flag, at);
    at = Deserialize(buffer, state, at);
    at = Deserialize(buffer, list, at);
    // The fields take 8 + 2 + 4 + 7 + 1 + 2 + 15 = 39 bytes. The list's 15 are its count, 4 + 1
    // for "a" and 4 + 2 for "bc".
    EXPECT_EQ(at, buffer.size());
    EXPECT_EQ(a, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(b, 0xB004);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(flag);
    EXPECT_EQ(state, RecordingState::Blocked);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "bc"})); // appended
}

TEST(SerializeTest, AnyNonZeroByteReadsAsTrue)
{
    static const struct {
        u8 byte;
        bool value;
    } cases[] = {{0x00, false}, {0x01, true}, {0x02, true}, {0x80, true}, {0xFF, true}};
    for (const auto &c : cases) {
        // The byte under test is at offset 1. The 0x55 in front would read as true, so using the
        // wrong offset shows up in the 0x00 row.
        ByteVector buffer{0x55, c.byte};
        // Starts as the opposite of the expected value, so a read that leaves it alone fails.
        bool value = !c.value;
        EXPECT_EQ(Deserialize(buffer, value, 1), 2u);
        EXPECT_EQ(value, c.value) << int(c.byte);
    }
}

// Every reader given a field that does not lie wholly in the buffer reads
// nothing, leaves its value alone and returns kDeserializeError.
struct PastEndCase {
    const char *what;
    ByteVector buffer;
    // Does the read and, in many rows, also checks that the target kept its old value, since only
    // the row knows the type.
    std::function<u32(const ByteVector &)> read;
};

TEST(SerializeTest, ReadingPastTheEndFailsWithoutTouchingTheValue)
{
    // The u16 at offset 1 has its first byte inside and its second outside. At offset 0xFFFFFFFE,
    // adding 2 wraps to 0 in 32 bits, so the bounds check must not rely on that sum. The cut list
    // promises two members of two bytes and has only three bytes. The last row feeds a failed
    // read's result in as the next offset: that read must fail too, which lets a decoder chain its
    // reads and check just the last result.
    static const PastEndCase cases[] = {
        {"u8 at the end", {1, 2}, [](const ByteVector &b) { u8 v = 7; u32 r = Deserialize(b, v, 2); EXPECT_EQ(v, 7); return r; }},
        {"u16 straddling", {1, 2}, [](const ByteVector &b) { u16 v = 7; u32 r = Deserialize(b, v, 1); EXPECT_EQ(v, 7); return r; }},
        {"u32 short", {1, 2, 3}, [](const ByteVector &b) { u32 v = 7; u32 r = Deserialize(b, v, 0); EXPECT_EQ(v, 7u); return r; }},
        {"u64 far offset", {1, 2, 3, 4, 5, 6, 7, 8}, [](const ByteVector &b) { u64 v = 7; return Deserialize(b, v, 100); }},
        {"offset near 2^32", {1, 2}, [](const ByteVector &b) { u16 v = 7; return Deserialize(b, v, 0xFFFFFFFEu); }},
        {"bool empty", {}, [](const ByteVector &b) { bool v = true; u32 r = Deserialize(b, v, 0); EXPECT_TRUE(v); return r; }},
        {"text count runs past", {0, 0, 0, 5, 'a', 'b', 'c'},
         [](const ByteVector &b) { std::string s = "old"; u32 r = Deserialize(b, s, 0); EXPECT_EQ(s, "old"); return r; }},
        {"text count cut", {0, 0, 0}, [](const ByteVector &b) { std::string s; return Deserialize(b, s, 0); }},
        {"text count 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, [](const ByteVector &b) { std::string s; return Deserialize(b, s, 0); }},
        {"enum short", {0}, [](const ByteVector &b) { RecordingState v = RecordingState::Idle; u32 r = Deserialize(b, v, 0); EXPECT_EQ(v, RecordingState::Idle); return r; }},
        {"list count too large", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
         [](const ByteVector &b) { std::vector<u16> v; u32 r = Deserialize(b, v, 0); EXPECT_TRUE(v.empty()); return r; }},
        {"list member cut", {0, 0, 0, 2, 0, 1, 0},
         [](const ByteVector &b) { std::vector<u16> v; return Deserialize(b, v, 0); }},
        {"byte block short", {0, 0, 0, 4, 1, 2, 3}, [](const ByteVector &b) { ByteVector v; return Deserialize(b, v, 0); }},
        {"after a failure", {0, 0, 0, 9, 1},
         [](const ByteVector &b) { std::string s; u8 v = 0; return Deserialize(b, v, Deserialize(b, s, 0)); }},
    };
    for (const PastEndCase &c : cases) {
        // Adds the row's name to failures reported from inside the reader, which does not know its
        // row.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(c.buffer), kDeserializeError);
    }
}

TEST(SerializeTest, ReserializePatchesInPlaceOnly)
{
    ByteVector buffer(40);
    // Each byte holds its own index, so a byte that was moved or overwritten by mistake is visible
    // in the comparison.
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<u8>(i);
    ByteVector expected = buffer;
    // The last position that fits: 36 + 4 is exactly the size of 40.
    Reserialize<u32>(buffer, 0xA1B2C3D4, 36);
    expected[36] = 0xA1, expected[37] = 0xB2, expected[38] = 0xC3, expected[39] = 0xD4;
    EXPECT_EQ(Hex(buffer), Hex(expected));

    Reserialize<u8>(buffer, 10, 5);
    expected[5] = 10;
    EXPECT_EQ(Hex(buffer), Hex(expected));

    // Positions whose field would leave the buffer change nothing.
    Reserialize<u32>(buffer, 0xFFFFFFFF, 38);
    // Position 40 is just behind the last byte. In the next call 0xFFFFFFFF + 2 wraps to 1 in 32
    // bits, so a check made on that sum would let the write through.
    Reserialize<u64>(buffer, 0, 40);
    Reserialize<u16>(buffer, 0, 0xFFFFFFFFu);
    EXPECT_EQ(Hex(buffer), Hex(expected));
    EXPECT_EQ(buffer.size(), 40u);
}

TEST(SerializeTest, EnumerationValuesWithoutANameTravelUnchanged)
{
    ByteVector buffer;
    Serialize(buffer, static_cast<DppUploadState>(4));
    // 0x1234 needs both bytes of the enumeration, so a codec that kept only one would change it.
    // Neither direction compares the number with the known names; code that receives such a value
    // has to expect ones it does not know.
    Serialize(buffer, static_cast<RecordingState>(0x1234));
    DppUploadState upload{};
    RecordingState recording{};
    u32 at = Deserialize(buffer, upload, 0);
    Deserialize(buffer, recording, at);
    EXPECT_EQ(static_cast<int>(upload), 4);
    EXPECT_EQ(static_cast<int>(recording), 0x1234);
}

using TextMap = std::map<std::string, std::string>;

// Count, then each key and value, as the writer lays them out.
ByteVector MapBytes(u32 count, const std::vector<std::pair<std::string, std::string>> &entries)
{
    // The count is passed apart from the entries so that a test can state a false one. The entries
    // are a list and not a map, which keeps their order and allows a key to appear twice.
    ByteVector bytes;
    Serialize(bytes, count);
    for (const auto &e : entries) {
        Serialize(bytes, e.first);
        Serialize(bytes, e.second);
    }
    return bytes;
}

TEST(SerializeMapTest, WritesTheCountThenEachEntryInKeyOrder)
{
    TextMap map;
    map["b"] = "2";
    map["ab"] = "";
    map["a"] = "1";
    map["\xff"] = "hi"; // bytes compare unsigned: after every ASCII key
    ByteVector buffer{0xAA};
    // With the byte already there the sum is 46: count 4, two lengths of 4 for each of the 4
    // entries (32), key bytes 2 + 1 + 1 + 1 and value bytes 1 + 0 + 1 + 2.
    EXPECT_EQ(Serialize(buffer, map), 1u + 4 + 4 * 8 + 5 + 4); // lengths, key bytes, value bytes
    ByteVector expected{0xAA};
    const ByteVector entries = MapBytes(4, {{"a", "1"}, {"ab", ""}, {"b", "2"}, {"\xff", "hi"}});
    expected.insert(expected.end(), entries.begin(), entries.end());
    EXPECT_EQ(Hex(buffer), Hex(expected));

    ByteVector empty;
    EXPECT_EQ(Serialize(empty, TextMap{}), 4u);
    EXPECT_EQ(Hex(empty), "00 00 00 00");
    // A count of 0 reads as success and leaves the map as it was: reading does not clear it first.
    TextMap back{{"kept", "x"}};
    EXPECT_EQ(Deserialize(empty, back, 0), 4u);
    EXPECT_EQ(back, (TextMap{{"kept", "x"}}));
}

// Reading merges: new keys are inserted, known keys take the read value
// (the later of two), keys the bytes do not name stay.
TEST(SerializeMapTest, ReadingMergesIntoTheMap)
{
    // GATEWAY stands twice and its second value wins, IP_ADDRESS replaces the old one, and
    // DOCK_STATUS is not in the bytes and stays.
    const ByteVector bytes = MapBytes(3, {{"GATEWAY", "10.0.0.1"}, {"IP_ADDRESS", "10.0.0.9"}, {"GATEWAY", "10.0.0.254"}});
    TextMap map{{"DOCK_STATUS", "Docked"}, {"IP_ADDRESS", "old"}};
    EXPECT_EQ(Deserialize(bytes, map, 0), static_cast<u32>(bytes.size()));
    EXPECT_EQ(map, (TextMap{{"DOCK_STATUS", "Docked"}, {"GATEWAY", "10.0.0.254"}, {"IP_ADDRESS", "10.0.0.9"}}));

    // Two empty keys in the least room a count of 2 can take: one entry.
    TextMap two;
    // The count takes 4 bytes, the first entry 8 for its lengths and 1 for "a", the second 8, so
    // reading ends at 21. The second entry's empty value replaces "a".
    EXPECT_EQ(Deserialize(MapBytes(2, {{"", "a"}, {"", ""}}), two, 0), 4u + 8 + 1 + 8);
    EXPECT_EQ(two, (TextMap{{"", ""}}));
}

// A count that the bytes left cannot hold at 8 bytes an entry is refused
// before the map is touched; an entry cut short is not merged.
TEST(SerializeMapTest, CountsAndEntriesPastTheEndAreRefused)
{
    const TextMap before{{"kept", "x"}};
    struct Case {
        const char *what;
        ByteVector bytes;
    };
    // Two entries with empty texts need 2 * 8 = 16 bytes behind the count; taking one away leaves
    // 15.
    ByteVector oneShort = MapBytes(2, {{"", ""}, {"", ""}});
    oneShort.pop_back();
    ByteVector hugeCount = MapBytes(0xFFFFFFFFu, {{"a", "b"}});
    // 0x20000000 * 8 is 2^32, which is 0 in 32 bits. A check multiplying in u32 would accept this
    // count, and the 64 zero bytes would then read as eight valid empty entries before the data
    // ran out.
    ByteVector countOnly = MapBytes(0x20000000u, {});
    countOnly.resize(countOnly.size() + 64, 0);
    const Case cases[] = {
        {"no count", {0, 0, 0}},
        {"count 2, 15 bytes behind it", oneShort},
        {"count 2^32-1", hugeCount},
        {"count 2^29, 64 zero bytes", countOnly},
        {"count 1, nothing behind it", MapBytes(1, {})},
    };
    for (const Case &c : cases) {
        // A fresh copy for each row, so that one row's wrong merge does not spoil the next.
        TextMap map = before;
        EXPECT_EQ(Deserialize(c.bytes, map, 0), kDeserializeError) << c.what;
        EXPECT_EQ(map, before) << c.what;
    }

    // The first entry whole, the second's value length promising 5 bytes
    // of 1: the first is merged, the second is not.
    ByteVector cut = MapBytes(2, {{"a", "1"}, {"b", "xyzzy"}});
    // Behind the count 20 bytes are left, more than the 16 that two entries need at least. The
    // count is therefore accepted, and the failure comes only while the second entry is read.
    cut.resize(cut.size() - 4);
    TextMap map = before;
    EXPECT_EQ(Deserialize(cut, map, 0), kDeserializeError);
    EXPECT_EQ(map, (TextMap{{"a", "1"}, {"kept", "x"}}));
    // An offset past the end.
    EXPECT_EQ(Deserialize(MapBytes(0, {}), map, 5), kDeserializeError);
}

// The element codecs below live in this unnamed namespace; bring the field
// codec into it so that they do not hide it.
using dcp::Deserialize;
using dcp::Serialize;

// A small element shaped like the message sets' ones: a nested element and a
// list of them, a text, a two-byte enumeration and a byte block.
class PointElement : public DataElement {
public:
    u16 x = 0;
    bool on = false;
    // Returns the element as a pointer to its base class, which is how callers that do not know
    // the concrete type hold it.
    static UniqueDataElement_t Create() { return std::make_unique<PointElement>(); }
    Status Encode(ByteVector &buffer) const override;
    Status Decode(const ByteVector &buffer, u32 offset) override;
};

// Three bytes: x in two, then on in one. The reader below must take the fields in this same order.
u32 Serialize(ByteVector &buffer, const PointElement &e)
{
    Serialize(buffer, e.x);
    return Serialize(buffer, e.on);
}

u32 Deserialize(const ByteVector &buffer, PointElement &e, u32 offset)
{
    // No check between the reads: if x fails, the offset becomes kDeserializeError and the read of
    // on fails as well, so the returned value covers both.
    offset = Deserialize(buffer, e.x, offset);
    return Deserialize(buffer, e.on, offset);
}

Status PointElement::Encode(ByteVector &buffer) const
{
    return EncodeElement(buffer, *this);
}

Status PointElement::Decode(const ByteVector &buffer, u32 offset)
{
    return DecodeElement(buffer, *this, offset);
}

// Has a field of each kind the codec handles in an element. Both directions are handed to
// EncodeElement and DecodeElement, with the field order given by the two functions that follow.
class TrackElement : public DataElement {
public:
    std::string name;
    RecordingState state{};
    PointElement origin;
    std::vector<PointElement> points;
    ByteVector blob;
    static UniqueDataElement_t Create() { return std::make_unique<TrackElement>(); }
    Status Encode(ByteVector &buffer) const override { return EncodeElement(buffer, *this); }
    Status Decode(const ByteVector &buffer, u32 offset) override { return DecodeElement(buffer, *this, offset); }
};

// The bytes carry no field names or tags, so this order is the format: a field added or moved here
// must be added or moved in Deserialize too. The nested element and each member of points use
// PointElement's own Serialize, three bytes apiece.
u32 Serialize(ByteVector &buffer, const TrackElement &e)
{
    Serialize(buffer, e.name);
    Serialize(buffer, e.state);
    Serialize(buffer, e.origin);
    Serialize(buffer, e.points);
    return Serialize(buffer, e.blob);
}

u32 Deserialize(const ByteVector &buffer, TrackElement &e, u32 offset)
{
    // Fields read before a failure keep their new values, so a target is only usable as a whole
    // when the last read succeeds.
    offset = Deserialize(buffer, e.name, offset);
    offset = Deserialize(buffer, e.state, offset);
    offset = Deserialize(buffer, e.origin, offset);
    // Reading a list appends, so decoding into an element that already has points would add to
    // them. The tests decode into new elements.
    offset = Deserialize(buffer, e.points, offset);
    return Deserialize(buffer, e.blob, offset);
}

TEST(DataElementTest, DefaultElementEncodesToItsAllZeroLayout)
{
    UniqueDataElement_t element = TrackElement::Create();
    ByteVector buffer;
    // Encoded through the base class. The empty element takes 4 + 2 + 3 + 4 + 4 = 17 bytes,
    // because the counts are written even when nothing follows them.
    EXPECT_EQ(element->Encode(buffer), Status::Success);
    // name, state, origin (x, on), points count, blob count
    EXPECT_EQ(Hex(buffer), "00 00 00 00" // name
                           " 00 00"      // state
                           " 00 00 00"   // origin
                           " 00 00 00 00" // points
                           " 00 00 00 00"); // blob
}

TEST(DataElementTest, RoundTripFromAnOffsetAndEveryTruncationIsRefused)
{
    TrackElement sent;
    sent.name = "north";
    sent.state = RecordingState::Recording;
    sent.origin.x = 0x0102;
    sent.origin.on = true;
    // Only the second point gets a value, so points read back in the wrong order would fail the
    // check on points[1].
    sent.points = {PointElement(), PointElement()};
    sent.points[1].x = 0xFFFF;
    sent.blob = {0xDE, 0xAD};

    // Encoding appends behind these 40 bytes and decoding starts at offset 40. The element itself
    // takes 9 + 2 + 3 + 10 + 6 = 30 bytes, so the buffer ends at 70.
    ByteVector buffer(40, 0x11); // a header in front
    ASSERT_EQ(sent.Encode(buffer), Status::Success);

    UniqueDataElement_t received = TrackElement::Create();
    ASSERT_EQ(received->Decode(buffer, 40), Status::Success);
    // Decode was called through the base class; the cast gives access to the fields and shows that
    // Create made the right type.
    auto *track = dynamic_cast<TrackElement *>(received.get());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->name, "north");
    EXPECT_EQ(track->state, RecordingState::Recording);
    EXPECT_EQ(track->origin.x, 0x0102);
    EXPECT_TRUE(track->origin.on);
    ASSERT_EQ(track->points.size(), 2u);
    EXPECT_EQ(track->points[1].x, 0xFFFF);
    EXPECT_EQ(track->blob, (ByteVector{0xDE, 0xAD}));

    // Tries the 30 lengths from 40, where nothing of the element is left, to 69, where only the
    // last byte of blob is missing. blob ends the layout and states its own length, so even that
    // cut must be noticed.
    for (std::size_t cut = 40; cut < buffer.size(); ++cut) {
        ByteVector shorter(buffer.begin(), buffer.begin() + static_cast<long>(cut));
        // A new element for each cut, since a failed decode can leave the earlier fields filled.
        EXPECT_EQ(TrackElement::Create()->Decode(shorter, 40), Status::E_Invalid_Data) << "cut at " << cut;
    }
    // Offset 71 in 70 bytes starts past the end, which must be refused like a cut.
    EXPECT_EQ(TrackElement::Create()->Decode(buffer, static_cast<u32>(buffer.size()) + 1), Status::E_Invalid_Data);
}

TEST(DataElementTest, DynamicUniquePointerCastMovesOnlyOnAMatch)
{
    UniqueDataElement_t element = zel::make_unique<PointElement>();
    // Kept to compare addresses later: the casts must hand over this same object, not a copy.
    DataElement *held = element.get();

    // std::move only allows the cast to take the object. As the types do not match, the result is
    // null and element still owns it, so nothing is lost and another type can be tried.
    std::unique_ptr<TrackElement> wrong = zel::dynamic_unique_pointer_cast<TrackElement>(std::move(element));
    EXPECT_EQ(wrong, nullptr);
    EXPECT_EQ(element.get(), held);

    // The dynamic type matches now, so ownership passes to right and element is left empty;
    // exactly one pointer owns the object at the end.
    std::unique_ptr<PointElement> right = zel::dynamic_unique_pointer_cast<PointElement>(std::move(element));
    EXPECT_EQ(right.get(), held);
    EXPECT_EQ(element, nullptr);

    // An empty pointer is valid input and gives an empty result.
    UniqueDataElement_t empty;
    EXPECT_EQ(zel::dynamic_unique_pointer_cast<PointElement>(std::move(empty)), nullptr);
}

} // namespace
} // namespace dcp
