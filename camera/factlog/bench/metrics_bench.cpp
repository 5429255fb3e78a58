// One metrics run over a 10 MB metadata image, beside libxml2's text writer
// writing the same entries (the reference for the document-building cost).
#include "factlog.h"

#include "camcore.h"
#include "ezxml.h"

#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A metadata image of about 10 MB: a snapshot every hundred records and
// battery, state and text items between.
const std::vector<uint8_t> &image()
{
    // Built on the first call and kept. Both benchmarks get here ahead of their timed loops, so
    // the building is not measured.
    static std::vector<uint8_t> data = [] {
        char path[] = "/dev/shm/mtd_bench.XXXXXX"; // fsync per record: keep it in memory
        int fd = mkstemp(path);
        writeMtdHeader(fd);
        mtdState_t s;
        uint32_t tick = 1;
        // The file offset is the size so far, so the loop ends with the first record that takes it
        // to 10 MiB or over.
        for (int r = 0; lseek(fd, 0, SEEK_CUR) < 10 * 1024 * 1024; ++r) {
            MtdPacket p;
            // r 0 is included, so the image starts with a time and a full state before the single
            // items.
            if (r % 100 == 0) {
                // Ticks run at two a second, so halving gives seconds; the step of 2 below moves
                // each record on by one second.
                writeTimeItem(&p, 1700000000u + tick / 2);
                writeStateSnapshot(&p, &s);
            }
            writeBatteryVoltItem(&p, static_cast<uint16_t>(3600 + r % 500));
            writeSimpleItem(&p, r % 2 ? 0x46 : 0x47);
            writeTextItem(&p, 0x0D, r % 3 ? "station-net" : "other-net");
            s.sysTick = tick;
            writeMtdFile(fd, &p, &s);
            tick += 2;
        }
        std::vector<uint8_t> out(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        pread(fd, out.data(), out.size(), 0);
        close(fd);
        unlink(path);
        return out;
    }();
    return data;
}

// Owns copies of the attribute texts, since the parsed document is freed before the list is used.
struct Entry {
    std::string tick, timestamp, name, value;
};

// The entries of one run, read back from its documents.
const std::vector<Entry> &entries()
{
    static std::vector<Entry> list = [] {
        std::vector<Entry> out;
        mtdState_t s;
        for (auto &f : metricsFromImage(image().data(), image().size(), 1, 0xFFFFFFF0u, s, 1u << 30)) {
            // ezxml parses in place and its tree points into the text, so this copy has to live
            // until ezxml_free.
            std::string copy = f.xml;
            ezxml_t doc = ezxml_parse_str(&copy[0], copy.size());
            for (ezxml_t e = ezxml_child(doc, "logEntry"); e; e = e->next_same)
                out.push_back({ezxml_attr(e, "sysTick"), ezxml_attr(e, "timestamp"), ezxml_attr(e, "name"),
                               ezxml_attr(e, "value")});
            ezxml_free(doc);
        }
        return out;
    }();
    return list;
}

void BM_MetricsRun(benchmark::State &state)
{
    const auto &data = image();
    mtdState_t s;
    for (auto _ : state) {
        // The documents are also destroyed inside the loop, so their release is part of the time,
        // as xmlBufferFree is in the other benchmark.
        auto files = metricsFromImage(data.data(), data.size(), 1, 0xFFFFFFF0u, s, 20000);
        benchmark::DoNotOptimize(files);
    }
    // The rate is in image bytes read, not in XML bytes produced.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MetricsRun)->Unit(benchmark::kMillisecond);

void BM_Libxml2WriterSameEntries(benchmark::State &state)
{
    const auto &list = entries();
    for (auto _ : state) {
        xmlBufferPtr buf = xmlBufferCreate();
        xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
        xmlTextWriterSetIndent(w, 1);
        xmlTextWriterSetIndentString(w, BAD_CAST "  ");
        xmlTextWriterStartDocument(w, "1.0", "utf-8", nullptr);
        xmlTextWriterStartElement(w, BAD_CAST "deviceMetrics");
        for (size_t i = 0; i < list.size(); ++i) {
            // i 0 is left out because the first document is already open. A list of 45000 entries
            // starts a new one at 20000 and at 40000, three in all.
            if (i && i % 20000 == 0) { // a new file per 20000 entries, as the run
                xmlTextWriterEndDocument(w);
                // The writer goes before the buffer is emptied, since freeing it flushes what it
                // still holds into that buffer.
                xmlFreeTextWriter(w);
                xmlBufferEmpty(buf);
                w = xmlNewTextWriterMemory(buf, 0);
                xmlTextWriterSetIndent(w, 1);
                xmlTextWriterStartDocument(w, "1.0", "utf-8", nullptr);
                xmlTextWriterStartElement(w, BAD_CAST "deviceMetrics");
            }
            const Entry &e = list[i];
            xmlTextWriterStartElement(w, BAD_CAST "logEntry");
            xmlTextWriterWriteAttribute(w, BAD_CAST "sysTick", BAD_CAST e.tick.c_str());
            xmlTextWriterWriteAttribute(w, BAD_CAST "timestamp", BAD_CAST e.timestamp.c_str());
            xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST e.name.c_str());
            xmlTextWriterWriteAttribute(w, BAD_CAST "value", BAD_CAST e.value.c_str());
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndDocument(w);
        // Flushes the last text into buf, so the content is looked at only after this.
        xmlFreeTextWriter(w);
        benchmark::DoNotOptimize(buf->content);
        xmlBufferFree(buf);
    }
    state.counters["entries"] = static_cast<double>(list.size());
}
BENCHMARK(BM_Libxml2WriterSameEntries)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    zel_start_logging("factlog");
    zlog_set_sink_quiet(1);
    zlog_set_capture([](const zlog_record_t *, void *) {}, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
