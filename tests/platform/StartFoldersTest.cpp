// Where the open and save dialogs start: never in the working directory.
#include "platform/StartFolders.h"
#include "platform/DialogFileChooser.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace
{

// The folder the real dialog shows when it opens; the dialog is then cancelled.
QString dialogStart(const std::function<void()>& show)
{
    // Stays empty when no file dialog ever becomes the active modal widget, so an absent dialog
    // fails the caller's comparison with a real folder.
    QString shown;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The cast gives null while there is no modal widget or it is of another class; the next
        // tick, 10 ms later, tries again.
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            shown = dialog->directory().absolutePath();
            dialog->reject();
        }
    });
    // The timer must already run when show() is called: it fires from the event loop that runs
    // while the dialog is open.
    poll.start();
    show();
    return shown;
}

} // namespace

TEST(StartFoldersTest, OpenAndSaveStartWhereTheUsersFilesAre)
{
    // Stored settings are emptied first, because the first checks expect that no song was opened
    // and nothing saved before.
    QSettings().clear();
    QTemporaryDir songs, exports, proposed;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    QDir(music).removeRecursively();
    const QString home = QDir::homePath();
    DialogFileChooser chooser;
    const auto openStart = [&] { return dialogStart([&] { chooser.chooseFileToOpen({}); }); };
    const auto saveStart = [&](const QString& folder) {
        FileChooser::SaveRequest request;
        request.directory = folder;
        request.suggestedName = QStringLiteral("Song - Quillmarsh.wav");
        return dialogStart([&] { chooser.chooseFileToSave(request); });
    };

    EXPECT_EQ(openStart(), home) << "no song yet, no Music folder";
    EXPECT_EQ(saveStart(QString()), home);
    QDir().mkpath(music);
    EXPECT_EQ(openStart(), QDir(music).absolutePath());

    // Tune.wav is never created: only the folder part of the path has to exist for the dialog to
    // start there.
    StartFolders::songOpened(songs.filePath(QStringLiteral("Tune.wav")));
    EXPECT_EQ(openStart(), songs.path()) << "beside the last opened song";
    EXPECT_EQ(saveStart(proposed.path()), proposed.path()) << "the song's folder is proposed";
    EXPECT_EQ(saveStart(QString()), songs.path());

    StartFolders::saved(exports.filePath(QStringLiteral("Tune - Quillmarsh.wav")));
    // Saving prefers the last folder saved into, then the proposed folder, then the last opened
    // song's folder.
    EXPECT_EQ(saveStart(proposed.path()), exports.path()) << "the last folder saved into wins";

    // Folders that went away are skipped.
    QDir(exports.path()).removeRecursively();
    QDir(songs.path()).removeRecursively();
    EXPECT_EQ(saveStart(proposed.path()), proposed.path());
    EXPECT_EQ(openStart(), QDir(music).absolutePath());
    QDir(music).removeRecursively();
    EXPECT_EQ(openStart(), home);
    QSettings().clear();
}
