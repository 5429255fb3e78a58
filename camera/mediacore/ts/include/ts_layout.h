/*
 * Transport-stream layout of the camera's recording and live-view streams
 * (ISO/IEC 13818-1): PIDs, the fixed table and PCR packets, the PES headers
 * of each elementary stream, and the small field writers every packetiser
 * uses. Recordings already stored depend on these bytes: every constant here
 * is part of the format.
 *
 * All packets are 188 bytes with byte 0 = 0x47; multi-byte fields are
 * big-endian. The writers take a packet (or the byte the field starts at),
 * never fail and never write outside the 188 bytes of the packet they are
 * given. Time stamps arrive as 27 MHz ticks of the platform clock.
 */
#ifndef MEDIATS_TS_LAYOUT_H
#define MEDIATS_TS_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

enum {
    TS_PACKET_SIZE = 188,
    TS_HEADER_SIZE = 4,
    TS_PAYLOAD_SIZE = 184,
    TS_SYNC_BYTE = 0x47,

    TS_PID_PAT = 0x0000,
    TS_PID_PMT = 0x0100,
    TS_PID_PCR = 0x00FF,
    TS_PID_VIDEO = 0x0101,
    TS_PID_AUDIO = 0x0102,
    TS_PID_SUBTITLE = 0x0103,
    TS_PID_TELEMETRY = 0x0104,

    TS_STREAM_ID_VIDEO = 0xE0,
    TS_STREAM_ID_AUDIO = 0xFA,
    TS_STREAM_ID_PRIVATE_1 = 0xBD,

    /* PES header fields by offset from the PES packet's first byte
     * (ISO/IEC 13818-1, 2.4.3.6): start code and stream_id, then */
    TS_PES_LENGTH_OFFSET = 4,        /* PES_packet_length, 2 bytes */
    TS_PES_FLAGS_OFFSET = 7,         /* PTS_DTS_flags in bits 7-6 */
    TS_PES_HEADER_DATA_LENGTH_OFFSET = 8,
    TS_PES_PTS_OFFSET = 9,           /* the PTS when the flags are '10' */
    TS_PTS_SIZE = 5,
    /* The PTS in a packet whose PES starts right after its 4-byte header
     * (recorded video, telemetry): packet bytes 13..17. */
    TS_PACKET_PTS_OFFSET = TS_HEADER_SIZE + TS_PES_PTS_OFFSET,

    /* Recorded video: PES header (with its 16-byte private block) in packet
     * bytes 4..34, the elementary stream from byte 35. */
    TS_VIDEO_PES_HEADER_SIZE = 31,
    TS_VIDEO_FIRST_ES_OFFSET = 35,
    TS_VIDEO_FIRST_ES_BYTES = 153,
    TS_VIDEO_PRIVATE_OFFSET = 19,
    /* Audio and live-view video: 14-byte PES header, 170 frame bytes in a
     * full first packet. */
    TS_SHORT_PES_HEADER_SIZE = 14,
    TS_SHORT_PES_FIRST_BYTES = 170,
    /* Subtitles: the first packet carries only the 16-byte PES header. */
    TS_SUBTITLE_PES_HEADER_SIZE = 16,
    TS_SUBTITLE_PES_OFFSET = 172,
    TS_SUBTITLE_SHARE_MAX = 183,
};

/* PTS = ticks / 300 + 60000: 90 kHz units, 0.667 s ahead of the PCR. */
#define TS_PTS_LEAD 60000u
#define TS_TICKS_PER_90KHZ 300u

/* The whole PES of a recorded video frame's first packet (packet bytes
 * 4..187): PES header with PTS 0, extension flags byte 0x00, private block
 * A0 A1 and 14 zero bytes, then 153 bytes of 0xFF; 184 bytes. */
const uint8_t *ts_video_pes_template(void);

/* ---- field writers ---- */

/* p points at byte 5 of a PCR packet (the adaptation flags byte). Writes
 * bits 32..1 of v into p[1..4] and bit 0 into bit 7 of p[5], keeping p[5]'s
 * low 7 bits. Bits above 32 are dropped (the base wraps at 33 bits). */
void set_base_pcr_value(uint8_t *p, uint64_t v);
/* Same pointer: bit 8 of e into bit 0 of p[5], bits 7..0 into p[6]. */
void set_ext_pcr_value(uint8_t *p, uint16_t e);
/* The 33-bit PTS v at bytes 13..17 of a packet whose PES starts at byte 4
 * (PTS_DTS_flags '10' marker form 0x21). */
void set_pts_value(uint8_t *pkt, uint64_t v);
/* Continuity counter (byte 3 low nibble): +1 modulo 16, or set to v mod 16. */
void increment_cc(uint8_t *pkt);
void insert_cc(uint8_t *pkt, unsigned v);
/* PES_packet_length (bytes 8..9) of a PES starting at byte 4. */
void insert_pes_len(uint8_t *pkt, uint16_t length);
/* Video private block: bytes 2..5 = score, 6..7 = 0, 8..11 = w3, 12..15 =
 * w2, big-endian; bytes 0..1 untouched. */
void set_epoch_time_private_data(uint8_t *block, uint32_t w2, uint32_t w3, uint32_t score);

/* ---- helpers on the same layout ---- */

/* v big-endian at p[0..3]. */
void ts_put_be32(uint8_t *p, uint32_t v);
/* The 5 PTS bytes with marker bits at dst (prefix nibble 0x2). */
void ts_put_pts(uint8_t *dst, uint64_t v);
/* The 33-bit value of 5 PTS bytes (marker bits ignored). */
uint64_t ts_get_pts(const uint8_t *src);
/* ticks / 300 + 60000, in 64 bits (write it with ts_put_pts / set_pts_value). */
uint64_t ts_pts_from_ticks(uint64_t ticks);
/* PCR base ticks / 300 and extension ticks % 300 into a PCR packet (its
 * reserved bits 0). */
void ts_write_pcr(uint8_t *pcrPkt, uint64_t ticks);
/* The PTS of the PES starting at byte 4 of pkt when its PTS_DTS_flags are
 * '10', else 0. */
uint64_t ts_read_pes_pts(const uint8_t *pkt);
/* The 4-byte header: sync, payload_unit_start, PID, adaptation_field_control
 * afc (1 payload, 2 adaptation field, 3 both) and counter cc. */
void ts_put_header(uint8_t *pkt, int unitStart, uint16_t pid, unsigned afc, unsigned cc);
uint16_t ts_get_pid(const uint8_t *pkt);
unsigned ts_get_cc(const uint8_t *pkt);

/* Shortens the payload of pkt to payloadLen bytes (0..183): sets the
 * adaptation field bit of byte 3, writes adaptation_field_length 183 -
 * payloadLen, flags 0x00 and 0xFF stuffing (no flags byte when the length is
 * 0). Returns where the payload starts (it ends at byte 187). */
uint8_t *ts_set_stuffing(uint8_t *pkt, unsigned payloadLen);

/* CRC_32 of ISO/IEC 13818-1 Annex A (polynomial 0x04C11DB7, initial value
 * all ones, no reflection, no final inversion). */
uint32_t ts_crc32(const uint8_t *data, size_t len);

/* ---- fixed packets (each fills a writable 188-byte template) ---- */

/* PAT: programme 1 on PMT PID 0x0100, transport_stream_id 0x00DF; counter 0. */
void ts_init_pat(uint8_t *pkt);
/* PMT of programme 1: PCR PID 0x00FF, H.264 0x0101, ADTS AAC 0x0102, DVB
 * subtitles 0x0103 ("eng"), telemetry 0x0104; counter 0. */
void ts_init_pmt(uint8_t *pkt);
/* Adaptation-field-only packet on PID 0x00FF with a PCR of 0; its counter
 * is always 0. */
void ts_init_pcr(uint8_t *pkt);

/* ---- PES packetising of audio and live-view video ---- */

/* One frame of n bytes as a bounded PES (PES_packet_length n + 8, or 0 when
 * that passes 65535) of stream streamId on pid, PTS pts:
 *   n <= 169: one packet with the PES after an adaptation field of 169 - n;
 *   n >= 170: a first packet with 170 bytes, full packets of 184, and a last
 *   packet with an adaptation field in front of the rest.
 * Each packet takes *cc and increments it (modulo 16). Writes into dst only
 * when all packets fit in room bytes. Returns the bytes written (a multiple
 * of 188), or -1 when room is too small (nothing written, *cc unchanged). */
long ts_packetise_pes(uint8_t *dst, size_t room, uint16_t pid, uint8_t streamId, uint8_t *cc,
                      uint64_t pts, const uint8_t *data, size_t n);
/* Packets ts_packetise_pes needs for n bytes. */
unsigned ts_pes_packet_count(size_t n);

/* ---- subtitle display-set framing ---- */

/* First packet of a subtitle PES: header 47 41 03 with counter cc and
 * adaptation field 167, then the 16-byte PES header at byte 172
 * (PES_packet_length 0, PTS pts, data_identifier 0x20, stream id 0). */
void ts_init_subtitle_pes_packet(uint8_t *pkt, unsigned cc, uint64_t pts);
/* A following packet carrying share bytes (1..183) of segment data at its
 * end: header 47 01 03 with cc, adaptation field 183 - share. Returns where
 * the share goes. */
uint8_t *ts_init_subtitle_data_packet(uint8_t *pkt, unsigned cc, unsigned share);

#endif
