/*
 * mediasub: the recording's subtitle overlay (ETSI EN 300 743 DVB subtitles
 * on PID 0x0103), built once as a complete PES cut into 188-byte TS packets
 * (the display set) and kept current by overwriting the pixel data of single
 * regions in place.
 *
 * Every character position is a region of its own: regions 1..16 the date
 * and time (MM/DD/YY HH:MM:SS), 17..37 the GPS position, 38..43 the labels
 * Brake, Mic, Lights, Siren, Aux and LowBatt, 44 the officer identifier and
 * 45 the unit identifier, both rendered from the bitmap fonts
 * "/usr/share/fonts/hdFont.bmp" and "/usr/share/fonts/sdFont.bmp" (under
 * zel::RootPath).
 *
 * Threads. One zelSubParams is shared by the main thread (subtitlesConfig,
 * subtitlesSetGps, freeSubtitlesMem) and the multiplexer task
 * (subtitlesSetTimeOfDay, the label setters, subtitlesCopyDisplaySet). Every
 * function that writes or reads the packet buffer takes sp->lock for the
 * whole of its update, so a copy never sees half of one update. The lock is
 * held for memory copies only; a rebuild also reads the font file under it.
 * The label flags are plain words: write a flag from the thread that then
 * calls its setter.
 *
 * Main loop:
 *   subtitlesConfig(&sp, &cfg)           at the power-up message (rebuilds)
 *   subtitlesSetGps(&sp, &gps)           with each received position
 *   sp.brakes = 1; subtitlesSetBrakes(&sp)   (likewise Mic, Lights, Siren,
 *                                         Aux, Lowbat) on a state change
 *   freeSubtitlesMem(&sp)                at exit
 * Multiplexer, once a second while recording:
 *   subtitlesSetTimeOfDay(&sp);
 *   n = subtitlesCopyDisplaySet(&sp, out, outPackets, videoPts);
 *   -> n packets of 188 bytes at out, PTS in packet 0, counters i mod 16.
 */
#ifndef MEDIASUB_SUBTITLES_H
#define MEDIASUB_SUBTITLES_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <mutex>

struct configParams_t;
struct gpsLocationData_t;

enum {
    SUB_TS_PACKET_SIZE = 188,
    SUB_TS_PAYLOAD = 183,       /* segment bytes a packet carries at most */
    SUB_PID = 0x0103,
    SUB_FIXED_REGIONS = 43,     /* regions 1..43 with glyph tables */
    SUB_REGIONS = 45,
    SUB_OFFICER_REGION = 44,
    SUB_UNIT_REGION = 45,
    SUB_SPARE_PACKETS = 160,    /* room for regions 44 and 45 */
    SUB_GPS_RECORD_SIZE = 32,
};

struct SubGeometry;
struct SubGlyphs;

/* Subtitle state of the capture daemon. Zero-initialise (or value-construct)
 * before the first subtitlesConfig. */
struct zelSubParams {
    uint8_t hd = 0;
    /* Label flags: non-zero shows the label at the next subtitlesSetX. */
    int16_t mic = 0, brakes = 0, lights = 0, siren = 0, aux = 0, lowBattery = 0;

    uint16_t numPackets = 0;            /* packets of the built set */
    uint16_t allocatedPackets = 0;      /* room in displaySetPackets */
    uint8_t officerPackets = 0, unitPackets = 0;
    uint16_t officerX = 0, unitX = 0;   /* left edges of regions 44 and 45 */
    uint16_t officerWidth = 0, unitWidth = 0;

    const SubGeometry *geo = nullptr;   /* constants of the chosen display */
    const SubGlyphs *glyphs = nullptr;  /* glyph tables of that display */
    uint8_t *displaySetPackets = nullptr;   /* (N + 160) x 188 bytes */
    uint8_t *regionFirstDataPacket = nullptr; /* 43 entries, regions 1..43 */

    /* What is shown: last GPS record drawn (all zero = nothing) and the
     * last month, day, year, hour, minute, second drawn (-1 = none). */
    uint8_t lastGps[SUB_GPS_RECORD_SIZE] = {};
    int32_t lastTime[6] = {-1, -1, -1, -1, -1, -1};

    /* Times each region's pixels were written (index = region id); shows
     * which regions an update touched. */
    uint32_t regionWrites[SUB_REGIONS + 1] = {};

    std::mutex lock;
};

/* Builds the display set for the display the quality code selects (HD when
 * videoQuality > 4), with the two identifier texts (outside input: cut to
 * fit the display and the spare packets; characters outside 32..126 are
 * skipped). Releases a previous set first. Returns 0, or -1 when memory
 * runs out (the state then holds no set). */
int subtitlesConfig(zelSubParams *sp, uint32_t videoQuality,
                    const char *officerId, const char *unitId);
/* The same from the configuration record (videoQuality, officerId,
 * deviceId). */
int subtitlesConfig(zelSubParams *sp, const configParams_t *cfg);

/* Releases the set; clears both pointers and the packet count. */
void freeSubtitlesMem(zelSubParams *sp);

/* Copies the current set into out (room for outPackets packets of 188
 * bytes) with pts (90 kHz, 33 bits) written into packet 0's PES header.
 * Returns the number of packets copied, or 0 when no set is built or it
 * does not fit. */
int subtitlesCopyDisplaySet(zelSubParams *sp, uint8_t *out, size_t outPackets,
                            uint64_t pts);
/* Packets a copy needs (0 without a set). */
int subtitlesPacketCount(zelSubParams *sp);

/* Packets of region 1..43 in the set: 1 + ceil(P / 183), P its pixel
 * bytes; 0 for another region or without a display chosen. */
int getRegionNumTS(int region, const zelSubParams *sp);
/* Frames the packets of region 1..43 at *cursor with continuity counters
 * from *cc on; advances both. */
void setRegionTsBuffer(int region, const zelSubParams *sp, uint8_t **cursor,
                       uint8_t *cc);

/* Renders text as region 44 or 45 from packet firstPacket on (the set's
 * end); returns its packet count (the caller adds it to numPackets).
 * Caller holds sp->lock or owns sp alone. */
int generateSubFromString(zelSubParams *sp, const char *text, uint16_t firstPacket,
                          int regionId);

/* Copies len pixel bytes into the data packets from firstDataPacket on,
 * each packet's share ending at its byte 187 (its adaptation field length
 * gives the share). */
void writeRegionPixels(uint8_t *firstDataPacket, const uint8_t *data, size_t len);

/* Region updates; each takes sp->lock. A value without a glyph (a digit
 * outside 0..9, a hemisphere other than N/S or E/W) is drawn blank. */
void setRegionDigit(zelSubParams *sp, int region, int digit, bool visible);
void setLatDir(zelSubParams *sp, char c, bool visible);
void setLongDir(zelSubParams *sp, char c, bool visible);
void setDot(zelSubParams *sp, int region, bool visible);
void subtitlesSetMic(zelSubParams *sp);
void subtitlesSetBrakes(zelSubParams *sp);
void subtitlesSetLights(zelSubParams *sp);
void subtitlesSetSiren(zelSubParams *sp);
void subtitlesSetAux(zelSubParams *sp);
void subtitlesSetLowbat(zelSubParams *sp);

/* Draws the position, redrawing only digits that changed; nullptr or a
 * record without fix blanks regions 17..37. */
void subtitlesSetGps(zelSubParams *sp, const gpsLocationData_t *gps);
/* Draws the local time of zel::GetClock().WallNow(); redraws only digits
 * that changed (all twelve on the first call after a build). */
void subtitlesSetTimeOfDay(zelSubParams *sp);
/* The same for a given broken-down local time. */
void subtitlesDrawTime(zelSubParams *sp, const struct tm &now);

#endif
