#pragma once

#include "platform/AppPaths.h"
#include "separation/StemLayout.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QTemporaryDir>

#include <cmath>

// Stems and engine data in fresh folders for one test.
struct StemFolders {
    QTemporaryDir stems, data;
    StemFolders()
    {
        AppPaths::setStemsDirectory(stems.path());
        AppPaths::setDataDirectory(data.path());
    }
    ~StemFolders()
    {
        AppPaths::setStemsDirectory({});
        AppPaths::setDataDirectory({});
    }

    // A finished six-stem set of `seconds` under the stems folder, each stem swelling
    // at its own pace so the lanes differ at a glance. Returns its folder.
    QString writeSixStems(const QString& setName, double seconds = 12)
    {
        const QString set = stems.filePath(setName);
        QDir().mkpath(set);
        int i = 0;
        for (const QString& name : StemLayout::sixNames()) {
            const double rate = 0.5 + 0.4 * i++;
            fixtures::write(set + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")),
                            fixtures::generate(int64_t(44100 * seconds), 44100, 2, [rate](int64_t f, int) {
                                const double t = double(f) / 44100;
                                return float(0.7 * std::abs(std::sin(t * rate)) *
                                             std::sin(t * 2 * M_PI * 180));
                            }));
        }
        return set;
    }
};
