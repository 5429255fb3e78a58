/*
 * Transport-stream layout: fixed packets, PES headers and field writers.
 * The PAT and PMT sections never change, so they are stored complete with
 * their CRC_32; only the continuity counters change at run time.
 */
#include "ts_layout.h"

#include <string.h>

namespace {

/* PAT section from pointer_field on (packet bytes 4..20). */
const uint8_t kPatSection[] = {
    0x00,                   /* pointer_field */
    0x00,                   /* table_id: program_association_section */
    0xB0, 0x0D,             /* section_syntax_indicator, section_length 13 */
    0x00, 0xDF,             /* transport_stream_id */
    0xC3,                   /* version 1, current_next 1 */
    0x00, 0x00,             /* section_number, last_section_number */
    0x00, 0x01,             /* program_number 1 */
    0xE1, 0x00,             /* program_map_PID 0x0100 */
    0x15, 0xE6, 0xD2, 0xD0, /* CRC_32 */
};

/* PMT section from pointer_field on (packet bytes 4..50). */
const uint8_t kPmtSection[] = {
    0x00,                   /* pointer_field */
    0x02,                   /* table_id: TS_program_map_section */
    0xB0, 0x2B,             /* section_length 43 */
    0x00, 0x01,             /* program_number 1 */
    0xC9,                   /* version 4, current_next 1 */
    0x00, 0x00,             /* section_number, last_section_number */
    0xE0, 0xFF,             /* PCR_PID 0x00FF */
    0xF0, 0x00,             /* program_info_length 0 */
    0x1B, 0xE1, 0x01, 0xF0, 0x00, /* H.264 on 0x0101 */
    0x0F, 0xE1, 0x02, 0xF0, 0x00, /* ADTS AAC on 0x0102 */
    0x06, 0xE1, 0x03, 0xF0, 0x0A, /* PES private data on 0x0103, 10 bytes of descriptors */
    0x59, 0x08, 'e', 'n', 'g', 0x14, 0x00, 0x01, 0x00, 0x01, /* subtitling_descriptor */
    0x06, 0xE1, 0x04, 0xF0, 0x00, /* PES private data on 0x0104 */
    0x17, 0x15, 0x02, 0x39, /* CRC_32 */
};

// The 4 header bytes plus the 17 of the section make 21. Adding or removing a table byte stops the
// build here; section_length and CRC_32 are literals too and must be changed along with the
// contents.
static_assert(4 + sizeof kPatSection == 21, "PAT ends at byte 20");
static_assert(4 + sizeof kPmtSection == 51, "PMT ends at byte 50");

// The header data length of 22 covers the 5 PTS bytes, the extension flags byte and the 16-byte
// block. With the 9 bytes before them the header takes 31 bytes.
constexpr uint8_t kVideoPesHeader[TS_VIDEO_PES_HEADER_SIZE] = {
    0x00, 0x00, 0x01, TS_STREAM_ID_VIDEO,
    0x00, 0x00,                         /* PES_packet_length: unbounded */
    0x84,                               /* data_alignment_indicator */
    0x81,                               /* PTS only, PES_extension_flag */
    0x16,                               /* PES_header_data_length 22 */
    0x21, 0x00, 0x01, 0x00, 0x01,       /* PTS 0 */
    0x00,                               /* PES extension flags: none */
    0xA0, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* private block */
};

// Builds the first payload of a video PES at compile time, so it is ready before any run-time
// initialiser needs it. The bytes after the header are 0xFF until a caller replaces them in its
// own copy.
struct VideoPesTemplate {
    uint8_t bytes[TS_PAYLOAD_SIZE];
    constexpr VideoPesTemplate() : bytes()
    {
        for (size_t i = 0; i < TS_PAYLOAD_SIZE; ++i)
            bytes[i] = i < sizeof kVideoPesHeader ? kVideoPesHeader[i] : 0xFF;
    }
};
constexpr VideoPesTemplate kVideoPes;

// Builds a packet holding one whole section, with the counter at 0. The fill must come first, as
// it covers the whole packet; what the section does not overwrite stays as 0xFF stuffing. The
// section must fit in the 184 payload bytes.
void fillTable(uint8_t *pkt, uint16_t pid, const uint8_t *section, size_t len)
{
    memset(pkt, 0xFF, TS_PACKET_SIZE);
    ts_put_header(pkt, 1, pid, 1, 0);
    memcpy(pkt + TS_HEADER_SIZE, section, len);
}

/* The 14-byte PES header of audio and live-view video at dst. */
void putShortPesHeader(uint8_t *dst, uint8_t streamId, size_t n, uint64_t pts)
{
    // PES_packet_length counts what follows the field: 2 flag bytes, 1 length byte and 5 PTS
    // bytes, then the data. 100 data bytes give 108; 65527 is the largest n that still fits.
    size_t len = n + 8;
    if (len > 0xFFFF)
        len = 0; /* unbounded: the field holds only 16 bits */
    dst[0] = 0x00;
    dst[1] = 0x00;
    dst[2] = 0x01;
    dst[3] = streamId;
    dst[TS_PES_LENGTH_OFFSET] = static_cast<uint8_t>(len >> 8);
    dst[TS_PES_LENGTH_OFFSET + 1] = static_cast<uint8_t>(len);
    dst[6] = 0x84;
    dst[TS_PES_FLAGS_OFFSET] = 0x80;
    dst[TS_PES_HEADER_DATA_LENGTH_OFFSET] = 0x05;
    ts_put_pts(dst + TS_PES_PTS_OFFSET, pts);
}

} // namespace

// The result points to constant storage that lives as long as the program and must not be written
// through.
const uint8_t *ts_video_pes_template(void)
{
    return kVideoPes.bytes;
}

// p is the adaptation field's flags byte, with the PCR in p[1] to p[6]. The 33-bit base fills four
// bytes and the top bit of p[5]; the other 7 bits there are kept because they hold the reserved
// bits and the extension's top bit.
void set_base_pcr_value(uint8_t *p, uint64_t v)
{
    p[1] = static_cast<uint8_t>(v >> 25);
    p[2] = static_cast<uint8_t>(v >> 17);
    p[3] = static_cast<uint8_t>(v >> 9);
    p[4] = static_cast<uint8_t>(v >> 1);
    p[5] = static_cast<uint8_t>((p[5] & 0x7F) | ((v & 1) << 7));
}

// Writes the 9-bit extension without disturbing the base bit in p[5]. For 299, which is 0x12B, bit
// 0 of p[5] becomes 1 and p[6] becomes 0x2B.
void set_ext_pcr_value(uint8_t *p, uint16_t e)
{
    p[5] = static_cast<uint8_t>((p[5] & 0xFE) | ((e >> 8) & 1));
    p[6] = static_cast<uint8_t>(e);
}

// Spreads 33 bits over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1 ending the
// first, third and fifth; higher bits are dropped. 90000 becomes 21 00 05 BF 21.
void ts_put_pts(uint8_t *dst, uint64_t v)
{
    dst[0] = static_cast<uint8_t>(0x21 | (((v >> 30) & 0x07) << 1));
    dst[1] = static_cast<uint8_t>(v >> 22);
    dst[2] = static_cast<uint8_t>((((v >> 15) & 0x7F) << 1) | 1);
    dst[3] = static_cast<uint8_t>(v >> 7);
    dst[4] = static_cast<uint8_t>(((v & 0x7F) << 1) | 1);
}

// Reverses ts_put_pts, discarding prefix and marker bits without checking them: 21 00 05 BF 21
// gives 2 * 32768 + 191 * 128 + 16 = 90000.
uint64_t ts_get_pts(const uint8_t *s)
{
    return (static_cast<uint64_t>((s[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(s[1]) << 22) |
           (static_cast<uint64_t>(s[2] >> 1) << 15) | (static_cast<uint64_t>(s[3]) << 7) |
           static_cast<uint64_t>(s[4] >> 1);
}

// The offset is fixed, so the packet must have its PES header at the place that offset assumes,
// with no stuffing in front of it.
void set_pts_value(uint8_t *pkt, uint64_t v)
{
    ts_put_pts(pkt + TS_PACKET_PTS_OFFSET, v);
}

// Only the low four bits move and 15 wraps to 0, so the adaptation field bits in the upper half
// survive: 0x1F becomes 0x10.
void increment_cc(uint8_t *pkt)
{
    pkt[3] = static_cast<uint8_t>((pkt[3] & 0xF0) | ((pkt[3] + 1) & 0x0F));
}

void insert_cc(uint8_t *pkt, unsigned v)
{
    pkt[3] = static_cast<uint8_t>((pkt[3] & 0xF0) | (v & 0x0F));
}

// Expects the PES header directly behind the 4-byte packet header, so it does not suit packets
// with an adaptation field.
void insert_pes_len(uint8_t *pkt, uint16_t length)
{
    uint8_t *field = pkt + TS_HEADER_SIZE + TS_PES_LENGTH_OFFSET;
    field[0] = static_cast<uint8_t>(length >> 8);
    field[1] = static_cast<uint8_t>(length);
}

// Fills a 16-byte block from byte 2 on, leaving the two leading bytes as they were. Note the
// order: w3 comes before w2.
void set_epoch_time_private_data(uint8_t *block, uint32_t w2, uint32_t w3, uint32_t score)
{
    ts_put_be32(block + 2, score);
    block[6] = 0;
    block[7] = 0;
    ts_put_be32(block + 8, w3);
    ts_put_be32(block + 12, w2);
}

void ts_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The PCR base is the same quotient without the lead, so a PTS is TS_PTS_LEAD units ahead of a PCR
// written for the same tick count.
uint64_t ts_pts_from_ticks(uint64_t ticks)
{
    return ticks / TS_TICKS_PER_90KHZ + TS_PTS_LEAD;
}

// The quotient becomes the PCR base and the remainder its extension. Byte 10 is shared by both and
// the setters merge into it, so it has to be cleared before they run.
void ts_write_pcr(uint8_t *pcrPkt, uint64_t ticks)
{
    pcrPkt[10] = 0; /* the 6 reserved bits are written as 0 */
    set_base_pcr_value(pcrPkt + 5, ticks / TS_TICKS_PER_90KHZ);
    set_ext_pcr_value(pcrPkt + 5, static_cast<uint16_t>(ticks % TS_TICKS_PER_90KHZ));
}

// Accepts headers flagged as PTS only; a header with a DTS as well also gives 0. A result of 0 can
// thus mean no PTS or a PTS of 0.
uint64_t ts_read_pes_pts(const uint8_t *pkt)
{
    const uint8_t *pes = pkt + TS_HEADER_SIZE;
    if ((pes[TS_PES_FLAGS_OFFSET] & 0xC0) != 0x80)
        return 0;
    return ts_get_pts(pes + TS_PES_PTS_OFFSET);
}

// Overwrites all four header bytes, so bits set earlier are lost. afc is 1 for payload only, 2 for
// adaptation field only and 3 for both.
void ts_put_header(uint8_t *pkt, int unitStart, uint16_t pid, unsigned afc, unsigned cc)
{
    pkt[0] = TS_SYNC_BYTE;
    pkt[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    pkt[2] = static_cast<uint8_t>(pid);
    pkt[3] = static_cast<uint8_t>(((afc & 3) << 4) | (cc & 0x0F));
}

uint16_t ts_get_pid(const uint8_t *pkt)
{
    return static_cast<uint16_t>(((pkt[1] & 0x1F) << 8) | pkt[2]);
}

unsigned ts_get_cc(const uint8_t *pkt)
{
    return pkt[3] & 0x0F;
}

// Makes the payload end exactly at the packet's end and returns where it starts. For 100 bytes the
// field length is 83: a flags byte and 82 bytes of 0xFF, with the payload at byte 88. The header
// must be written before this call, which adds the adaptation bit to it. Lengths over 183 are cut
// to 183, so the caller must not copy more than that.
uint8_t *ts_set_stuffing(uint8_t *pkt, unsigned payloadLen)
{
    if (payloadLen > TS_PAYLOAD_SIZE - 1)
        payloadLen = TS_PAYLOAD_SIZE - 1;
    unsigned afLen = TS_PAYLOAD_SIZE - 1 - payloadLen;
    pkt[3] |= 0x20;
    pkt[4] = static_cast<uint8_t>(afLen);
    // With 183 payload bytes the length byte alone fills the gap; afLen - 1 would wrap here.
    if (afLen > 0) {
        pkt[5] = 0x00;
        memset(pkt + 6, 0xFF, afLen - 1);
    }
    return pkt + 5 + afLen;
}

// Takes bits from the top down, starts from all ones and has no final inversion. Run over a
// section including its correct CRC_32, it therefore returns 0.
uint32_t ts_crc32(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void ts_init_pat(uint8_t *pkt)
{
    fillTable(pkt, TS_PID_PAT, kPatSection, sizeof kPatSection);
}

void ts_init_pmt(uint8_t *pkt)
{
    fillTable(pkt, TS_PID_PMT, kPmtSection, sizeof kPmtSection);
}

void ts_init_pcr(uint8_t *pkt)
{
    memset(pkt, 0xFF, TS_PACKET_SIZE);
    ts_put_header(pkt, 0, TS_PID_PCR, 2, 0);
    // The field takes up everything after its own length byte, 188 - 5, so the packet has no
    // payload.
    pkt[4] = 183; /* adaptation_field_length */
    pkt[5] = 0x50; /* random_access_indicator, PCR_flag */
    memset(pkt + 6, 0, 6); /* PCR 0; reserved bits written as 0 */
}

// The first packet shares its payload with the PES header, later ones hold 184 bytes. A remainder
// of 185 needs two more packets, 3 in all; even empty data takes one.
unsigned ts_pes_packet_count(size_t n)
{
    if (n < TS_SHORT_PES_FIRST_BYTES)
        return 1;
    size_t rest = n - TS_SHORT_PES_FIRST_BYTES;
    return static_cast<unsigned>(1 + rest / TS_PAYLOAD_SIZE + (rest % TS_PAYLOAD_SIZE ? 1 : 0));
}

// Returns the bytes written, or -1 if an argument is missing or the room too small. That check
// precedes the first write, so a failure leaves dst and the counter untouched. The counter
// advances once per packet modulo 16 and carries over to the next call on the same PID.
long ts_packetise_pes(uint8_t *dst, size_t room, uint16_t pid, uint8_t streamId, uint8_t *cc,
                      uint64_t pts, const uint8_t *data, size_t n)
{
    unsigned packets = ts_pes_packet_count(n);
    if (!dst || !cc || (n && !data) || room / TS_PACKET_SIZE < packets)
        return -1;
    uint8_t *p = dst;
    // Data that leaves the first packet short is pushed to its end by stuffing. An exact fit goes
    // the other way, as it has no room for an adaptation field.
    if (n < TS_SHORT_PES_FIRST_BYTES) {
        ts_put_header(p, 1, pid, 3, *cc);
        uint8_t *pes = ts_set_stuffing(p, static_cast<unsigned>(TS_SHORT_PES_HEADER_SIZE + n));
        putShortPesHeader(pes, streamId, n, pts);
        if (n)
            memcpy(pes + TS_SHORT_PES_HEADER_SIZE, data, n);
        *cc = (*cc + 1) & 0x0F;
        return TS_PACKET_SIZE;
    }
    ts_put_header(p, 1, pid, 1, *cc);
    putShortPesHeader(p + TS_HEADER_SIZE, streamId, n, pts);
    memcpy(p + TS_HEADER_SIZE + TS_SHORT_PES_HEADER_SIZE, data, TS_SHORT_PES_FIRST_BYTES);
    *cc = (*cc + 1) & 0x0F;
    size_t done = TS_SHORT_PES_FIRST_BYTES;
    while (done < n) {
        p += TS_PACKET_SIZE;
        size_t left = n - done;
        if (left >= TS_PAYLOAD_SIZE) {
            ts_put_header(p, 0, pid, 1, *cc);
            memcpy(p + TS_HEADER_SIZE, data + done, TS_PAYLOAD_SIZE);
            done += TS_PAYLOAD_SIZE;
        } else {
            // left is at most 183 here, so at least the field's length byte fits. ts_set_stuffing
            // turns the payload-only header into one with both parts.
            ts_put_header(p, 0, pid, 1, *cc);
            memcpy(ts_set_stuffing(p, static_cast<unsigned>(left)), data + done, left);
            done = n;
        }
        *cc = (*cc + 1) & 0x0F;
    }
    return static_cast<long>(packets) * TS_PACKET_SIZE;
}

// The packet carries nothing but the header, moved to its end by stuffing: 9 fixed bytes, 5 of PTS
// and the 2 that open the subtitle data.
void ts_init_subtitle_pes_packet(uint8_t *pkt, unsigned cc, uint64_t pts)
{
    ts_put_header(pkt, 1, TS_PID_SUBTITLE, 3, cc);
    uint8_t *pes = ts_set_stuffing(pkt, TS_SUBTITLE_PES_HEADER_SIZE);
    const uint8_t head[] = {0x00, 0x00, 0x01, TS_STREAM_ID_PRIVATE_1, 0x00, 0x00, 0x84, 0x80, 0x05};
    memcpy(pes, head, sizeof head);
    ts_put_pts(pes + TS_PES_PTS_OFFSET, pts);
    pes[TS_PES_PTS_OFFSET + TS_PTS_SIZE] = 0x20;     /* data_identifier: DVB subtitles */
    pes[TS_PES_PTS_OFFSET + TS_PTS_SIZE + 1] = 0x00; /* subtitle_stream_id */
}

// Returns the place for share bytes at the packet's end. share must not exceed 183, the most
// ts_set_stuffing leaves room for.
uint8_t *ts_init_subtitle_data_packet(uint8_t *pkt, unsigned cc, unsigned share)
{
    ts_put_header(pkt, 0, TS_PID_SUBTITLE, 3, cc);
    return ts_set_stuffing(pkt, share);
}
