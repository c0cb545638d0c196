// The activity log: the cost of a line as the log grows. Each run logs a
// batch of lines into a log that already holds Existing lines, and lets
// the batch reach the list, as a busy relay does; a flat cost per line
// across the Existing values means appends do not grow with the log.
// BM_LogMemory logs Lines lines and reports the process's resident memory
// before and after: the log keeps its most recent TfrmMain::LogMaxLines
// lines, so the growth is the same for 20,000 lines as for 400,000.
//   QT_QPA_PLATFORM=offscreen ./log_bench

#include "ui/Unit1.h"

#include <QApplication>
#include <QListWidget>
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void BM_LogLines(benchmark::State& State)
{
    TfrmMain window(TfrmMain::TDeferFormCreate{});
    window.show();
    const int existing = static_cast<int>(State.range(0));
    for (int i = 0; i < existing; ++i)
        window.LogMessage("HookClientConnect");
    window.FlushLog();
    QCoreApplication::processEvents();

    constexpr int BatchLines = 100;
    for (auto _ : State) {
        for (int i = 0; i < BatchLines; ++i)
            window.LogMessage("HookClientDisconnect");
        window.FlushLog();
        // The list lays out and paints what changed.
        QCoreApplication::processEvents();
    }
    State.SetItemsProcessed(State.iterations() * BatchLines);
    State.counters["lines"] = window.Log->count();
}
BENCHMARK(BM_LogLines)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The process's resident memory in KB (from /proc/self/statm).
double ResidentKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_LogMemory(benchmark::State& State)
{
    const int lines = static_cast<int>(State.range(0));
    constexpr int BatchLines = 1000;
    double before = 0;
    double after = 0;
    int kept = 0;
    for (auto _ : State) {
        TfrmMain window(TfrmMain::TDeferFormCreate{});
        window.show();
        // A full log first, so that the measure starts where the log has
        // reached its size.
        for (int i = 0; i < TfrmMain::LogMaxLines; ++i)
            window.LogMessage("HookClientConnect from a client of the warm-up");
        window.FlushLog();
        QCoreApplication::processEvents();
        before = ResidentKb();
        for (int done = 0; done < lines; done += BatchLines) {
            for (int i = 0; i < BatchLines; ++i)
                window.LogMessage("HookClientDisconnect " + std::to_string(done + i));
            window.FlushLog();
            QCoreApplication::processEvents();
        }
        after = ResidentKb();
        kept = window.Log->count();
    }
    State.counters["lines_logged"] = lines;
    State.counters["lines_kept"] = kept;
    State.counters["rss_before_kb"] = before;
    State.counters["rss_growth_kb"] = after - before;
}
BENCHMARK(BM_LogMemory)->Arg(20000)->Arg(400000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
