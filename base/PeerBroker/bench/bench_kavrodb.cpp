// One camera update with its save, and the sorted queries, on a table of 50
// bases with 200 cameras each; beside sqlite3 making the same update in one
// synchronous transaction.
#include "PeerBroker/KavroDB.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#undef ZEL_LOG
#include "zellib/LogClient.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Times a single camera update and three list queries on KavroDB, with an SQLite update of the
// same row as the yardstick. Each benchmark builds its table of 50 * 200 = 10000 cameras before
// its timed loop, so setup stays out of the figures. The files live in one scratch directory
// shared by the whole run.
constexpr int kBases = 50;
constexpr int kCameras = 200;

std::string Scratch()
{
    // The static initialiser runs once, so later calls return the same directory and ZEL_ROOT is
    // set a single time, before the database is loaded.
    static std::string dir = [] {
        char d[] = "/tmp/bench_kavrodb_XXXXXX";
        if (!mkdtemp(d))
            abort();
        std::string root = d;
        for (const char *sub : {"/var", "/var/zel", "/var/zel/persist"})
            mkdir((root + sub).c_str(), 0755);
        setenv("ZEL_ROOT", root.c_str(), 1);
        return root;
    }();
    return dir;
}

std::string Now()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%F %T", &tm);
    return buf;
}

// The table comes from a database file: a load saves nothing.
void FillTable()
{
    const std::string root = Scratch();
    const std::string now = Now();
    {
        // The enclosing block closes the stream, which flushes the file before loadDB is called.
        std::ofstream out(root + "/var/zel/persist/kavro.db", std::ios::trunc);
        for (int b = 0; b < kBases; ++b) {
            const std::string base = "02:00:00:00:01:" + std::to_string(b);
            out << "AddBase=" << base << "/169.254.1." << b << "//" << base << "/169.254.1.254/0\n";
            // Ids combine both indexes: base 25 and camera 100 give 25 * 1000 + 100, so D425100.
            for (int c = 0; c < kCameras; ++c)
                out << "AddKavro=D4" << (b * 1000 + c) << "/" << base << "/02:00:00:00:02:" << c << "/3/" << now
                    << "\n";
        }
    }
    LogClient::Instance()->Level(0);
    // The interpreter echoes each line on standard output: not into the report.
    std::streambuf *saved = std::cout.rdbuf(nullptr);
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so earlier contents are dropped before loading.
    KavroDB::ResetForTest();
    KavroDB::InitCommands();
    KavroDB::loadDB();
    std::cout.clear();
    // Restoring the buffer also clears the error state left by writing to a null one.
    std::cout.rdbuf(saved);
}

void BM_KavroUpdateAndSave(benchmark::State &state)
{
    FillTable();
    const std::string now = Now();
    int i = 0;
    std::streambuf *saved = std::cout.rdbuf(nullptr);
    for (auto _ : state) {
        // The status flips on each pass, so successive updates differ.
        auto s = (i++ % 2) ? dcp::RKBDepKavroStatus::Uploading : dcp::RKBDepKavroStatus::Docked;
        // Base 25 and camera 100 sit in the middle of the table, and the SQLite benchmark updates
        // the same key.
        KavroDB::UpdateKavro("D4" + std::to_string(25 * 1000 + 100), "02:00:00:00:01:25", s, now, "");
    }
    std::cout.clear();
    std::cout.rdbuf(saved);
}
BENCHMARK(BM_KavroUpdateAndSave)->Unit(benchmark::kMicrosecond);

void BM_KavroSortedQueries(benchmark::State &state)
{
    FillTable();
    for (auto _ : state) {
        // Keeps the compiler from discarding results that nothing reads.
        benchmark::DoNotOptimize(KavroDB::KavroBases());
        benchmark::DoNotOptimize(KavroDB::ActiveKavros());
        benchmark::DoNotOptimize(KavroDB::Kavros("02:00:00:00:01:25"));
    }
}
BENCHMARK(BM_KavroSortedQueries)->Unit(benchmark::kMicrosecond);

// Reference: the same table in sqlite3, one camera updated in one
// synchronous transaction.
void BM_SqliteUpdateTransaction(benchmark::State &state)
{
    // Removing the old file lets CREATE TABLE succeed when this function runs again.
    const std::string path = Scratch() + "/ref.sqlite";
    ::unlink(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("sqlite3_open");
        return;
    }
    // FULL makes SQLite sync to disk at commit, and the primary key gives the update an index on
    // base and id.
    sqlite3_exec(db, "PRAGMA synchronous=FULL;"
                     "CREATE TABLE kavro(id TEXT, base TEXT, mac TEXT, status INT, time TEXT,"
                     " PRIMARY KEY(base, id));",
                 nullptr, nullptr, nullptr);
    // One transaction around the inserts avoids a sync for each of the 10000 rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kavro VALUES(?,?,?,3,?)", -1, &ins, nullptr);
    const std::string now = Now();
    for (int b = 0; b < kBases; ++b)
        for (int c = 0; c < kCameras; ++c) {
            std::string id = "D4" + std::to_string(b * 1000 + c), base = "02:00:00:00:01:" + std::to_string(b),
                        mac = "02:00:00:00:02:" + std::to_string(c);
            // SQLITE_TRANSIENT makes SQLite copy the string, which is gone after this pass.
            sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, base.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, mac.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *upd = nullptr;
    // Prepared once outside the loop, so parsing the SQL is not timed.
    sqlite3_prepare_v2(db, "UPDATE kavro SET status=?, time=? WHERE base=? AND id=?", -1, &upd, nullptr);
    int i = 0;
    for (auto _ : state) {
        // Begin and commit are inside the timed loop, so each pass pays for its own sync.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int(upd, 1, (i++ % 2) ? 4 : 3);
        sqlite3_bind_text(upd, 2, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upd, 3, "02:00:00:00:01:25", -1, SQLITE_STATIC);
        sqlite3_bind_text(upd, 4, "D425100", -1, SQLITE_STATIC);
        sqlite3_step(upd);
        // A statement must be reset before it can be bound and run again.
        sqlite3_reset(upd);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(upd);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpdateTransaction)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
