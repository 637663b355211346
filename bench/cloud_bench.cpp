// The cloud road's throughput on loopback: a 160 MiB song uploaded in 2 MiB parts,
// three in flight, and a 50 MB stem downloaded into a part file, both against the
// fake object store of the tests (TLS, every signature checked). Reported as MB/s and
// as the peak resident memory the transfer added beyond the song itself.
#include "BenchSupport.h"
#include "LoopbackServers.h"
#include "cloud/StemCloud.h"
#include "cloud/UploadTransport.h"
#include "platform/Sha256.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>

namespace
{

const QString volume = QStringLiteral("vol1234567");

// Members are built in declaration order, and the order matters: the store takes the authority,
// and the cloud client takes the store's address. The volume and both keys have to match on the
// two sides, since the store checks each signature.
struct Loopback {
    cloudtest::TestAuthority authority;
    cloudtest::FakeStore store{authority, volume, "AK", "SK"};
    StemCloud cloud{CloudCredentials{"api", "AK", "SK"}, {store.hostAndPort(), volume}};
};

Loopback& loopback()
{
    // Built on the first call and then shared by both benchmarks, so the server's start-up falls
    // outside the timed loops.
    static Loopback instance;
    return instance;
}

QByteArray filler(int64_t size)
{
    // Left uninitialized because the loop below writes each byte, which also puts the buffer's
    // pages in resident memory before a caller reads its baseline.
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    // The i / 4093 term shifts the pattern so that it does not simply repeat every 256 bytes: at i
    // = 4093 the product's low byte is 119 and the stored byte 120.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

void BM_UploadSong(benchmark::State& state)
{
    Loopback& net = loopback();
    if (!net.store.ok()) {
        state.SkipWithError("the fake store did not start");
        return;
    }
    const QByteArray song = filler(StemCloud::largestSong);
    // Read after the song exists, so its bytes are already in the peak. The peak only ever rises,
    // so the difference is 0 if the upload stays below an earlier high.
    const double before = bench::peakResidentMB();
    for (auto _ : state)
        net.cloud.upload(song, QStringLiteral("bench"), {});
    state.SetBytesProcessed(int64_t(state.iterations()) * song.size());
    state.counters["MB/s"] = benchmark::Counter(double(song.size()) / 1e6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["peakBeyondSongMiB"] = bench::peakResidentMB() - before;
    // Where a part's time goes on the store's side: receiving its body, and all of it.
    double received = 0, handled = 0;
    int parts = 0;
    // Averages over the PUT requests the store lists, in seconds turned to milliseconds: 0.8 s
    // over 80 parts gives 10 ms. With no PUT the counters are 0 instead of a division by zero.
    for (const QJsonObject& request : net.store.requests()) {
        if (request["method"].toString() == "PUT") {
            received += request["read"].toDouble();
            handled += request["took"].toDouble();
            ++parts;
        }
    }
    state.counters["storeReceiveMsPerPart"] = parts ? received / parts * 1000 : 0;
    state.counters["storeMsPerPart"] = parts ? handled / parts * 1000 : 0;
}
BENCHMARK(BM_UploadSong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DownloadStem(benchmark::State& state)
{
    Loopback& net = loopback();
    if (!net.store.ok()) {
        state.SkipWithError("the fake store did not start");
        return;
    }
    constexpr int64_t size = 50'000'000;
    // Stored once, outside the timing. The signed GET below has to name the same "stem".
    net.cloud.upload(filler(size), QStringLiteral("stem"), {});
    QTemporaryDir dir;
    const QByteArray part = QFile::encodeName(dir.filePath(QStringLiteral("Vocals.mp3.part")));
    const double before = bench::peakResidentMB();
    for (auto _ : state) {
        // Deleting the last part file and signing a fresh request stay off the clock, so each pass
        // times a download that starts with no part file.
        state.PauseTiming();
        QFile::remove(QFile::decodeName(part));
        const StemCloud::SignedRequest request =
            net.cloud.signedRequest("GET", "stem", "input.audio", Sha256::hex({}));
        // These named arrays own the bytes behind the constData() pointers, so they have to live
        // until the download call returns.
        const QByteArray url = request.url.toUtf8();
        const QByteArray authorization = "Authorization: " + request.header("Authorization").toUtf8();
        const QByteArray date = "x-amz-date: " + request.header("x-amz-date").toUtf8();
        const QByteArray hash = "x-amz-content-sha256: " + Sha256::hex({}).toUtf8();
        state.ResumeTiming();
        int64_t status = 0;
        const int code =
            GVDownloadActiveMP3(url.constData(), authorization.constData(), date.constData(),
                                hash.constData(), part.constData(), size, nullptr, nullptr, &status);
        if (code != 0 || status != 200)
            state.SkipWithError(GVStorageError(code));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["MB/s"] =
        benchmark::Counter(double(size) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakAddedMiB"] = bench::peakResidentMB() - before;
}
BENCHMARK(BM_DownloadStem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
}
