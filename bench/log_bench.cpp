// The activity log: the cost of a line as the log grows. Each run logs a
// batch of lines into a log that already holds Existing lines, and lets
// the batch reach the list, as a busy relay does; a flat cost per line
// across the Existing values means appends do not grow with the log.
//   QT_QPA_PLATFORM=offscreen ./log_bench

#include "ui/Unit1.h"

#include <QApplication>
#include <QListWidget>
#include <benchmark/benchmark.h>

#include <string>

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

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
