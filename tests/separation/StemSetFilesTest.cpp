/*
 * Makes real stem files in temporary folders and checks which list of stem names StemSetFiles
 * finds there for an extension, and that a damaged stem rules the list out.
 */
#include "separation/StemSetFiles.h"
#include "separation/StemLayout.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

// Writes one short stem per name as <Name>.<ext> (MP3 through the converter).
void writeStems(const QString& folder, const QStringList& names, const QString& extension)
{
    const QString wav = fixtures::write(QDir(folder).filePath(".source.wav"), fixtures::sine(330, 0.2));
    for (const QString& name : names) {
        const QString target = QDir(folder).filePath(StemLayout::fileName(name, extension));
        if (extension == QLatin1String("mp3"))
            fixtures::toMp3(wav, target);
        else
            QFile::copy(wav, target);
    }
}

TEST(StemSetFiles, SavedNamesPrefersTheSixStemSetAndFallsBackToFour)
{
    QTemporaryDir four;
    writeStems(four.path(), StemLayout::fourNames(), "mp3");
    EXPECT_EQ(StemSetFiles::savedNames(four.path(), "mp3"), StemLayout::fourNames());
    // The stems in this folder are MP3 files only, so asking for WAV gives no list at all rather
    // than an empty one.
    EXPECT_FALSE(StemSetFiles::savedNames(four.path(), "wav").has_value());

    QTemporaryDir six;
    writeStems(six.path(), StemLayout::sixNames(), "wav");
    EXPECT_EQ(StemSetFiles::savedNames(six.path(), "wav"), StemLayout::sixNames());

    // One broken stem of the four spoils both lists.
    QFile::resize(QDir(six.path()).filePath("Drums.wav"), 44);
    // Drums.wav still exists at 44 bytes, so a check for existence alone would not catch it.
    EXPECT_FALSE(StemSetFiles::savedNames(six.path(), "wav").has_value());
    // With no names to check nothing can fail, so even the damaged folder passes.
    EXPECT_TRUE(StemSetFiles::allValid(six.path(), {}, "wav"));
}

} // namespace
