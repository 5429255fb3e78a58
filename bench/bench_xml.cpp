// Parsing a 1 MB and a 10 MB document with the in-place DOM parser beside
// pugixml (in-place DOM) and expat (stream parser, no tree) on the same
// bytes. Every run parses a fresh copy, since in-place parsers rewrite it.
//
// glibc's allocator raises its mmap and trim thresholds to the largest block
// freed so far: left alone, the cases that run first hand their trees' memory
// back to the kernel after every parse and fault it in again, the later ones
// keep it. The thresholds are fixed here, so that every case runs with the
// allocator a long-running program settles in.
#include "ezxml.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] const bool kSettledAllocator = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
}();

// Records shaped like the device database and event lists: attributes,
// short texts with references, some nesting.
const std::string &Document(size_t bytes)
{
    static std::string small, large;
    std::string &doc = bytes < (4u << 20) ? small : large;
    if (!doc.empty())
        return doc;
    doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<recording-events count=\"0\">\n";
    for (unsigned i = 0; doc.size() < bytes; i++) {
        doc += "  <recording-event reid=\"R" + std::to_string(100000 + i) + "\" name=\"tick" + std::to_string(i) +
               ".xml\" critical=\"" + (i % 7 ? "false" : "true") + "\">\n"
               "    <officer id=\"" + std::to_string(i % 97) + "\">Officer &amp; Partner " + std::to_string(i) +
               "</officer>\n"
               "    <start-time>2016-05-01T12:34:56Z</start-time><stop-time>2016-05-01T12:44:56Z</stop-time>\n"
               "    <info vehicle=\"Unit 7\" dept=\"Traffic\">speed &lt; 80 km/h, caf\xC3\xA9 stop</info>\n"
               "  </recording-event>\n";
    }
    doc += "</recording-events>\n";
    return doc;
}

void SetBytes(benchmark::State &state, size_t n)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Ezxml(benchmark::State &state)
{
    const std::string &doc = Document(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(doc.size());
    for (auto _ : state) {
        memcpy(buf.data(), doc.data(), doc.size());
        ezxml_t x = ezxml_parse_str(buf.data(), buf.size());
        benchmark::DoNotOptimize(x->first_child);
        ezxml_free(x);
    }
    SetBytes(state, doc.size());
}

void BM_Pugixml(benchmark::State &state)
{
    const std::string &doc = Document(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(doc.size());
    for (auto _ : state) {
        memcpy(buf.data(), doc.data(), doc.size());
        pugi::xml_document d;
        pugi::xml_parse_result r = d.load_buffer_inplace(buf.data(), buf.size());
        benchmark::DoNotOptimize(r.status);
    }
    SetBytes(state, doc.size());
}

void BM_Expat(benchmark::State &state)
{
    const std::string &doc = Document(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(doc.size());
    for (auto _ : state) {
        memcpy(buf.data(), doc.data(), doc.size());
        XML_Parser p = XML_ParserCreate(nullptr);
        size_t elements = 0;
        XML_SetUserData(p, &elements);
        XML_SetStartElementHandler(p, [](void *u, const XML_Char *, const XML_Char **) { ++*static_cast<size_t *>(u); });
        XML_Status s = XML_Parse(p, buf.data(), static_cast<int>(buf.size()), 1);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(elements);
        XML_ParserFree(p);
    }
    SetBytes(state, doc.size());
}

} // namespace

BENCHMARK(BM_Ezxml)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expat)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
