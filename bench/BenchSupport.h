#pragma once

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace bench
{

// The process's peak resident memory so far, in megabytes.
inline double peakResidentMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024;
}

// Runs the registered benchmarks inside a QCoreApplication, so code that looks for
// the Tools folder beside the executable finds it.
inline void runAll(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

} // namespace bench
