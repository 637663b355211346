// Start-up and idle cost of the main window: the time from process start to the
// first painted frame of the window (offscreen), then, with a 10-minute song loaded
// and analysed, the resident memory and the timer events while nothing plays.
// Run once per process, as a start can only happen once.
#include "BenchSupport.h"
#include "app/ContentView.h"
#include "app/QuillmarshApp.h"
#include "support/AudioFixtures.h"
#include "views/Theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

std::chrono::steady_clock::time_point mainEntered;

// Seconds since boot at which this process started (kernel ticks, 10 ms grain).
double processStartSinceBoot()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field; // field 22 is the start time
    return std::stod(field) / double(sysconf(_SC_CLK_TCK));
}

double nowSinceBoot()
{
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double residentMB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Counts events of one type delivered anywhere in the application.
class EventCounter : public QObject
{
public:
    explicit EventCounter(QEvent::Type type, QObject* only = nullptr) : type(type), only(only)
    {
        qApp->installEventFilter(this);
    }
    ~EventCounter() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == type && (!only || watched == only))
            ++count;
        return false;
    }

private:
    QEvent::Type type;
    QObject* only;
};

QuillmarshApp* app = nullptr;

void BM_StartToFirstFrame(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir home;
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/.local/share")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
        app = new QuillmarshApp;
        EventCounter paints(QEvent::Paint, &app->content());
        app->show();
        while (paints.count == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double sinceStart = nowSinceBoot() - processStartSinceBoot();
        const double sinceMain =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - mainEntered).count();
        state.counters["start_to_frame_s"] = sinceStart;
        state.counters["main_to_frame_s"] = sinceMain;
        state.counters["rss_after_frame_MB"] = residentMB();
    }
}
BENCHMARK(BM_StartToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleWithTenMinuteSong(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString song = fixtures::write(dir.filePath(QStringLiteral("ten-minutes.wav")),
                                         fixtures::clickTrack(100, 600, 44100, 2));
    for (auto _ : state) {
        TempoModel& model = app->content().model();
        QElapsedTimer analysis;
        analysis.start();
        model.load(song);
        while (model.busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        state.counters["analysis_s"] = double(analysis.elapsed()) / 1000;
        QTest::qWait(500); // let the results settle and paint
        EventCounter timers(QEvent::Timer);
        QTest::qWait(0);
        const int before = timers.count;
        // Idle: the event loop runs, nothing plays, nobody touches the window.
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        state.counters["timer_events_in_5s_idle"] = timers.count - before;
        state.counters["idle_rss_MB"] = residentMB();
        state.counters["peak_rss_MB"] = bench::peakResidentMB();
        state.counters["duration_s"] = model.duration();
    }
}
BENCHMARK(BM_IdleWithTenMinuteSong)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    mainEntered = std::chrono::steady_clock::now();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
    QApplication::setApplicationName(QStringLiteral("QuillmarshBench"));
    Theme::apply(qt);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete app;
    return 0;
}
